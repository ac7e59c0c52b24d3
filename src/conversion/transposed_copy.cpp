#include "conversion/transposed_copy.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "common/fileio.h"
#include "common/outputs.h"

namespace palomir {

void SafeOutWriter::WriteAt(const void* data, std::uint64_t n, std::uint64_t offset) {
  file_.WriteAt(data, n, offset);
}

namespace {

// Page-aligned, because the kernel copies such buffers markedly faster.
struct PageAlignedDelete {
  void operator()(char* p) const { ::operator delete[](p, std::align_val_t{4096}); }
};
using Buffer = std::unique_ptr<char[], PageAlignedDelete>;
Buffer AllocateBuffer(std::int64_t bytes) {
  return Buffer(static_cast<char*>(
      ::operator new[](static_cast<std::size_t>(bytes), std::align_val_t{4096})));
}

}  // namespace

void CopyTransposedPackages(InFile& seq, const PackageLayout& layout, std::int64_t RowBytes,
                            int Rows, int SlicesPerVolume, std::span<const PackageTarget> targets,
                            const std::function<void(int position)>& onSlice,
                            std::int64_t blockBytes) {
  const auto packages = static_cast<std::int64_t>(targets.size());
  if (RowBytes <= 0 || Rows <= 0 || SlicesPerVolume <= 0 || packages == 0 ||
      packages * RowBytes > layout.FullRowBytes ||
      layout.FullSliceBytes != std::int64_t{Rows} * layout.FullRowBytes)
    throw std::invalid_argument("transposed packages do not fit their rows");
  const std::int64_t SliceBytes = RowBytes * Rows;
  const auto sourceBytes = static_cast<std::uint64_t>(layout.FullSliceBytes) *
                           static_cast<std::uint64_t>(SlicesPerVolume);
  if (seq.Size() < sourceBytes)
    throw FileError("Cannot read", seq.path(), "the file ends before the expected data");

  const int blockSlices = static_cast<int>(
      std::clamp<std::int64_t>(blockBytes / layout.FullSliceBytes, 1, SlicesPerVolume));
  const Buffer block = AllocateBuffer(layout.FullSliceBytes * blockSlices);
  const Buffer part = AllocateBuffer(SliceBytes * blockSlices);
  int position = 0;
  for (int s = 1; s <= SlicesPerVolume; s += blockSlices) {
    const int k = std::min(blockSlices, SlicesPerVolume - s + 1);
    for (std::int64_t i = 0; i < k * packages; ++i) onSlice(++position);
    seq.ReadAt(
        block.get(), static_cast<std::uint64_t>(layout.FullSliceBytes * k),
        static_cast<std::uint64_t>(layout.FullSliceBytes) * static_cast<std::uint64_t>(s - 1));
    // Each row of the block is k x Rows rows apart in the source and its package's part.
    const std::int64_t rows = std::int64_t{k} * Rows;
    for (std::int64_t v = 0; v < packages; ++v) {
      const char* from = block.get() + v * RowBytes;
      char* to = part.get();
      for (std::int64_t r = 0; r < rows; ++r, from += layout.FullRowBytes, to += RowBytes)
        std::memcpy(to, from, static_cast<std::size_t>(RowBytes));
      const PackageTarget& t = targets[static_cast<std::size_t>(v)];
      t.out->WriteAt(
          part.get(), static_cast<std::uint64_t>(SliceBytes * k),
          t.offset + static_cast<std::uint64_t>(SliceBytes) * static_cast<std::uint64_t>(s - 1));
    }
  }
}

}  // namespace palomir
