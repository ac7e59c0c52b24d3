#pragma once
#include <cstdint>
#include <functional>
#include <span>

#include "conversion/volumes.h"

namespace palomir {

class InFile;
class SafeOutFile;

// An output that accepts bytes at any offset, in any order.
class PositionedWriter {
 public:
  virtual ~PositionedWriter() = default;
  virtual void WriteAt(const void* data, std::uint64_t n, std::uint64_t offset) = 0;
};

// The positioned writes of a safe output file.
class SafeOutWriter final : public PositionedWriter {
 public:
  explicit SafeOutWriter(SafeOutFile& file) : file_(file) {}
  void WriteAt(const void* data, std::uint64_t n, std::uint64_t offset) override;

 private:
  SafeOutFile& file_;
};

// Where package v (targets[v - 1]) goes: its output and the offset of its first slice there
// ((v - 1) x VolumeBytes in one 4D image, 0 in its own numbered image).
struct PackageTarget {
  PositionedWriter* out = nullptr;
  std::uint64_t offset = 0;
};

// The full source slices read at once, in blocks shared out among the workers: a few MiB, so
// the reads run at the disk's pace while memory stays flat whatever the series size.
constexpr std::int64_t kTransposedBlockBytes = std::int64_t{4} << 20;

// Copies the packages of a transposed source in one pass: every full slice is read once, and
// the v-th run of each of its rows goes to package v, each package's part of a block in one
// positioned write. The bytes each output receives are those that ReadTransposedSlice gives
// volume v slice s, at (s - 1) x SliceBytes past the package's offset.
//
// onSlice is called SlicesPerVolume x targets.size() times with 1, 2, ... in turn, the
// positions the volume-major copy reports (volume v slice s is (v - 1) x SlicesPerVolume + s),
// always on the calling thread: as each block is written, as many calls as the package slices
// written by then.
//
// threads workers (sharing blockBytes) take the blocks in turn and write them at once, so the
// outputs must take positioned writes from several threads, as files do; the calling thread
// then only reports. An exception from a worker or from onSlice stops the workers after their
// current block and is thrown here once they have ended.
//
// A source shorter than SlicesPerVolume full slices is refused (FileError naming it) before
// anything is written. Throws std::invalid_argument when the packages do not fit in a row,
// std::bad_alloc when the block buffers cannot be had, FileError when a read or write fails.
void CopyTransposedPackages(InFile& seq, const PackageLayout& layout, std::int64_t RowBytes,
                            int Rows, int SlicesPerVolume, std::span<const PackageTarget> targets,
                            const std::function<void(int position)>& onSlice,
                            std::int64_t blockBytes = kTransposedBlockBytes, int threads = 1);

}  // namespace palomir
