/*
 * Names the files of an Analyze run, builds their header and lays out which source bytes go into
 * which image. PlanAnalyzeFiles writes nothing itself: it returns totals and a function that
 * describes file i on request. One header, made by AnalyzeHdrFor, serves every pair of a run.
 * AnalyzeVoxelSizeProblem builds the same header beforehand to see whether its voxel sizes stay
 * finite.
 */
#include "analyze/convert.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/numbers.h"
#include "common/paths.h"

namespace palomir {

std::string AnalyzeImageName(const std::string& stem) {
  return stem + kAnalyzeImageExt;
}

std::string HeaderNameFor(const std::string& imageName) {
  return StripPathExt(imageName) + kAnalyzeHeaderExt;
}

std::string AnalyzeFileName(const std::string& stem, const FileSlot& slot) {
  // Slots count volumes from 0 but names count from 1: volume 0 of stem scan gets the stem scan1,
  // while a negative volume keeps plain scan.
  const std::string image =
      AnalyzeImageName(slot.volume < 0 ? stem : stem + IntToStr(slot.volume + 1));
  switch (slot.role) {
    case FileRole::Image:
      return image;
    case FileRole::Header:
      return HeaderNameFor(image);
    case FileRole::Bval:
      return ReplaceExtension(image, ".bval");
    case FileRole::Bvec:
      return ReplaceExtension(image, ".bvec");
    case FileRole::Sidecar:
      break;
  }
  return ReplaceExtension(image, ".json");
}

TAnalyzeHdr AnalyzeHdrFor(const BrukerLayout& layout, const DataScale& scale, bool scaleX10,
                          bool oneVolume) {
  TAnalyzeHdr hdr;
  InitAnalyzeHdr(hdr);
  // A file holding a single volume is declared three-dimensional, with dim[4] still set to 1.
  hdr.dim[0] = layout.volumes > 1 && !oneVolume ? 4 : 3;
  hdr.dim[1] = layout.columns;
  hdr.dim[2] = layout.rows;
  hdr.dim[3] = layout.slices;
  hdr.dim[4] = oneVolume ? 1 : layout.volumes;
  hdr.datatype = InfoOf(layout.type).datatype;
  hdr.bitpix = static_cast<std::int16_t>(8 * layout.BytesPerVoxel());
  hdr.pixdim[1] = layout.voxelX;
  hdr.pixdim[2] = layout.voxelY;
  hdr.pixdim[3] = layout.sliceSeparation;
  if (scaleX10)
    for (int i = 1; i <= 3; ++i) hdr.pixdim[i] *= 10.0f;
  // Slope and offset travel in the spare float fields, replacing the default that InitAnalyzeHdr
  // puts in funused1.
  hdr.funused1 = scale.slope;
  hdr.funused2 = scale.offset;
  // Clears the default origin (46, 64, 37), which belongs to the default 91 x 109 x 91 grid and
  // not to this image.
  for (int i = 0; i < 3; ++i) SetOriginator(hdr, i, 0);
  return hdr;
}

// Tests the finished header rather than the layout, so an overflow caused by the scaling counts
// too: 1e38 mm fits a float, but times 10 it becomes infinite. The message names the first bad
// axis with its unscaled size; an empty string means all three fit.
std::string AnalyzeVoxelSizeProblem(const BrukerLayout& layout, bool scaleX10) {
  const TAnalyzeHdr hdr = AnalyzeHdrFor(layout, {}, scaleX10, false);
  const float read[3] = {layout.voxelX, layout.voxelY, layout.sliceSeparation};
  static const char* const kBetweenSlices =
      "between slices (ACQ_slice_sepn, PVM_SPackArrSliceDistance or PVM_FovCm)";
  static const char* const kFrom[3] = {"along x (from RECO_fov or PVM_FovCm)",
                                       "along y (from RECO_fov or PVM_FovCm)", kBetweenSlices};
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(hdr.pixdim[i + 1]))
      return "The voxel size " + FormatGeneral(read[i]) + " mm " + kFrom[i] +
             (scaleX10 ? " times 10" : "") + " is more than an Analyze header can hold.";
  return "";
}

OutputPlan PlanAnalyzeFiles(const BrukerLayout& layout, const DataScale& scale, bool split,
                            bool scaleX10, const std::string& stem, const Namer& names) {
  OutputPlan plan;
  plan.split = split;
  const std::int64_t volumeBytes = layout.VolumeBytes();
  const auto header = std::make_shared<const std::string>(
      AnalyzeHdrBytes(AnalyzeHdrFor(layout, scale, scaleX10, split), layout.BigEndianData));
  const int volumesPerFile = split ? 1 : layout.volumes;
  // A split run does not write its unnumbered image, but a taken one still ends it.
  if (split) plan.alsoChecked.push_back(names(stem, {}));
  plan.fileCount = static_cast<std::size_t>(split ? layout.volumes : 1);
  plan.totalSlices = static_cast<std::uint64_t>(layout.slices) * layout.volumes;
  // Captures copies only, so the plan can be asked for files after layout and the other arguments
  // are gone; the header bytes are shared, not copied per plan.
  plan.fileAt = [=, packages = layout.packages.has_value(),
                 sliceBytes = static_cast<std::uint64_t>(layout.SliceBytes()),
                 slices = static_cast<std::uint64_t>(layout.slices)](std::size_t i) {
    const int f = static_cast<int>(i);
    PlannedFile file;
    FileSlot slot;
    slot.volume = split ? f : -1;
    // The image name must be taken before the role changes to Header, or both files of the pair
    // would get the header's name.
    file.name = names(stem, slot);
    slot.role = FileRole::Header;
    file.companions.push_back({names(stem, slot), *header, OutputKind::Header, {}});
    // The first header asks for its room itself, as a header saved on its own does.
    if (f == 0)
      file.companions[0].noSpaceMessages = {
          "There is not enough free space on the destination disk to save the header. " +
              file.companions[0].name,
          "Travic: Error saving header."};
    file.shape = packages ? SourceShape::Transposed : SourceShape::Range;
    file.package = f;
    file.packageCount = volumesPerFile;
    // With three volumes of 1000 bytes, split file 2 takes 1000 bytes from offset 2000; unsplit,
    // file 0 takes all 3000 from offset 0.
    file.sourceOffset = static_cast<std::uint64_t>(volumeBytes * f);
    file.sourceBytes = static_cast<std::uint64_t>(volumeBytes * volumesPerFile);
    file.fileBytes = file.sourceBytes;
    file.sliceBytes = sliceBytes;
    file.slices = slices * static_cast<std::uint64_t>(volumesPerFile);
    return file;
  };
  if (layout.packages)
    plan.transposed =
        TransposedSource{layout.packages->FullRowBytes, layout.packages->FullSliceBytes,
                         layout.RowBytes(), layout.rows, layout.slices};
  // With packages the source must also hold its full slices, which can come to more than the
  // volumes written.
  plan.requiredSourceBytes = static_cast<std::uint64_t>(std::max(
      layout.ExpectedBytes(),
      layout.packages ? layout.packages->FullSliceBytes * layout.slices : std::int64_t{0}));
  // Room for every header beside the images, checked once.
  plan.neededBytes =
      static_cast<std::uint64_t>(layout.ExpectedBytes() + std::int64_t{layout.volumes} * 348);
  plan.noSpaceDetail = "Volumes = " + IntToStr(layout.volumes) + " Mb per volume = " +
                       FormatGeneral(static_cast<double>(volumeBytes) / 1048576.0);
  plan.countedAs = "volumes";
  plan.completeAs = "pairs";
  return plan;
}

}  // namespace palomir
