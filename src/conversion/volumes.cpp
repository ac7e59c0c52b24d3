/*
 * Names the numbered files of a split run, turns a header whose rows hold several packages side by
 * side into one volume per package, and cuts one package's slice out of a full source slice.
 */
#include "conversion/volumes.h"

#include <cstring>

#include "common/fileio.h"
#include "common/numbers.h"
#include "common/paths.h"

namespace palomir {

std::string NumberedImageName(const std::string& ImageName, int v) {
  return AnalyzeImageName(StripPathExt(ImageName) + IntToStr(v));
}

void SplitStep(TAnalyzeHdr& hdr, int v, const std::string& ImageName,
               std::string& CurrentImageName) {
  hdr.dim[0] = 3;
  hdr.dim[4] = 1;
  // ImageName must be the unnumbered base for every v, or the numbers would pile up.
  CurrentImageName = NumberedImageName(ImageName, v);
}

PackageLayout AdjustForPackages(TAnalyzeHdr& hdr, std::int16_t SlicePackages, int BytesPerVoxel) {
  PackageLayout layout;
  // The full sizes are taken before dim[1] shrinks: 256 columns of 2 bytes in 2 packages keep
  // 512-byte source rows, while dim[1] becomes 128.
  layout.FullRowBytes = std::int64_t{hdr.dim[1]} * BytesPerVoxel;
  layout.FullSliceBytes = std::int64_t{hdr.dim[2]} * layout.FullRowBytes;
  hdr.dim[4] = SlicePackages;
  hdr.dim[1] = static_cast<std::int16_t>(hdr.dim[1] / hdr.dim[4]);
  return layout;
}

void ReadTransposedSlice(InFile& seq, const PackageLayout& layout, int v, int s,
                         std::int64_t RowBytes, int rows, char* fullSlice, char* slice) {
  seq.SeekTo(static_cast<std::uint64_t>(s - 1) * static_cast<std::uint64_t>(layout.FullSliceBytes));
  seq.ReadExact(fullSlice, static_cast<std::uint64_t>(layout.FullSliceBytes));
  for (int r = 0; r < rows; ++r)
    std::memcpy(slice + r * RowBytes, fullSlice + (v - 1) * RowBytes + r * layout.FullRowBytes,
                static_cast<std::size_t>(RowBytes));
}

}  // namespace palomir
