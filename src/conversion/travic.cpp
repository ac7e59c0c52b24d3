#include "conversion/travic.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "analyze/convert.h"
#include "analyze/diffusion_tables.h"
#include "bruker/bruker_params.h"
#include "common/fileio.h"
#include "common/numbers.h"
#include "common/outputs.h"
#include "common/paths.h"
#include "common/range_copy.h"
#include "common/window_services.h"
#include "conversion/formats.h"
#include "conversion/nifti_run.h"
#include "conversion/split_copy.h"
#include "conversion/transposed_copy.h"
#include "conversion/volumes.h"
#include "nifti/nifti_names.h"

namespace palomir {

namespace {

// Dimensions are 16-bit; a volume count beyond this cannot be stored in the header.
constexpr std::int64_t kMaxDim = 32767;

// However the run ends after its files were found: close the parameter file, clear the status.
class CommonEnding {
 public:
  CommonEnding(WindowServices& ws, ParamFile& file) : ws_(ws), file_(file) {}
  ~CommonEnding() {
    file_.Close();
    ws_.SetStatusText("");
  }
  CommonEnding(const CommonEnding&) = delete;
  CommonEnding& operator=(const CommonEnding&) = delete;

 private:
  WindowServices& ws_;
  ParamFile& file_;
};

// The names a run with this ImageName writes, in the order they are checked: the image name
// itself first (a split run does not write it, but a taken one still ends the run), then each
// image and its header.
void PlanOutputs(OutputSet& outputs, const std::string& ImageName, bool Split4Dto3D,
                 int VolumeCount) {
  outputs.ClearPlan();
  outputs.Plan(ImageName);
  if (!Split4Dto3D) {
    outputs.Plan(HeaderNameFor(ImageName));
    return;
  }
  for (int v = 1; v <= VolumeCount; ++v) {
    const std::string image = NumberedImageName(ImageName, v);
    outputs.Plan(image);
    outputs.Plan(HeaderNameFor(image));
  }
}

// Plans every name a run with this image name writes; false when the run ends (message shown).
using NamePlanner = std::function<bool(const std::string& ImageName, OutputSet& outputs)>;

// Settles ImageName; empty when the run ends (message shown, or chooser cancelled). Any planned
// name that is taken is met as the image itself is: a stop for a given name, a new question
// for a chosen one.
std::string SettleImageName(WindowServices& ws, const std::string& OutputName, OutputSet& outputs,
                            const NamePlanner& plan) {
  bool ended = false;
  const auto firstTaken = [&](const std::string& ImageName) {
    if (!plan(ImageName, outputs)) {
      ended = true;
      return std::string();
    }
    return outputs.FirstTaken();
  };
  if (!OutputName.empty()) {
    const std::string taken = firstTaken(OutputName);
    if (ended) return "";
    if (!taken.empty()) {
      ws.ShowMessage("An image file exists named " + taken);
      return "";
    }
    return OutputName;
  }
  for (;;) {
    std::string chosen;
    if (!ws.AskOutputName(chosen)) return "";
    const std::string name = ChosenImageName(chosen);
    const std::string taken = firstTaken(name);
    if (ended) return "";
    if (taken.empty()) return name;
    ws.ShowMessage("An image file exists named " + taken);
  }
}

// The stored type an Analyze data type code stands for.
std::optional<WordType> AnalyzeWordType(std::int16_t datatype) {
  switch (datatype) {
    case 2:
      return WordType::UInt8;
    case 4:
      return WordType::Int16;
    case 8:
      return WordType::Int32;
    case 16:
      return WordType::Float32;
    default:
      return std::nullopt;
  }
}

// A plain source into one image is copied this many bytes (whole slices) per range copy: one
// system call per slice of a few tens of KiB costs a third more than the copy, one per volume
// of 800 KiB still a few per cent. The kernel moves the bytes, so the size costs no memory.
constexpr std::int64_t kCopyChunkBytes = std::int64_t{16} << 20;

// The outputs of a split transposed run are all open during its one pass; beyond this many
// pairs (two registry slots each, of 256 for the process) it goes volume by volume instead.
constexpr int kMaxOnePassSplitPackages = 64;
// Workers of a transposed pass: into one file, the others read and gather while one writes;
// split, they write their packages' files at once.
constexpr int kTransposedCopyThreads = 4;

// Page-aligned, because the kernel copies such buffers markedly faster; null when the memory
// cannot be had.
struct PageAlignedDelete {
  void operator()(char* p) const { ::operator delete[](p, std::align_val_t{4096}); }
};
using Buffer = std::unique_ptr<char[], PageAlignedDelete>;
Buffer AllocateBuffer(std::int64_t bytes) {
  return Buffer(static_cast<char*>(
      ::operator new[](static_cast<std::size_t>(bytes), std::align_val_t{4096}, std::nothrow)));
}

}  // namespace

std::string ChosenImageName(const std::string& chosen) {
  return FormatOfName(chosen).ImageName(chosen);
}

namespace {

// A NIfTI-1 run from the series description alone: the Analyze reading is not needed.
bool NiftiFromDescription(WindowServices& ws, const std::string& visuPath,
                          const std::string& methodPath, const std::string& seqPath,
                          const std::string& OutputName, const ConvertOptions& options,
                          std::vector<WrittenFile>* written) {
  struct StatusCleared {
    WindowServices& ws;
    ~StatusCleared() { ws.SetStatusText(""); }
  } ending{ws};
  const std::optional<NiftiRunPlan> run =
      PlanNiftiFromDescription(ws, visuPath, methodPath, seqPath, options);
  if (!run) return false;
  OutputSet outputs(written);
  const std::string ImageName =
      SettleImageName(ws, OutputName, outputs, [&](const std::string& name, OutputSet& set) {
        PlanNiftiNames(set, *run, name);
        return true;
      });
  if (ImageName.empty()) return false;
  return WriteNiftiFiles(ws, *run, ImageName, seqPath, outputs);
}

bool TravicSteps(WindowServices& ws, const std::string& InputName, const std::string& OutputName,
                 const ConvertOptions& options, std::vector<WrittenFile>* written) {
  const bool Split4Dto3D = options.split;
  const bool ScaleFOVx10 = options.scaleX10;
  // 1. Locate.
  // One finder for the run: the folders on the way up are tested once for all the files.
  StudyFileFinder finder(FolderPart(InputName));
  const std::string recoPath = finder.Find(ws, "reco", true);
  if (recoPath.empty()) return false;
  const std::string seqPath = finder.Find(ws, "2dseq", true);
  if (seqPath.empty()) return false;
  const std::string acqpPath = finder.Find(ws, "acqp", true);
  if (acqpPath.empty()) return false;
  // The description of the reconstruction, beside reco (ParaVision 5.1 on).
  const std::string visuPath = FolderPart(recoPath) + "visu_pars";
  const bool described = FileExists(visuPath);
  if (!OutputName.empty() && IsNiftiName(OutputName) && described)
    return NiftiFromDescription(ws, visuPath, finder.Find(ws, "method", false), seqPath, OutputName,
                                options, written);

  // 2. Reset.
  TAnalyzeHdr& hdr = AnalyzeHdr;
  InitAnalyzeHdr(hdr);
  hdr.dim[3] = 1;
  ParamValues values;
  ParamFile paramFile;
  TValueTable valueTable{};
  CommonEnding ending(ws, paramFile);

  // 3. Parameters.
  paramFile.Open(recoPath);
  if (ReadRecoPhase(ws, paramFile, values) == PhaseResult::Stopped) return false;
  paramFile.Close();
  paramFile.Open(acqpPath);
  if (ReadAcqpPhase(ws, paramFile, values, acqpPath) == PhaseResult::Stopped) return false;
  const std::string methodPath = finder.Find(ws, "method", false);
  if (!methodPath.empty()) {
    paramFile.Close();
    paramFile.Open(methodPath);
    if (ReadMethodPhase(ws, paramFile, values) == PhaseResult::Stopped) return false;
  }
  // The scanner's intensity scale, from the visu_pars beside reco; 1 and 0 without one.
  const DataScale scale = described ? ReadDataScaleFile(ws, visuPath) : DataScale{};
  hdr.funused1 = scale.slope;
  hdr.funused2 = scale.offset;

  // 4. Geometry.
  for (int i = 0; i < 3; ++i) SetOriginator(hdr, i, 0);
  if (hdr.dim[1] == 0 || hdr.dim[2] == 0 || hdr.dim[3] == 0) {
    ws.ShowMessage("Travic Error: Some dimensions equal zero.");
    return false;
  }
  if (hdr.dim[1] < 0 || hdr.dim[2] < 0 || hdr.dim[3] < 0) {
    ws.ShowMessage("Travic Error: Some dimensions are negative.");
    return false;
  }
  hdr.pixdim[1] = static_cast<float>(static_cast<double>(values.FovX) / hdr.dim[1]);
  hdr.pixdim[2] = static_cast<float>(static_cast<double>(values.FovY) / hdr.dim[2]);
  const int BytesPerVoxel = hdr.bitpix / 8;
  std::optional<PackageLayout> packages;
  if (values.RecoTransposition == 1 && values.SlicePackages > 1) {
    if (hdr.dim[1] < values.SlicePackages) {
      ws.ShowMessage("Travic Error: A row of " + IntToStr(hdr.dim[1]) + " voxels cannot hold " +
                     IntToStr(values.SlicePackages) + " transposed slice packages.");
      return false;
    }
    packages = AdjustForPackages(hdr, values.SlicePackages, BytesPerVoxel);
  } else {
    if (values.RecoTransposition == 1) {
      // The scanner swapped the first two axes of every slice: describe the data as stored.
      std::swap(hdr.dim[1], hdr.dim[2]);
      std::swap(hdr.pixdim[1], hdr.pixdim[2]);
    }
    values.RecoTransposition = 0;
  }

  // 5. Sizes and volume count.
  // The size of a FIFO or device means nothing. The search's own look-up of 2dseq gives it.
  const std::int64_t SourceBytes = finder.RegularFileSize("2dseq");
  const std::int64_t RowBytes = std::int64_t{hdr.dim[1]} * BytesPerVoxel;
  const std::int64_t SliceBytes = RowBytes * hdr.dim[2];
  const std::int64_t VolumeBytes = SliceBytes * hdr.dim[3];
  std::int64_t ExpectedBytes = VolumeBytes * hdr.dim[4];
  if (ExpectedBytes != SourceBytes && SourceBytes % VolumeBytes == 0) {
    const std::int64_t volumes = SourceBytes / VolumeBytes;
    if (volumes > kMaxDim) {
      ws.ShowMessage("Travic Error: The image file holds " + IntToStr(volumes) +
                     " volumes; an Analyze header can describe at most 32767.");
      return false;
    }
    hdr.dim[4] = static_cast<std::int16_t>(volumes);
    ExpectedBytes = VolumeBytes * hdr.dim[4];
  }
  if (hdr.dim[4] == 0) {
    ws.ShowMessage("Travic Error: No slices to convert.");
    return false;
  }
  if (hdr.dim[4] < 0) {
    ws.ShowMessage("Travic Error: Some dimensions are negative.");
    return false;
  }
  if (packages && hdr.dim[4] > values.SlicePackages) {
    ws.ShowMessage("Travic Error: The transposed image holds " + IntToStr(hdr.dim[4]) +
                   " volumes but only " + IntToStr(values.SlicePackages) +
                   " slice packages; this software cannot separate them.");
    return false;
  }
  hdr.dim[0] = hdr.dim[4] > 1 ? 4 : 3;
  const int VolumeCount = hdr.dim[4];
  const int SlicesPerVolume = hdr.dim[3];
  // What a NIfTI-1 file without visu_pars holds: the Analyze sizes, before the x10 scale.
  PlainLayout plain;
  plain.dim = {hdr.dim[1], hdr.dim[2], hdr.dim[3], hdr.dim[4]};
  plain.voxelSize = {hdr.pixdim[1], hdr.pixdim[2], hdr.pixdim[3]};
  plain.type = AnalyzeWordType(hdr.datatype).value_or(WordType::Int16);
  plain.bigEndian = values.BigEndianData;

  // 6. Scale.
  if (ScaleFOVx10)
    for (int i = 1; i <= 3; ++i) hdr.pixdim[i] *= 10.0f;

  // 7. Output name. The format follows the name, which the chooser may only now give.
  OutputSet outputs(written);
  std::optional<NiftiRunPlan> nifti;
  const auto planNames = [&](const std::string& name, OutputSet& set) {
    if (!IsNiftiName(name)) {
      PlanOutputs(set, name, Split4Dto3D, VolumeCount);
      return true;
    }
    if (!nifti) {
      if (described) {
        nifti = PlanNiftiFromDescription(ws, visuPath, methodPath, seqPath, options);
      } else if (packages) {
        ws.ShowMessage(
            "Travic Error: The transposed slice packages of this series lie side by side in "
            "every row and no visu_pars describes them; convert it to Analyze instead.");
      } else {
        nifti = PlanNiftiFromLayout(ws, plain, FolderPart(recoPath), methodPath, options);
      }
      if (!nifti) return false;
    }
    PlanNiftiNames(set, *nifti, name);
    return true;
  };
  const std::string ImageName = SettleImageName(ws, OutputName, outputs, planNames);
  if (ImageName.empty()) return false;
  if (IsNiftiName(ImageName)) {
    if (!nifti->geometryKnown && SourceBytes < ExpectedBytes) {
      ws.ShowMessage("The image file is smaller than expected." + seqPath);
      return false;
    }
    return WriteNiftiFiles(ws, *nifti, ImageName, seqPath, outputs);
  }

  // 8. Free space.
  if (FreeBytesOnDisk(ImageName) < ExpectedBytes + std::int64_t{hdr.dim[4]} * 348) {
    ws.ShowMessage("There is not enough free space on the destination disk to save the image: " +
                   ImageName + "Volumes = " + IntToStr(hdr.dim[4]) + " Mb per volume = " +
                   FormatGeneral(static_cast<double>(VolumeBytes) / 1048576.0));
    return false;
  }

  // 9. Size.
  // A transposed source is read in full slices, which may reach past ExpectedBytes.
  if (SourceBytes < ExpectedBytes ||
      (packages && SourceBytes < packages->FullSliceBytes * SlicesPerVolume)) {
    ws.ShowMessage("The image file is smaller than expected." + seqPath);
    return false;
  }

  // 10. Start the copy.
  ws.SetStatusText("Processing: " + seqPath);
  ws.RepaintWindow();
  ws.SetProgressMax(SlicesPerVolume * VolumeCount);
  // A transposed source goes to all its outputs in one pass, all of them open at once; a split
  // run of more packages than the output registry comfortably holds goes volume by volume.
  const bool onePass = packages && (!Split4Dto3D || VolumeCount <= kMaxOnePassSplitPackages);
  // Only a transposed source copied volume by volume reads through buffers of its own: one
  // full slice and the slice it gives. Every other copy is the kernel's (or the copiers').
  const bool needSliceBuffers = packages && !onePass;
  Buffer SliceBuffer = needSliceBuffers ? AllocateBuffer(SliceBytes) : nullptr;
  Buffer FullSliceBuffer = needSliceBuffers ? AllocateBuffer(packages->FullSliceBytes) : nullptr;
  if (needSliceBuffers && (!SliceBuffer || !FullSliceBuffer)) {
    ws.ShowMessage("Travic Error: Not enough memory for a copy buffer of " +
                   IntToStr(SliceBuffer ? packages->FullSliceBytes : SliceBytes) + " bytes.");
    return false;
  }
  InFile seq(seqPath);
  seq.AdviseSequential();
  std::string CurrentImageName = ImageName;

  // 11. Copy. Each pair is written to temporaries and put in place, the image first, once the
  // image is complete; every other end takes the temporaries back.
  int completedVolumes = 0;  // of a split run: whole pairs in place
  const auto reportHowFar = [&] {
    if (!Split4Dto3D || completedVolumes == 0) return;
    ws.ShowMessage("Travic: The run ended after " + IntToStr(completedVolumes) + " of " +
                   IntToStr(VolumeCount) + " volumes; the complete pairs end with " +
                   NumberedImageName(ImageName, completedVolumes) + ".");
  };
  // The header of volume v (of the one image when not splitting); false when the run ends. The
  // room for every header was checked in step 8 with the images; the first one still asks, as
  // a single header of its own would.
  const auto startVolume = [&](int v, std::optional<SafeOutFile>& header) {
    if (Split4Dto3D) SplitStep(hdr, v, ImageName, CurrentImageName);
    std::optional<SafeOutFile> saved =
        WriteAnalyzeHdr(ws, CurrentImageName, values.BigEndianData, /*spaceChecked=*/v > 1);
    if (!saved) {
      ws.ShowMessage("Travic: Error saving header.");
      return false;
    }
    header.emplace(std::move(*saved));
    return true;
  };
  try {
    if (onePass) {
      // Every output pair first, then one pass over the source. A failure midway keeps no pair:
      // the pairs are complete only together.
      const int pairs = Split4Dto3D ? VolumeCount : 1;
      std::vector<std::optional<SafeOutFile>> headers(static_cast<std::size_t>(pairs));
      std::vector<SafeOutFile> images;
      std::vector<SafeOutWriter> writers;
      images.reserve(static_cast<std::size_t>(pairs));
      writers.reserve(static_cast<std::size_t>(pairs));
      for (int v = 1; v <= pairs; ++v) {
        if (!startVolume(v, headers[static_cast<std::size_t>(v - 1)])) return false;
        images.emplace_back(CurrentImageName);
        writers.emplace_back(images.back());
      }
      std::vector<PackageTarget> targets(static_cast<std::size_t>(VolumeCount));
      for (int v = 1; v <= VolumeCount; ++v)
        targets[static_cast<std::size_t>(v - 1)] =
            Split4Dto3D ? PackageTarget{&writers[static_cast<std::size_t>(v - 1)], 0}
                        : PackageTarget{&writers[0], static_cast<std::uint64_t>(v - 1) *
                                                         static_cast<std::uint64_t>(VolumeBytes)};
      CopyTransposedPackages(
          seq, *packages, RowBytes, hdr.dim[2], SlicesPerVolume, targets,
          [&](int position) {
            ws.SetProgressPosition(position);
            ws.ProcessPendingEvents();
          },
          kTransposedBlockBytes, kTransposedCopyThreads);
      for (int i = 0; i < pairs; ++i) {
        const auto k = static_cast<std::size_t>(i);
        outputs.CommitGroup({{&images[k], OutputKind::Image}, {&*headers[k], OutputKind::Header}});
        if (Split4Dto3D) ++completedVolumes;
      }
    } else if (!packages && Split4Dto3D) {
      // Each volume into its own pair: workers copy while this thread creates the next pairs
      // and puts the complete ones in place, in volume order.
      SplitCopySteps steps;
      steps.start = [&](int v, SplitPair& pair) {
        if (!startVolume(v, pair.header)) return false;
        pair.image.emplace(CurrentImageName);
        return true;
      };
      steps.onSlice = [&](int position) {
        ws.SetProgressPosition(position);
        ws.ProcessPendingEvents();
      };
      steps.finish = [&](int, SplitPair& pair) {
        outputs.CommitGroup(
            {{&*pair.image, OutputKind::Image}, {&*pair.header, OutputKind::Header}});
        ++completedVolumes;
      };
      if (!CopySplitVolumes(seq, VolumeBytes, SlicesPerVolume, VolumeCount, steps)) {
        reportHowFar();
        return false;
      }
    } else if (!packages) {
      // One image: the whole source in large range copies, across volumes; progress and
      // events move once per slice before each.
      std::optional<SafeOutFile> header, image;
      if (!startVolume(1, header)) return false;
      image.emplace(CurrentImageName);
      const int TotalSlices = SlicesPerVolume * VolumeCount;
      const int CopySlices =
          static_cast<int>(std::clamp<std::int64_t>(kCopyChunkBytes / SliceBytes, 1, TotalSlices));
      for (int s = 1; s <= TotalSlices; s += CopySlices) {
        const int k = std::min(CopySlices, TotalSlices - s + 1);
        for (int i = 0; i < k; ++i) {
          ws.SetProgressPosition(s + i);
          ws.ProcessPendingEvents();
        }
        const auto at = static_cast<std::uint64_t>(std::int64_t{s - 1} * SliceBytes);
        CopyRange({seq.fd(), &seq.path(), at}, {image->fd(), &image->path(), at},
                  static_cast<std::uint64_t>(std::int64_t{k} * SliceBytes));
      }
      outputs.CommitGroup({{&*image, OutputKind::Image}, {&*header, OutputKind::Header}});
    } else {
      // A split transposed run of more packages than one pass holds open: volume by volume.
      std::optional<SafeOutFile> header, image;
      for (int v = 1; v <= VolumeCount; ++v) {
        if (v == 1 || Split4Dto3D) {
          if (!startVolume(v, header)) {
            reportHowFar();
            return false;
          }
          image.emplace(CurrentImageName);
        }
        for (int s = 1; s <= SlicesPerVolume; ++s) {
          ws.SetProgressPosition((v - 1) * SlicesPerVolume + s);
          ws.ProcessPendingEvents();
          ReadTransposedSlice(seq, *packages, v, s, RowBytes, hdr.dim[2], FullSliceBuffer.get(),
                              SliceBuffer.get());
          image->WriteExact(SliceBuffer.get(), static_cast<std::uint64_t>(SliceBytes));
        }
        if (v == VolumeCount || Split4Dto3D) {
          outputs.CommitGroup({{&*image, OutputKind::Image}, {&*header, OutputKind::Header}});
          image.reset();
          header.reset();
          if (Split4Dto3D) ++completedVolumes;
        }
      }
    }
  } catch (const NameTakenError& e) {  // taken since it was checked: another run got there first
    ws.ShowMessage("An image file exists named " + e.path());
    reportHowFar();
    return false;
  } catch (...) {
    reportHowFar();
    throw;
  }

  // 12. Finish the copy.
  seq.Close();
  SliceBuffer.reset();
  FullSliceBuffer.reset();
  ws.SetProgressPosition(0);

  // 13. Diffusion tables.
  return WriteMethodDiffusionTables(ws, methodPath, paramFile, valueTable, CurrentImageName,
                                    &outputs);
}

}  // namespace

bool Travic(WindowServices& ws, const std::string& InputName, const std::string& OutputName,
            bool Split4Dto3D, bool ScaleFOVx10, std::vector<WrittenFile>* written) {
  ConvertOptions options;
  options.split = Split4Dto3D;
  options.scaleX10 = ScaleFOVx10;
  return Travic(ws, InputName, OutputName, options, written);
}

bool Travic(WindowServices& ws, const std::string& InputName, const std::string& OutputName,
            const ConvertOptions& options, std::vector<WrittenFile>* written) {
  // Bad input ends this run with a message; a batch goes on with the next (common/errors.h).
  // A FileError, or any other RunError, reaches the caller.
  try {
    return TravicSteps(ws, InputName, OutputName, options, written);
  } catch (const ParamLineTooLong& e) {
    ws.ShowMessage(std::string("Travic Error: ") + e.what() + "; this is not a parameter file.");
  } catch (const InputError& e) {
    ws.ShowMessage(std::string("Travic Error: ") + e.what());
  } catch (const std::bad_alloc&) {
    ws.ShowMessage("Travic Error: Not enough memory to convert the series of " + InputName + ".");
  }
  return false;
}

}  // namespace palomir
