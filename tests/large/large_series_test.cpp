// A 2dseq just over 2 GiB (and one just over 4 GiB) whose volume count comes from its size: the
// byte counts, the size test and the copy must all be 64-bit. The source is sparse; only a few
// bytes are set.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "analyze/convert.h"
#include "conversion/travic.h"
#include "support/fixture.h"

namespace palomir::test {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

void Poke(const fs::path& path, std::uint64_t offset, char value) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(value);
  ASSERT_TRUE(f.good()) << offset;
}

char Peek(const fs::path& path, std::uint64_t offset) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  EXPECT_TRUE(f.good()) << offset;
  return c;
}

// Converts a sparse 2dseq of `gib` GiB and one volume, with a few bytes set around the
// boundaries where 31- and 32-bit sizes and offsets wrap.
void ConvertsASourceOf(std::uint64_t gib) {
  TempDir dir;
  // 256 x 256 16-bit voxels, 2 slices: 256 KiB a volume; the parameters say one volume, the
  // file holds gib * 4096 + 1 (8193 for 2 GiB and one volume).
  SeriesShape shape;
  shape.x = 256;
  shape.y = 256;
  shape.slices = 2;
  shape.volumes = 1;
  shape.seqBytes = 0;
  const Series s = MakeSeries(dir.path() / "series", shape);
  const std::uint64_t volumeBytes = std::uint64_t{256} * 256 * 2 * 2;
  const std::uint64_t size = gib * kGiB + volumeBytes;
  const auto volumes = static_cast<std::int16_t>(size / volumeBytes);

  const fs::space_info space = fs::space(dir.path());
  if (space.available < size + kGiB)
    GTEST_SKIP() << "needs " << (size + kGiB) << " free bytes in " << dir.path();

  WriteSeries(s);
  const fs::path seq = s.recoFolder / "2dseq";
  fs::resize_file(seq, size);
  std::vector<std::pair<std::uint64_t, char>> marks = {
      {0, 'a'},        {volumeBytes + 3, 'b'}, {2 * kGiB - 1, 'c'},
      {2 * kGiB, 'd'}, {2 * kGiB + 1, 'e'},    {gib * kGiB + volumeBytes / 2 + 7, 'f'},
      {size - 1, 'g'},
  };
  if (gib > 2) marks.insert(marks.end(), {{gib * kGiB - 1, 'h'}, {gib * kGiB, 'i'}});
  for (const auto& [offset, value] : marks) Poke(seq, offset, value);

  fs::create_directories(dir.path() / "out");
  const fs::path img = dir.path() / "out" / "big.img";
  RecordingServices ws;
  ASSERT_TRUE(Travic(ws, seq.string(), ChooseOutput(img.string()), ConvertOptions{false, false}));
  EXPECT_TRUE(ws.messages.empty());

  const TAnalyzeHdr hdr = ReadHeaderFile(dir.path() / "out" / "big.hdr");
  EXPECT_EQ(hdr.dim[0], 4);
  EXPECT_EQ(hdr.dim[1], 256);
  EXPECT_EQ(hdr.dim[2], 256);
  EXPECT_EQ(hdr.dim[3], 2);
  EXPECT_EQ(hdr.dim[4], volumes);
  EXPECT_EQ(ws.progressMax, 2 * volumes);

  ASSERT_EQ(fs::file_size(img), size);
  for (const auto& [offset, value] : marks) EXPECT_EQ(Peek(img, offset), value) << offset;
  for (const std::uint64_t offset : {std::uint64_t{1}, 2 * kGiB - 2, 2 * kGiB + 2, size - 2})
    EXPECT_EQ(Peek(img, offset), 0) << offset;
}

TEST(LargeSeries, ASourcePastTwoGibibytesIsCopiedWhole) {
  ConvertsASourceOf(2);
}

// Past 4 GiB a 32-bit size_t or long wraps to a small number: on a 32-bit build every size and
// offset on the way must still be 64-bit.
TEST(LargeSeries, ASourcePastFourGibibytesIsCopiedWhole) {
  ConvertsASourceOf(4);
}

}  // namespace
}  // namespace palomir::test
