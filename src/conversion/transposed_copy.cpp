#include "conversion/transposed_copy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/aligned_buffer.h"
#include "common/fileio.h"
#include "common/outputs.h"
#include "common/worker_thread.h"

namespace palomir {

void SafeOutWriter::WriteAt(const void* data, std::uint64_t n, std::uint64_t offset) {
  file_.WriteAt(data, n, offset);
}

namespace {

// One worker's buffers: a block of full slices and one package's part of it.
struct BlockBuffers {
  PageBuffer block, part;
};

// What one copy is: the source, its layout and the blocks it is cut into.
struct Copy {
  InFile& seq;
  const PackageLayout& layout;
  std::int64_t RowBytes;
  int Rows;
  int SlicesPerVolume;
  std::span<const PackageTarget> targets;
  int blockSlices;

  int SlicesIn(int block) const {
    return std::min(blockSlices, SlicesPerVolume - block * blockSlices);
  }

  // Copies the full slices of one block (from 0) to every package.
  void CopyBlock(int block, BlockBuffers& buffers) const {
    const int s = block * blockSlices;  // first slice, from 0
    const int k = SlicesIn(block);
    const std::int64_t SliceBytes = RowBytes * Rows;
    seq.ReadAt(static_cast<std::uint64_t>(layout.FullSliceBytes) * static_cast<std::uint64_t>(s),
               buffers.block.get(), static_cast<std::uint64_t>(layout.FullSliceBytes * k));
    // Each row of the block is k x Rows rows apart in the source and its package's part.
    const std::int64_t rows = std::int64_t{k} * Rows;
    for (std::size_t v = 0; v < targets.size(); ++v) {
      const char* from = buffers.block.get() + static_cast<std::int64_t>(v) * RowBytes;
      char* to = buffers.part.get();
      for (std::int64_t r = 0; r < rows; ++r, from += layout.FullRowBytes, to += RowBytes)
        std::memcpy(to, from, static_cast<std::size_t>(RowBytes));
      targets[v].out->WriteAt(buffers.part.get(), static_cast<std::uint64_t>(SliceBytes * k),
                              targets[v].offset + static_cast<std::uint64_t>(SliceBytes) *
                                                      static_cast<std::uint64_t>(s));
    }
  }
};

// Workers that take the blocks in turn from a shared counter, while the calling thread reports
// the finished ones. One file's buffered writes take its inode lock one at a time, so while
// one worker writes the others read and gather theirs; separate files are written at once.
class BlockPool {
 public:
  BlockPool(const Copy& copy, int blocks, std::vector<BlockBuffers>& buffers)
      : copy_(copy), blocks_(blocks), running_(static_cast<int>(buffers.size())) {
    workers_.reserve(buffers.size());
    try {
      for (auto& b : buffers)
        workers_.push_back(StartWorkerThread<JoiningThread>([this, &b] { Work(b); }));
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~BlockPool() { Stop(); }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Calls report with the count of package slices written so far whenever it grows, until
  // every block is written. The first exception of a worker, or one from report, stops the
  // workers after their current block and goes on from here once they have ended.
  template <typename Report>
  void Run(Report&& report) {
    std::int64_t reported = 0;
    for (;;) {
      std::int64_t done;
      bool ended;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_ > reported || running_ == 0 || error_; });
        if (error_) break;
        done = done_;
        ended = running_ == 0;
      }
      if (done > reported) {
        try {
          report(done);
        } catch (...) {
          Stop();
          throw;
        }
        reported = done;
      }
      if (ended) return;
    }
    Stop();
    std::rethrow_exception(error_);
  }

 private:
  void Work(BlockBuffers& buffers) {
    try {
      while (!stop_.load(std::memory_order_relaxed)) {
        const int block = next_.fetch_add(1, std::memory_order_relaxed);
        if (block >= blocks_) break;
        copy_.CopyBlock(block, buffers);
        const std::int64_t slices =
            std::int64_t{copy_.SlicesIn(block)} * static_cast<std::int64_t>(copy_.targets.size());
        std::lock_guard lock(mutex_);
        done_ += slices;
        changed_.notify_one();
      }
    } catch (...) {
      stop_ = true;
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_one();
  }

  void Stop() {
    stop_ = true;
    workers_.clear();  // joins them
  }

  const Copy& copy_;
  const int blocks_;
  std::atomic<int> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t done_ = 0;  // package slices written
  int running_;
  std::exception_ptr error_;
  std::vector<JoiningThread> workers_;  // last, so joined before the rest goes
};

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
    b.block = AllocatePageBuffer(static_cast<std::size_t>(layout.FullSliceBytes * blockSlices));
    b.part = AllocatePageBuffer(static_cast<std::size_t>(SliceBytes * blockSlices));
  }
  const Copy copy{seq, layout, RowBytes, Rows, SlicesPerVolume, targets, blockSlices};
  int position = 0;
  const auto reportUpTo = [&](std::int64_t done) {
    while (position < done) onSlice(++position);
  };
  if (threads == 1) {  // no thread to wait for
    for (int b = 0; b < blocks; ++b) {
      copy.CopyBlock(b, buffers[0]);
      reportUpTo(position + std::int64_t{copy.SlicesIn(b)} * packages);
    }
    return;
  }
  BlockPool(copy, blocks, buffers).Run(reportUpTo);
}

}  // namespace palomir
