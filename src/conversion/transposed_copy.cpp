#include "conversion/transposed_copy.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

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

namespace {

// One worker's buffers: a block of full slices and one package's part of it.
struct BlockBuffers {
  Buffer block, part;
};

// Copies full slices s .. s + k - 1 (s from 1) to every package.
void CopyBlock(InFile& seq, const PackageLayout& layout, std::int64_t RowBytes, int Rows,
               std::span<const PackageTarget> targets, int s, int k, BlockBuffers& buffers) {
  const std::int64_t SliceBytes = RowBytes * Rows;
  seq.ReadAt(buffers.block.get(), static_cast<std::uint64_t>(layout.FullSliceBytes * k),
             static_cast<std::uint64_t>(layout.FullSliceBytes) * static_cast<std::uint64_t>(s - 1));
  // Each row of the block is k x Rows rows apart in the source and its package's part.
  const std::int64_t rows = std::int64_t{k} * Rows;
  for (std::size_t v = 0; v < targets.size(); ++v) {
    const char* from = buffers.block.get() + static_cast<std::int64_t>(v) * RowBytes;
    char* to = buffers.part.get();
    for (std::int64_t r = 0; r < rows; ++r, from += layout.FullRowBytes, to += RowBytes)
      std::memcpy(to, from, static_cast<std::size_t>(RowBytes));
    targets[v].out->WriteAt(buffers.part.get(), static_cast<std::uint64_t>(SliceBytes * k),
                            targets[v].offset + static_cast<std::uint64_t>(SliceBytes) *
                                                    static_cast<std::uint64_t>(s - 1));
  }
}

}  // namespace

void CopyTransposedPackages(InFile& seq, const PackageLayout& layout, std::int64_t RowBytes,
                            int Rows, int SlicesPerVolume, std::span<const PackageTarget> targets,
                            const std::function<void(int position)>& onSlice,
                            std::int64_t blockBytes, int threads) {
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

  // The workers share the block budget, so memory is the same for any number of them.
  threads = std::max(threads, 1);
  const int blockSlices = static_cast<int>(
      std::clamp<std::int64_t>(blockBytes / threads / layout.FullSliceBytes, 1, SlicesPerVolume));
  const int blocks = (SlicesPerVolume + blockSlices - 1) / blockSlices;
  threads = std::min(threads, blocks);
  std::vector<BlockBuffers> buffers(static_cast<std::size_t>(threads));
  for (auto& b : buffers) {
    b.block = AllocateBuffer(layout.FullSliceBytes * blockSlices);
    b.part = AllocateBuffer(SliceBytes * blockSlices);
  }
  int position = 0;
  // Rounds of one block per worker; progress moves on this thread before each round, the
  // positions of its blocks in order.
  for (int first = 0; first < blocks; first += threads) {
    const int round = std::min(threads, blocks - first);
    std::vector<int> starts, counts;
    for (int b = first; b < first + round; ++b) {
      const int s = 1 + b * blockSlices;
      starts.push_back(s);
      counts.push_back(std::min(blockSlices, SlicesPerVolume - s + 1));
      for (std::int64_t i = 0; i < counts.back() * packages; ++i) onSlice(++position);
    }
    if (round == 1) {
      CopyBlock(seq, layout, RowBytes, Rows, targets, starts[0], counts[0], buffers[0]);
      continue;
    }
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(round));
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < round; ++w)
        workers.emplace_back([&, w] {
          const auto i = static_cast<std::size_t>(w);
          try {
            CopyBlock(seq, layout, RowBytes, Rows, targets, starts[i], counts[i], buffers[i]);
          } catch (...) {
            errors[i] = std::current_exception();
          }
        });
    }
    for (const auto& e : errors)
      if (e) std::rethrow_exception(e);
  }
}

}  // namespace palomir
