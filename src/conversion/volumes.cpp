#include "conversion/volumes.h"

#include <cstring>

#include "common/fileio.h"

namespace palomir {

void ReadTransposedSlice(InFile& seq, const PackageLayout& layout, int v, int s,
                         std::int64_t RowBytes, int rows, char* fullSlice, char* slice) {
  seq.SeekTo(static_cast<std::uint64_t>(s - 1) * static_cast<std::uint64_t>(layout.FullSliceBytes));
  seq.ReadExact(fullSlice, static_cast<std::uint64_t>(layout.FullSliceBytes));
  for (int r = 0; r < rows; ++r)
    std::memcpy(slice + r * RowBytes, fullSlice + (v - 1) * RowBytes + r * layout.FullRowBytes,
                static_cast<std::size_t>(RowBytes));
}

}  // namespace palomir
