// The one-pass copy of transposed slice packages and the range copy of split volumes, against
// the slice-by-slice reads they replace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bruker/layout.h"
#include "common/fileio.h"
#include "common/outputs.h"
#include "common/range_copy.h"
#include "conversion/transposed_copy.h"
#include "conversion/volumes.h"
#include "support/fixture.h"
#include "support/threads.h"

namespace palomir {
// Names the parameter in test listings (otherwise shown as its bytes).
inline void PrintTo(RangeCopyWay way, std::ostream* os) {
  *os << (way == RangeCopyWay::KernelFirst ? "KernelFirst" : "ReadWriteOnly");
}
}  // namespace palomir

namespace palomir::test {
namespace {

// A stored layout of the given packages and word size, as the reading leaves it.
BrukerLayout& WithPackages(BrukerLayout& stored, int packages, int bytesPerVoxel) {
  stored.SlicePackages = static_cast<std::int16_t>(packages);
  stored.type = bytesPerVoxel == 1   ? WordType::UInt8
                : bytesPerVoxel == 2 ? WordType::Int16
                                     : WordType::Int32;
  return stored;
}

// An output in memory that records its writes, from any thread.
class MemoryWriter final : public PositionedWriter {
 public:
  void WriteAt(const void* data, std::uint64_t n, std::uint64_t offset) override {
    std::lock_guard lock(mutex_);
    if (bytes.size() < offset + n) bytes.resize(offset + n, '\0');
    std::memcpy(bytes.data() + offset, data, n);
    ++writes;
  }
  std::string bytes;
  int writes = 0;

 private:
  std::mutex mutex_;
};

struct TransposedCase {
  const char* name;
  int fullX, rows, slices, bytesPerVoxel, packages;
  int volumes;  // packages written (fewer when the source holds fewer volumes)
  std::int64_t blockBytes;
};

std::ostream& operator<<(std::ostream& os, const TransposedCase& c) {
  return os << c.name;
}

class TransposedCopy : public ::testing::TestWithParam<TransposedCase> {
 protected:
  TempDir dir;
};

// What today's volume-major copy writes: volume v, then slice s, one ReadTransposedSlice each.
std::vector<std::string> ReferenceVolumes(InFile& seq, const PackageLayout& layout,
                                          std::int64_t RowBytes, int rows, int slices,
                                          int volumes) {
  std::vector<std::string> out;
  std::string full(static_cast<std::size_t>(layout.FullSliceBytes), '\0');
  std::string slice(static_cast<std::size_t>(RowBytes * rows), '\0');
  for (int v = 1; v <= volumes; ++v) {
    out.emplace_back();
    for (int s = 1; s <= slices; ++s) {
      ReadTransposedSlice(seq, layout, v, s, RowBytes, rows, full.data(), slice.data());
      out.back() += slice;
    }
  }
  return out;
}

TEST_P(TransposedCopy, WritesTheBytesOfTheVolumeMajorCopyAndReportsItsPositions) {
  const TransposedCase& c = GetParam();
  BrukerLayout stored;
  stored.columns = static_cast<std::int16_t>(c.fullX);
  stored.rows = static_cast<std::int16_t>(c.rows);
  const PackageLayout layout = AdjustForPackages(
      WithPackages(stored, static_cast<std::int16_t>(c.packages), c.bytesPerVoxel));
  const std::int64_t RowBytes = std::int64_t{stored.columns} * c.bytesPerVoxel;
  const std::int64_t VolumeBytes = RowBytes * c.rows * c.slices;
  const std::string path = dir.str("2dseq");
  WriteFile(path, PatternBytes(static_cast<std::uint64_t>(layout.FullSliceBytes * c.slices)));
  InFile seq(path);
  const auto expected = ReferenceVolumes(seq, layout, RowBytes, c.rows, c.slices, c.volumes);

  // Inline and on three workers, into one 4D output, packages one after the other, and into
  // one output per package (split).
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    MemoryWriter whole;
    std::vector<MemoryWriter> split(static_cast<std::size_t>(c.volumes));
    std::vector<PackageTarget> wholeTargets, splitTargets;
    for (int v = 0; v < c.volumes; ++v) {
      wholeTargets.push_back({&whole, static_cast<std::uint64_t>(v * VolumeBytes)});
      splitTargets.push_back({&split[static_cast<std::size_t>(v)], 0});
    }
    for (const auto* targets : {&wholeTargets, &splitTargets}) {
      std::vector<int> positions;
      int takingSignals = 0;
      CopyTransposedPackages(
          seq, layout, RowBytes, c.rows, c.slices, *targets,
          [&](int p) {
            positions.push_back(p);
#ifdef __linux__
            // The workers are running: none of them takes the terminating signals.
            if (p == 1) takingSignals = OtherThreadsTakingTerminationSignals();
#endif
          },
          c.blockBytes, threads);
      EXPECT_EQ(takingSignals, 0);
      std::vector<int> volumeMajor;
      for (int v = 1; v <= c.volumes; ++v)
        for (int s = 1; s <= c.slices; ++s) volumeMajor.push_back((v - 1) * c.slices + s);
      EXPECT_EQ(positions, volumeMajor);
    }
    std::string all;
    for (int v = 0; v < c.volumes; ++v) {
      EXPECT_EQ(split[static_cast<std::size_t>(v)].bytes, expected[static_cast<std::size_t>(v)])
          << "package " << v + 1;
      all += expected[static_cast<std::size_t>(v)];
    }
    EXPECT_EQ(whole.bytes, all);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TransposedCopy,
    ::testing::Values(
        // name, full row voxels, rows, slices, bytes per voxel, packages, volumes, block bytes
        TransposedCase{"OnePackage", 6, 3, 4, 2, 1, 1, kTransposedBlockBytes},
        TransposedCase{"TwoPackagesOneBlock", 8, 3, 5, 2, 2, 2, kTransposedBlockBytes},
        TransposedCase{"FourPackagesSliceBlocks", 16, 4, 7, 2, 4, 4, 1},
        // 3 slices a block over 7 slices: a short last block.
        TransposedCase{"FourPackagesShortLastBlock", 16, 4, 7, 2, 4, 4, 16 * 4 * 2 * 3},
        // 11 voxels for 4 packages: the last 3 of every row belong to none.
        TransposedCase{"RowRemainder", 11, 5, 6, 1, 4, 4, 11 * 5 * 2},
        TransposedCase{"FewerVolumesThanPackages", 12, 2, 3, 4, 3, 2, 12 * 2 * 4},
        TransposedCase{"OddBlockSize", 10, 3, 9, 2, 2, 2, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransposedCopyRefusals, AShortSourceBeforeAnyWriteAndPackagesThatDoNotFit) {
  TempDir dir;
  BrukerLayout stored;
  stored.columns = 8;
  stored.rows = 2;
  const PackageLayout layout =
      AdjustForPackages(WithPackages(stored, 2, 2));  // full slice 32 bytes
  const std::string path = dir.str("2dseq");
  WriteFile(path, PatternBytes(32 * 3 - 1));  // three slices expected, one byte missing
  InFile seq(path);
  MemoryWriter out;
  const PackageTarget targets[] = {{&out, 0}, {&out, 24}};
  int calls = 0;
  const auto count = [&](int) { ++calls; };
  try {
    CopyTransposedPackages(seq, layout, 8, 2, 3, targets, count);
    ADD_FAILURE() << "a short source was copied";
  } catch (const FileError& e) {
    EXPECT_EQ(e.path(), path);
  }
  EXPECT_EQ(out.writes, 0);
  EXPECT_EQ(calls, 0);
  // Three packages of 8 bytes do not fit a full row of 16.
  const PackageTarget three[] = {{&out, 0}, {&out, 0}, {&out, 0}};
  EXPECT_THROW(CopyTransposedPackages(seq, layout, 8, 2, 2, three, count), std::invalid_argument);
}

// An output that fails its failAt-th write, and holds every write past the first `free` until
// Open(): so the workers are still in their blocks when the copy is stopped.
class GatedWriter final : public PositionedWriter {
 public:
  GatedWriter(int free, int failAt) : free_(free), failAt_(failAt) {}
  void WriteAt(const void*, std::uint64_t, std::uint64_t) override {
    std::unique_lock lock(mutex_);
    if (++writes == failAt_) throw FileError("Cannot write", "gated.img", "No space left");
    opened_.wait(lock, [&] { return open_ || writes <= free_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  int writes = 0;

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  const int free_, failAt_;
};

struct StopCase {
  const char* name;
  int threads;
  bool fromProgress;  // onSlice throws at its first call; else the third write fails
};

std::ostream& operator<<(std::ostream& os, const StopCase& c) {
  return os << c.name;
}

class TransposedCopyStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(TransposedCopyStops, WithTheExceptionOnTheCallingThreadWhileTheWorkersAreInTheirBlocks) {
  const StopCase& c = GetParam();
  TempDir dir;
  BrukerLayout stored;
  stored.columns = 8;
  stored.rows = 2;
  const PackageLayout layout =
      AdjustForPackages(WithPackages(stored, 2, 2));  // full slice 32 bytes
  constexpr int kSlices = 64, kPackages = 2;
  const std::string path = dir.str("2dseq");
  WriteFile(path, PatternBytes(32 * kSlices));
  InFile seq(path);
  // Enough writes for one block to be complete whatever the order of the workers' writes.
  const int free = c.threads * (kPackages - 1) + 1;
  GatedWriter out(c.fromProgress ? free : kSlices * kPackages, c.fromProgress ? 0 : 3);
  const PackageTarget targets[] = {{&out, 0}, {&out, 8 * 2 * kSlices}};
  std::vector<int> positions;
  const auto onSlice = [&](int p) {
    positions.push_back(p);
    if (c.fromProgress) {
      out.Open();
      throw std::runtime_error("stopped");
    }
  };
  // One slice a block.
  const auto copy = [&] {
    CopyTransposedPackages(seq, layout, 8, 2, kSlices, targets, onSlice, 1, c.threads);
  };
  if (c.fromProgress) {
    EXPECT_THROW(copy(), std::runtime_error);
    EXPECT_EQ(positions, std::vector<int>{1});
  } else {
    try {
      copy();
      ADD_FAILURE() << "a failed write went unnoticed";
    } catch (const FileError& e) {
      EXPECT_EQ(e.path(), "gated.img");
    }
    for (std::size_t i = 0; i < positions.size(); ++i)
      EXPECT_EQ(positions[i], static_cast<int>(i) + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, TransposedCopyStops,
                         ::testing::Values(StopCase{"ProgressInline", 1, true},
                                           StopCase{"ProgressOnWorkers", 4, true},
                                           StopCase{"WriteInline", 1, false},
                                           StopCase{"WriteOnWorkers", 4, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TransposedCopyFiles, SafeOutputsGetThePackagesAtTheirOffsets) {
  TempDir dir;
  BrukerLayout stored;
  stored.columns = 6;
  stored.rows = 2;
  const PackageLayout layout =
      AdjustForPackages(WithPackages(stored, 3, 2));  // runs of 4 bytes, 3 packages
  const std::string path = dir.str("2dseq");
  WriteFile(path, PatternBytes(24 * 2));
  InFile seq(path);
  const auto expected = ReferenceVolumes(seq, layout, 4, 2, 2, 3);
  SafeOutFile image(dir.str("scan.img"));
  SafeOutWriter writer(image);
  const PackageTarget targets[] = {{&writer, 0}, {&writer, 16}, {&writer, 32}};
  CopyTransposedPackages(seq, layout, 4, 2, 2, targets, [](int) {});
  image.Commit();
  image.Keep();
  EXPECT_EQ(ReadFile(dir.path() / "scan.img"), expected[0] + expected[1] + expected[2]);
}

// ---------------------------------------------------------------------------------------------
// Range copies

#ifdef _WIN32
constexpr int kOpenFlags = O_BINARY;  // the bytes as they are: no line-end translation
#else
constexpr int kOpenFlags = O_CLOEXEC;
#endif

class Descriptor {
 public:
  Descriptor(const std::string& path, int flags)
      : fd(::open(path.c_str(), flags | kOpenFlags, 0600)) {
    if (fd < 0) throw std::runtime_error("cannot open " + path);
  }
  ~Descriptor() { ::close(fd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

class RangeCopy : public ::testing::TestWithParam<RangeCopyWay> {
 protected:
  TempDir dir;
};

TEST_P(RangeCopy, CopiesEachRangeToItsOffsetWithoutMovingTheDescriptors) {
  const std::string from = dir.str("2dseq"), to = dir.str("out.img");
  // Larger than the buffer of the read/write path, so it takes several rounds.
  const std::string source = PatternBytes((std::uint64_t{3} << 20) + 12345);
  WriteFile(from, source);
  Descriptor in(from, O_RDONLY), out(to, O_RDWR | O_CREAT | O_EXCL);
  // Volumes written out of order, as positions make possible: the second range first.
  const std::uint64_t half = source.size() / 2;
  const std::uint64_t rest = source.size() - half;
  const std::uint64_t kernel2 =
      CopyRange({in.fd, &from, half}, {out.fd, &to, half}, rest, GetParam());
  const std::uint64_t kernel1 = CopyRange({in.fd, &from, 0}, {out.fd, &to, 0}, half, GetParam());
  EXPECT_EQ(ReadFile(to), source);
  // Windows moves a handle's position even for a read or write at an offset.
  if (kPosixFileKinds) {
    EXPECT_EQ(::lseek(in.fd, 0, SEEK_CUR), 0);
    EXPECT_EQ(::lseek(out.fd, 0, SEEK_CUR), 0);
  }
  if (GetParam() == RangeCopyWay::ReadWriteOnly) {
    EXPECT_EQ(kernel1 + kernel2, 0u);
  }
  // Nothing to copy is no error.
  EXPECT_EQ(CopyRange({in.fd, &from, 0}, {out.fd, &to, 0}, 0, GetParam()), 0u);
}

TEST_P(RangeCopy, ASourceThatEndsEarlyIsAFileErrorNamingIt) {
  const std::string from = dir.str("2dseq"), to = dir.str("out.img");
  WriteFile(from, PatternBytes(1000));
  Descriptor in(from, O_RDONLY), out(to, O_RDWR | O_CREAT | O_EXCL);
  try {
    CopyRange({in.fd, &from, 200}, {out.fd, &to, 0}, 801, GetParam());
    ADD_FAILURE() << "the copy went past the end of the source";
  } catch (const FileError& e) {
    EXPECT_EQ(e.path(), from);
  }
}

TEST_P(RangeCopy, AnUnwritableDestinationIsAFileErrorNamingIt) {
  const std::string from = dir.str("2dseq"), to = dir.str("out.img");
  WriteFile(from, PatternBytes(1000));
  WriteFile(to, "");
  Descriptor in(from, O_RDONLY), out(to, O_RDONLY);  // opened without write access
  try {
    CopyRange({in.fd, &from, 0}, {out.fd, &to, 0}, 1000, GetParam());
    ADD_FAILURE() << "a read-only destination took bytes";
  } catch (const FileError& e) {
    EXPECT_EQ(e.path(), to);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, RangeCopy,
                         ::testing::Values(RangeCopyWay::KernelFirst, RangeCopyWay::ReadWriteOnly),
                         [](const auto& info) {
                           return info.param == RangeCopyWay::KernelFirst ? "Kernel" : "ReadWrite";
                         });

}  // namespace
}  // namespace palomir::test
