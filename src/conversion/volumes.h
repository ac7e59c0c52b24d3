#pragma once
#include <cstdint>

#include "bruker/layout.h"

namespace palomir {

class InFile;

// Fills slice (rows x RowBytes) with the v-th run of every row of full slice s (both from 1).
// fullSlice holds FullSliceBytes bytes and is reused across calls.
void ReadTransposedSlice(InFile& seq, const PackageLayout& layout, int v, int s,
                         std::int64_t RowBytes, int rows, char* fullSlice, char* slice);

}  // namespace palomir
