/*
 * Checks the image sizes read from a scan and turns them into the shape the data is converted in.
 * SettleGeometry has to run first: it refuses zero and negative sizes, derives the voxel sizes and
 * resolves a transposition. SettleVolumes then divides by the volume size those steps leave, and
 * fits the volume count to the length of the data file. Both change the layout in place; a false
 * return comes after a message and can leave the layout partly changed.
 */
#include "bruker/layout.h"

#include <utility>

#include "common/header_fields.h"
#include "common/numbers.h"
#include "common/window_services.h"

namespace palomir {

PackageLayout AdjustForPackages(BrukerLayout& layout) {
  // Each package is a volume of its own, a run of every row wide.
  PackageLayout packages;
  // Taken before columns is divided, because RowBytes follows columns. With 100 one-byte columns
  // and 3 packages the full row stays 100 bytes while columns becomes 33, so stepping by 3 * 33
  // would slip a byte on each row.
  packages.FullRowBytes = layout.RowBytes();
  packages.FullSliceBytes = layout.rows * packages.FullRowBytes;
  layout.volumes = layout.SlicePackages;
  layout.columns = static_cast<std::int16_t>(layout.columns / layout.SlicePackages);
  return packages;
}

bool SettleGeometry(WindowServices& ws, BrukerLayout& layout) {
  if (layout.columns == 0 || layout.rows == 0 || layout.slices == 0) {
    ws.ShowMessage("Travic Error: Some dimensions equal zero.");
    return false;
  }
  if (layout.columns < 0 || layout.rows < 0 || layout.slices < 0) {
    ws.ShowMessage("Travic Error: Some dimensions are negative.");
    return false;
  }
  layout.voxelX = static_cast<float>(static_cast<double>(layout.FovX) / layout.columns);
  layout.voxelY = static_cast<float>(static_cast<double>(layout.FovY) / layout.rows);
  if (layout.RecoTransposition == 1 && layout.SlicePackages > 1) {
    if (layout.columns < layout.SlicePackages) {
      ws.ShowMessage("Travic Error: A row of " + IntToStr(layout.columns) + " voxels cannot hold " +
                     IntToStr(layout.SlicePackages) + " transposed slice packages.");
      return false;
    }
    layout.packages = AdjustForPackages(layout);
    return true;
  }
  if (layout.RecoTransposition == 1) {
    // The scanner swapped the first two axes of every slice: describe the data as stored.
    std::swap(layout.columns, layout.rows);
    std::swap(layout.voxelX, layout.voxelY);
  }
  layout.RecoTransposition = 0;
  return true;
}

bool SettleVolumes(WindowServices& ws, BrukerLayout& layout, std::int64_t SourceBytes) {
  const std::int64_t VolumeBytes = layout.VolumeBytes();
  // With 1000-byte volumes a file of 5000 bytes gives 5 volumes whatever was read, while 5500
  // bytes leaves the count alone. An empty file divides evenly into 0 volumes and is refused
  // below.
  if (layout.ExpectedBytes() != SourceBytes && SourceBytes % VolumeBytes == 0) {
    const std::int64_t volumes = SourceBytes / VolumeBytes;
    if (volumes > kMaxHeaderDim) {
      ws.ShowMessage("Travic Error: The image file holds " + IntToStr(volumes) +
                     " volumes; an Analyze header can describe at most " + IntToStr(kMaxHeaderDim) +
                     ".");
      return false;
    }
    layout.volumes = static_cast<std::int16_t>(volumes);
  }
  if (layout.volumes == 0) {
    ws.ShowMessage(SourceBytes == 0 ? "Travic Error: No slices to convert: 2dseq is empty."
                                    : "Travic Error: No slices to convert.");
    return false;
  }
  if (layout.volumes < 0) {
    ws.ShowMessage("Travic Error: Some dimensions are negative.");
    return false;
  }
  if (layout.packages && layout.volumes > layout.SlicePackages) {
    ws.ShowMessage("Travic Error: The transposed image holds " + IntToStr(layout.volumes) +
                   " volumes but only " + IntToStr(layout.SlicePackages) +
                   " slice packages; this software cannot separate them.");
    return false;
  }
  return true;
}

}  // namespace palomir
