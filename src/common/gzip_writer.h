#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/byte_stream.h"

namespace palomir {

// Level 1: voxel noise is what dominates an MRI series, and searching harder for matches in it
// finds almost none. Measured with all cores on 500 MiB of real 2dseq bytes and of synthetic
// noisy magnitude images (bench/gzip.sh): levels 3 and 6 make the output only 0.3% and 0.3-0.8%
// smaller than level 1, for 5-20% and 30-55% more time.
inline constexpr int kGzipLevel = 1;

// Input bytes per block: large enough that priming with the 32 KiB dictionary and the flush marker
// cost little, small enough that all cores get work from a modest series.
inline constexpr std::size_t kGzipBlockBytes = 128 * 1024;

// The default bounds of the threads and of the blocks held at once (each an input and an output
// buffer, about 0.3 MiB with its share of the rest), so a run's peak memory stays under 16 MiB
// on any number of cores. Measured on 15 cores, 500 MiB against pigz -1 (all cores): 31 blocks
// 17.9 MiB at 1.0x pigz; 24 blocks 15.8 MiB at 1.0x; 22 blocks 15.2 MiB; 20 blocks 14.6 MiB at
// 1.1x; 12 threads and 16 blocks 12.8 MiB at 1.1x.
inline constexpr unsigned kGzipMaxThreads = 16;
inline constexpr std::size_t kGzipMaxBlocks = 22;

// What deflate looks for. Strings: repeats anywhere in the 32 KiB before (zlib's usual search).
// Runs: only runs of one byte value (zlib's run-length strategy). A scanner's voxels hold few
// repeats beyond runs (a zero background): measured on real 2dseq bytes (8-, 16- and 32-bit
// words and stored floats), Runs gives level 1's size or 0.3-1% less in half the time (0.4%
// more for 32-bit words in all; 16% more for one of them, mostly empty background). Floats
// converted from integers by one slope repeat the byte patterns of their few values, which only
// Strings finds (0.61 of the input against 0.82).
enum class GzipMatching { Strings, Runs };

struct GzipOptions {
  int level = kGzipLevel;                     // zlib level, 0-9
  std::size_t block_bytes = kGzipBlockBytes;  // input bytes per block, 1 B - 64 MiB
  unsigned threads = 0;  // compressing threads; 0: one per core this process may run on, at most
                         // kGzipMaxThreads
  std::size_t max_blocks = 0;  // blocks allocated at once; 0: from threads, kGzipMaxBlocks at most
  GzipMatching matching = GzipMatching::Strings;
  // The input's size when the caller knows it (0: not known). An input of at most
  // kGzipInlineBlocks blocks is compressed on the calling thread: starting and joining the
  // threads would cost more than the compression of a small file. Within a GzipThreadScope,
  // whose threads are started once, only an input of one block is.
  std::uint64_t input_bytes = 0;
};

inline constexpr std::size_t kGzipInlineBlocks = 4;

class GzipThreads;

// While one lives, the writers made on its thread with the default thread count share one set
// of compressing threads, started when the first of them needs it and joined at the scope's end:
// a run of many files (a batch, a split, a study) starts its threads once, not once a file.
// An inner scope leaves the outer one's in use. Writers outside a scope start their own.
class GzipThreadScope {
 public:
  GzipThreadScope();
  ~GzipThreadScope();
  GzipThreadScope(const GzipThreadScope&) = delete;
  GzipThreadScope& operator=(const GzipThreadScope&) = delete;

  GzipThreads& Threads();

 private:
  GzipThreadScope* outer_;
  std::unique_ptr<GzipThreads> threads_;
};

// Writes one gzip member to a sink: the input is cut into blocks that all cores deflate at once,
// each block primed with the input before it that a match can reach, so the result reads as one
// ordinary deflate stream. Memory is a fixed number of blocks, whatever the input size. Every sink
// write happens in the calling thread, inside Write() or Finish(), so a sink's exception reaches
// the caller; after one, the writer only refuses further use. Destroying an unfinished writer drops
// what it holds and writes nothing more; the threads are joined on every path.
// The writer is itself a sink, so whatever writes to a file can write through it.
//
// A run of files can overlap them: once a writer is closed (its input complete), the next file's
// writer may follow it, and then writes the closed one's finished blocks to its sink (in this
// same calling thread) and reuses their buffers while it takes its own input, so the threads go
// on to the next file while the last blocks of one finish. The two share one bound of blocks.
// The closed writer's Finish() then has little left to do; a failure of its sink during the
// follower's input is thrown there (by the follower too), and again by the closed writer's
// Finish(). The follower must not outlive its Close() holding a closed writer that is gone:
// close the follower, or destroy it, before the writer it follows.
class GzipWriter final : public ByteSink {
 public:
  explicit GzipWriter(ByteSink& sink, const GzipOptions& options = {},
                      GzipWriter* follows = nullptr);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void Write(const void* data, std::size_t n) override;
  // Reads the range straight into the blocks, sparing the caller's buffer and a copy.
  bool CopyFrom(const InFile& file, std::uint64_t offset, std::uint64_t n) override;
  // No more input: hands the last block on without waiting for it.
  void Close();
  // Writes the last block and the trailer, and stops the threads (closing the writer first).
  void Finish();

  // Test hook: the most blocks (each an input and an output buffer) allocated at any one time.
  std::size_t PeakBlocks() const;
  // Test hook: the compressing threads of every writer in this process that have not ended.
  // Exact at any moment the caller can see: a thread is counted before it is started and
  // uncounted as the last thing it does before its writer joins it.
  static unsigned LiveThreads();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace palomir
