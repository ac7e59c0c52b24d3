#include "common/gzip_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/platform.h"

#if PALOMIR_LINUX_CALLS
#include <sched.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fileio.h"
#include "support/fixture.h"
#include "support/threads.h"

namespace palomir {
namespace {

namespace fs = std::filesystem;

struct StringSink : ByteSink {
  void Write(const void* data, std::size_t n) override {
    bytes.append(static_cast<const char*>(data), n);
  }
  std::string bytes;
};

struct SinkFull : std::runtime_error {
  SinkFull() : std::runtime_error("sink full") {}
};

// Takes `limit` bytes, then throws on the write that would pass it.
struct FailingSink : ByteSink {
  explicit FailingSink(std::size_t l) : limit(l) {}
  void Write(const void*, std::size_t n) override {
    if (written + n > limit) throw SinkFull();
    written += n;
  }
  std::size_t limit;
  std::size_t written = 0;
};

// Like a slice series: 16-bit words, a zero background with a noisy object in every stretch.
std::string MriLikeBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 40.0);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const bool object = (i / 2) % 256 > 96;
    const int v = static_cast<int>((object ? 900.0 : 0.0) + noise(rng));
    const auto w = static_cast<std::uint16_t>(v < 0 ? 0 : v);
    s[i] = static_cast<char>(w & 0xff);
    s[i + 1] = static_cast<char>(w >> 8);
  }
  return s;
}

std::string Compress(const std::string& input, const GzipOptions& options, std::size_t piece) {
  StringSink sink;
  GzipWriter writer(sink, options);
  for (std::size_t at = 0; at < input.size(); at += piece)
    writer.Write(input.data() + at, std::min(piece, input.size() - at));
  writer.Finish();
  return sink.bytes;
}

// Inflates one gzip member (zlib checks its CRC-32 and ISIZE) and requires that nothing follows.
std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int r = Z_OK;
  while (r == Z_OK) {
    char chunk[65536];
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    r = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
  }
  EXPECT_EQ(r, Z_STREAM_END) << zs.msg;
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the first gzip member";
  inflateEnd(&zs);
  return out;
}

std::uint32_t LE32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The writers' compressing threads not yet ended. Counted by the writer, not from
// /proc/self/task, where a thread just joined can still be listed a moment.
unsigned ThreadCount() {
  return GzipWriter::LiveThreads();
}

struct RoundTrip {
  const char* name;
  std::size_t size;
  std::size_t piece;  // the caller's write size
  GzipOptions options;
};

// Names the case in test listings (otherwise shown as its bytes, a pointer among them).
void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.name;
}

class GzipRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(GzipRoundTrip, InflatesToTheInputAsOneMember) {
  const RoundTrip& c = GetParam();
  const std::string input = MriLikeBytes(c.size);
  const std::string gz = Compress(input, c.options, c.piece);

  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_EQ(Gunzip(gz), input);
  const auto crc =
      crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(input.data()), input.size());
  EXPECT_EQ(LE32(gz, gz.size() - 8), crc);
  EXPECT_EQ(LE32(gz, gz.size() - 4), static_cast<std::uint32_t>(input.size()));

  // The bytes depend on the blocks, never on which thread finished first.
  GzipOptions one = c.options;
  one.threads = 1;
  EXPECT_EQ(Compress(input, one, c.piece), gz);
}

constexpr std::size_t kB = kGzipBlockBytes;
GzipOptions Small(std::size_t block, int level = kGzipLevel, unsigned threads = 4,
                  GzipMatching matching = GzipMatching::Strings) {
  return {.level = level,
          .block_bytes = block,
          .threads = threads,
          .max_blocks = 0,
          .matching = matching};
}
constexpr GzipMatching kRuns = GzipMatching::Runs;

INSTANTIATE_TEST_SUITE_P(
    Sizes, GzipRoundTrip,
    ::testing::Values(RoundTrip{"empty", 0, 1, {}}, RoundTrip{"one_byte", 1, 1, {}},
                      RoundTrip{"block_less_one", kB - 1, 7919, {}},
                      RoundTrip{"one_block", kB, kB, {}},
                      RoundTrip{"blocks_and_tail", 3 * kB + 1234, 7919, {}},
                      RoundTrip{"small_blocks_level6", 40 * 4096 + 5, 333, Small(4096, 6)},
                      // Blocks shorter than the window: the dictionary spans several of them.
                      RoundTrip{"blocks_under_window_level9", 300 * 1000 + 1, 4099,
                                Small(1000, 9, 3)},
                      RoundTrip{"stored_level0", 5 * 4096, 4096, Small(4096, 0)},
                      RoundTrip{"runs_blocks_and_tail", 3 * kB + 1234, 7919, {.matching = kRuns}},
                      // Runs of zeros across many block edges, each continuing the byte before.
                      RoundTrip{"runs_blocks_of_7", 20000 + 3, 333, Small(7, 1, 3, kRuns)}),
    [](const auto& info) { return std::string(info.param.name); });

// Ranges of a file read into the blocks make the same stream as the same bytes written.
TEST(GzipWriter, CopyFromReadsFileRangesIntoTheStream) {
  test::TempDir dir;
  const fs::path path = dir.path() / "2dseq";
  const std::string file = MriLikeBytes(6 * 4096 + 77);
  test::WriteFile(path, file);
  InFile in(path.string());
  for (const GzipMatching matching : {GzipMatching::Strings, kRuns}) {
    const GzipOptions options = Small(4096, kGzipLevel, 3, matching);
    StringSink sink;
    GzipWriter writer(sink, options);
    writer.Write("header", 6);
    EXPECT_TRUE(writer.CopyFrom(in, 1000, 3 * 4096 + 5));
    EXPECT_TRUE(writer.CopyFrom(in, 0, 0));
    EXPECT_TRUE(writer.CopyFrom(in, 0, file.size()));
    writer.Finish();
    const std::string expected = "header" + file.substr(1000, 3 * 4096 + 5) + file;
    EXPECT_EQ(Gunzip(sink.bytes), expected);
    EXPECT_EQ(Compress(expected, options, 4099), sink.bytes);
  }
  // A range past the end is the file's error, and the writer then refuses to go on.
  StringSink sink;
  GzipWriter writer(sink, Small(4096));
  EXPECT_THROW(writer.CopyFrom(in, 4096, file.size()), FileError);
  EXPECT_THROW(writer.Write("x", 1), std::logic_error);
}

TEST(GzipWriter, GzipToolAcceptsTheStream) {
  if (std::system("gzip --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gzip here";
  test::TempDir dir;
  const fs::path file = dir.path() / "series.nii.gz";
  test::WriteFile(file, Compress(MriLikeBytes(5 * kB + 77), {}, 65536));
  const std::string command = "gzip -t '" + file.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// A sink that fails anywhere (header, a block, the trailer) stops the run with its own error,
// no thread of the writer is left, and the writer refuses to go on.
TEST(GzipWriter, FailingSinkRaisesAndStopsEveryThread) {
  const std::string input = MriLikeBytes(50 * 4096);
  const GzipOptions options = Small(4096, kGzipLevel, 4);
  const std::size_t full = Compress(input, options, 1000).size();

  for (const std::size_t limit : {std::size_t{0}, std::size_t{10}, full / 2, full - 1}) {
    SCOPED_TRACE("sink takes " + std::to_string(limit) + " of " + std::to_string(full));
    const unsigned before = ThreadCount();
    FailingSink sink(limit);
    GzipWriter writer(sink, options);
    EXPECT_EQ(ThreadCount(), before + 4u);
#ifdef __linux__
    // The signals that take back the outputs reach the thread that registers them.
    EXPECT_EQ(test::OtherThreadsTakingTerminationSignals(), 0);
#endif
    EXPECT_THROW(
        {
          for (std::size_t at = 0; at < input.size(); at += 1000)
            writer.Write(input.data() + at, std::min<std::size_t>(1000, input.size() - at));
          writer.Finish();
        },
        SinkFull);
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_THROW(writer.Write("x", 1), std::logic_error);
    EXPECT_THROW(writer.Finish(), std::logic_error);
  }
}

TEST(GzipWriter, AbandonedWriterWritesNothingMoreAndJoinsItsThreads) {
  const unsigned before = ThreadCount();
  StringSink sink;
  {
    GzipWriter writer(sink, Small(4096));
    const std::string input = MriLikeBytes(30 * 4096);
    writer.Write(input.data(), input.size());
  }
  EXPECT_EQ(ThreadCount(), before);
  // Whatever was written is a cut-off stream, never one that looks complete.
  if (!sink.bytes.empty()) {
    z_stream zs{};
    ASSERT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
    std::string out(40 * 4096, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(sink.bytes.data());
    zs.avail_in = static_cast<uInt>(sink.bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_NE(inflate(&zs, Z_FINISH), Z_STREAM_END);
    inflateEnd(&zs);
  }
}

// The writers of a scope share its threads: started by the first writer that needs them, the
// same ones for every later writer (whatever its matching), never taking the terminating
// signals, kept through a writer that fails and through an inner scope, joined at its end. The
// streams are byte for byte those of writers with their own threads.
TEST(GzipWriter, ScopeSharesOneSetOfThreadsAcrossItsWriters) {
  const unsigned before = ThreadCount();
  const std::string input = MriLikeBytes(30 * 4096, 7);
  const GzipOptions strings = Small(4096, kGzipLevel, 0);
  const GzipOptions runs = Small(4096, kGzipLevel, 0, kRuns);
  const std::string alone[] = {Compress(input, strings, 5000), Compress(input, runs, 5000)};
  {
    const GzipThreadScope scope;
    EXPECT_EQ(ThreadCount(), before) << "started before a writer needs them";
    ASSERT_EQ(Compress(input, strings, 5000), alone[0]);
    const unsigned shared = ThreadCount();
    EXPECT_GT(shared, before);
#ifdef __linux__
    EXPECT_EQ(test::OtherThreadsTakingTerminationSignals(), 0);
#endif
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(Compress(input, round % 2 ? strings : runs, 3000), alone[round % 2 ? 0 : 1]);
      EXPECT_EQ(ThreadCount(), shared);
    }
    {
      FailingSink sink(2000);
      GzipWriter writer(sink, strings);
      EXPECT_THROW(
          {
            writer.Write(input.data(), input.size());
            writer.Finish();
          },
          SinkFull);
    }
    {
      const GzipThreadScope inner;
      EXPECT_EQ(Compress(input, strings, 4096), alone[0]);
      EXPECT_EQ(ThreadCount(), shared);
    }
    EXPECT_EQ(Compress(input, runs, 1 << 20), alone[1]);
    EXPECT_EQ(ThreadCount(), shared);
  }
  EXPECT_EQ(ThreadCount(), before);
}

// Files of every size one after another in a scope (a run's files) come out as each alone:
// the few-block ones go to the shared threads, a one-block one stays on the calling thread;
// also when each file's writer follows the one before, closed but not yet finished.
TEST(GzipWriter, ARunOfFilesOfMixedSizesGivesEachFilesOwnBytes) {
  const std::size_t sizes[] = {1,          kB - 1,      kB, kB + 1, 2 * kB, 4 * kB,
                               4 * kB + 7, 11 * kB + 5, 3,  kB / 2, 30 * kB};
  std::vector<std::string> inputs, alone;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    inputs.push_back(MriLikeBytes(sizes[i], static_cast<unsigned>(i)));
    const GzipOptions o{.matching = i % 2 ? kRuns : GzipMatching::Strings, .input_bytes = sizes[i]};
    alone.push_back(Compress(inputs.back(), o, 7919));
  }
  const unsigned before = ThreadCount();
  {
    const GzipThreadScope scope;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      SCOPED_TRACE(sizes[i]);
      const GzipOptions o{.matching = i % 2 ? kRuns : GzipMatching::Strings,
                          .input_bytes = sizes[i]};
      EXPECT_EQ(Compress(inputs[i], o, i % 3 ? 7919 : sizes[i]), alone[i]);
      // One-block files before the first larger one start no thread.
      if (i == 1) {
        EXPECT_EQ(ThreadCount(), before);
      }
    }
    EXPECT_GT(ThreadCount(), before);

    // Pipelined: each writer closed, the next one following it, and finished only once the
    // next one's input is all written; the follower writes the closed one's blocks meanwhile.
    std::vector<StringSink> sinks(std::size(sizes));
    std::unique_ptr<GzipWriter> closed;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const GzipOptions o{.matching = i % 2 ? kRuns : GzipMatching::Strings,
                          .input_bytes = sizes[i]};
      auto next = std::make_unique<GzipWriter>(sinks[i], o, closed.get());
      for (std::size_t at = 0; at < sizes[i]; at += 7919)
        next->Write(inputs[i].data() + at, std::min<std::size_t>(7919, sizes[i] - at));
      next->Close();
      EXPECT_THROW(next->Write("x", 1), std::logic_error);
      if (closed) closed->Finish();
      closed = std::move(next);
    }
    closed->Finish();
    for (std::size_t i = 0; i < std::size(sizes); ++i)
      EXPECT_EQ(sinks[i].bytes, alone[i]) << "file " << i << " of " << sizes[i] << " bytes";

    // The closed writer's sink fails while its follower takes its input: both throw that
    // error, the closed one at its Finish, and the scope's threads serve the next writer.
    const std::string big = MriLikeBytes(30 * kB, 3);
    const GzipOptions o{.input_bytes = big.size()};
    FailingSink failing(big.size());
    GzipWriter first(failing, o);
    first.Write(big.data(), big.size());
    first.Close();
    failing.limit = failing.written;  // full from the next write on
    StringSink sink;
    EXPECT_THROW(
        {
          GzipWriter follower(sink, o, &first);
          follower.Write(big.data(), big.size());
        },
        SinkFull);
    EXPECT_THROW(first.Finish(), SinkFull);
    EXPECT_THROW(first.Finish(), SinkFull);
    EXPECT_EQ(Compress(big, o, 1 << 20),
              Compress(big, {.threads = 2, .input_bytes = big.size()}, 1 << 20));
  }
  EXPECT_EQ(ThreadCount(), before);
}

#if PALOMIR_LINUX_CALLS
// A process pinned to a few cores starts a thread for each of them, not one per core of the
// machine that would then compete for them.
TEST(GzipWriter, DefaultThreadsFollowTheCoresTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two), ++taken;
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const unsigned before = ThreadCount();
  StringSink sink;
  {
    GzipWriter writer(sink);
    EXPECT_EQ(ThreadCount(), before + static_cast<unsigned>(CPU_COUNT(&two)));
    writer.Finish();
  }
  sched_setaffinity(0, sizeof all, &all);
}
#else
// Without a way to ask which cores the process may use, one thread per core of the machine.
TEST(GzipWriter, DefaultThreadsFollowTheCoreCount) {
  const unsigned before = ThreadCount();
  StringSink sink;
  GzipWriter writer(sink);
  EXPECT_EQ(ThreadCount(),
            before + std::clamp(std::thread::hardware_concurrency(), 1u, kGzipMaxThreads));
  writer.Finish();
}
#endif

// The blocks held at once stay at the bound however long the input, with the default bound and
// with a tight one.
TEST(GzipWriter, BlocksInMemoryStayBoundedWhateverTheSize) {
  struct Bound {
    GzipOptions options;
    std::size_t limit;
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const Bound bounds[] = {
      {{.level = 1, .block_bytes = 4096, .threads = 2, .max_blocks = 4}, 4},
      {Small(4096, 1, 0),
       std::min(2 * std::size_t{std::min(cores, kGzipMaxThreads)} + 1, kGzipMaxBlocks)},
  };
  for (const Bound& b : bounds) {
    for (const std::size_t blocks : {std::size_t{3}, std::size_t{2000}}) {
      SCOPED_TRACE(std::to_string(blocks) + " blocks, limit " + std::to_string(b.limit));
      const std::string input = MriLikeBytes(blocks * 4096, 7);
      StringSink sink;
      GzipWriter writer(sink, b.options);
      for (std::size_t at = 0; at < input.size(); at += 10000)
        writer.Write(input.data() + at, std::min<std::size_t>(10000, input.size() - at));
      writer.Finish();
      EXPECT_LE(writer.PeakBlocks(), b.limit);
      EXPECT_EQ(Gunzip(sink.bytes), input);
    }
  }
}

TEST(GzipWriter, RefusesImpossibleOptions) {
  StringSink sink;
  for (const GzipOptions& o :
       {GzipOptions{.level = 10}, GzipOptions{.level = -1}, GzipOptions{.block_bytes = 0},
        GzipOptions{.block_bytes = 64 * 1024 * 1024 + 1}})
    EXPECT_THROW(GzipWriter(sink, o), std::invalid_argument);
}

}  // namespace
}  // namespace palomir
