#pragma once
#include <cstdint>
#include <string>

#include "analyze/convert.h"

namespace palomir {

class InFile;

// The numbered name of volume v: folder + stem + v + ".img".
std::string NumberedImageName(const std::string& ImageName, int v);

// Before volume v of a split run: the header describes one volume, the name is numbered.
void SplitStep(TAnalyzeHdr& hdr, int v, const std::string& ImageName,
               std::string& CurrentImageName);

// A transposed reconstruction with several slice packages stores the packages side by side in
// every row.
struct PackageLayout {
  std::int64_t FullRowBytes = 0;
  std::int64_t FullSliceBytes = 0;
};

// Cuts the undivided row into SlicePackages volumes: dim[4] := packages, dim[1] := dim[1] div
// packages. The caller has refused dim[1] < packages.
PackageLayout AdjustForPackages(TAnalyzeHdr& hdr, std::int16_t SlicePackages, int BytesPerVoxel);

// Fills slice (rows x RowBytes) with the v-th run of every row of full slice s (both from 1).
// fullSlice holds FullSliceBytes bytes and is reused across calls.
void ReadTransposedSlice(InFile& seq, const PackageLayout& layout, int v, int s,
                         std::int64_t RowBytes, int rows, char* fullSlice, char* slice);

}  // namespace palomir
