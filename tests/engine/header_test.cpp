// The Analyze header record, its file and the file-system helpers beside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "analyze/convert.h"
#include "common/paths.h"
#include "engine/engine_util.h"
#include "support/fixture.h"
#include "support/free_space.h"

namespace palomir::test {
namespace {

using Golden = std::map<int, unsigned char>;  // offset -> byte; every other byte is 0

// The defaults, saved in host (little-endian) order.
const Golden kDefaultsLittle = {
    {0, 0x5C},   {1, 0x01},   {38, 0x72},  {40, 0x04},  {42, 0x5B},  {44, 0x6D},
    {46, 0x5B},  {48, 0x01},  {70, 0x02},  {72, 0x08},  {79, 0x40},  {83, 0x40},
    {87, 0x40},  {91, 0x40},  {112, 0x83}, {113, 0x80}, {114, 0x80}, {115, 0x3B},
    {140, 0xFF}, {253, 0x2E}, {255, 0x40}, {257, 0x25},
};

// The same defaults byte-reversed for big-endian data.
const Golden kDefaultsBig = {
    {2, 0x01},   {3, 0x5C},   {38, 0x72},  {41, 0x04},  {43, 0x5B},  {45, 0x6D},
    {47, 0x5B},  {49, 0x01},  {71, 0x02},  {73, 0x08},  {76, 0x40},  {80, 0x40},
    {84, 0x40},  {88, 0x40},  {112, 0x3B}, {113, 0x80}, {114, 0x80}, {115, 0x83},
    {143, 0xFF}, {254, 0x2E}, {256, 0x40}, {258, 0x25},
};

// Checks all 348 positions, not just those in the map, so a stray nonzero byte fails too. The size
// check is an ASSERT because the loop indexes up to 347; it leaves only this helper, and the
// calling test goes on.
void ExpectBytes(const std::string& bytes, const Golden& golden) {
  ASSERT_EQ(bytes.size(), 348u);
  for (int i = 0; i < 348; ++i) {
    const auto it = golden.find(i);
    const unsigned char want = it == golden.end() ? 0 : it->second;
    // Where char is signed, the 0xFF at offset 140 would read as -1 without the cast and not equal
    // 255.
    EXPECT_EQ(static_cast<unsigned char>(bytes[i]), want) << "byte " << i;
  }
}

class HeaderFileTest : public ::testing::Test {
 protected:
  // AnalyzeHdr is no member of this fixture, so what one test does to it would reach the next;
  // each test starts from the defaults again.
  void SetUp() override { InitAnalyzeHdr(AnalyzeHdr); }
  TempDir tmp;
  RecordingServices ws;
};

TEST_F(HeaderFileTest, DefaultsSavedInEitherByteOrderMatchTheGoldenBytes) {
  const TAnalyzeHdr before = AnalyzeHdr;
  ASSERT_TRUE(SaveAnalyzeHdr(ws, tmp.str("le.img"), false));
  ASSERT_TRUE(SaveAnalyzeHdr(ws, tmp.str("be.img"), true));
  ExpectBytes(ReadFile(tmp.path() / "le.hdr"), kDefaultsLittle);
  ExpectBytes(ReadFile(tmp.path() / "be.hdr"), kDefaultsBig);
  // Only the saved copy is reversed, so a second big-endian save (split volumes) is identical.
  EXPECT_EQ(HeaderBytes(AnalyzeHdr), HeaderBytes(before));
  ASSERT_TRUE(SaveAnalyzeHdr(ws, tmp.str("be2.img"), true));
  EXPECT_EQ(ReadFile(tmp.path() / "be2.hdr"), ReadFile(tmp.path() / "be.hdr"));
  EXPECT_TRUE(ws.messages.empty());
}

TEST_F(HeaderFileTest, DefaultsHoldTheStoredBitPatternNotAComputedOneOver255) {
  std::uint32_t bits;
  // The bits are compared as an integer because 1/255 rounded to a float is 0x3B808081, two steps
  // below the stored value, a gap that an approximate comparison would hide.
  std::memcpy(&bits, &AnalyzeHdr.funused1, 4);
  EXPECT_EQ(bits, 0x3B808083u);
  // 46, 64 and 37 are the 0x2E, 0x40 and 0x25 of the golden maps, the low bytes of the 2-byte
  // numbers at offsets 253, 255 and 257.
  EXPECT_EQ(GetOriginator(AnalyzeHdr, 0), 46);
  EXPECT_EQ(GetOriginator(AnalyzeHdr, 1), 64);
  EXPECT_EQ(GetOriginator(AnalyzeHdr, 2), 37);
}

// Every multi-byte number of the record: offset and size.
std::vector<std::pair<int, int>> NumberFields() {
  // Offsets are spelled out by hand, independent of TAnalyzeHdr. A byte that no entry covers
  // counts as text and is expected to stay in place.
  std::vector<std::pair<int, int>> f = {{0, 4}, {32, 4}, {36, 2}};
  for (int i = 0; i < 8; ++i) f.push_back({40 + 2 * i, 2});         // dim
  for (int off : {68, 70, 72, 74}) f.push_back({off, 2});           // unused1..dim_un0
  for (int i = 0; i < 8; ++i) f.push_back({76 + 4 * i, 4});         // pixdim
  for (int off = 108; off <= 144; off += 4) f.push_back({off, 4});  // vox_offset..glmin
  for (int i = 0; i < 5; ++i) f.push_back({253 + 2 * i, 2});        // originator
  for (int off = 316; off <= 344; off += 4) f.push_back({off, 4});  // views..smin
  return f;
}

TEST(SwapAnalyzeHdr, ReversesEveryNumberFieldLeavesTextAndRestoresWhenAppliedTwice) {
  TAnalyzeHdr hdr;
  const std::string pattern = PatternBytes(348);
  std::memcpy(&hdr, pattern.data(), 348);
  SwapAnalyzeHdr(hdr);
  std::string want = pattern;
  // Reads from `pattern` because `want` is being overwritten: for {36, 2}, want[36] gets
  // pattern[37] and want[37] gets pattern[36].
  for (auto [off, size] : NumberFields())
    for (int i = 0; i < size; ++i) want[off + i] = pattern[off + size - 1 - i];
  const std::string once = HeaderBytes(hdr);
  for (int i = 0; i < 348; ++i) EXPECT_EQ(once[i], want[i]) << "byte " << i;
  SwapAnalyzeHdr(hdr);
  EXPECT_EQ(HeaderBytes(hdr), pattern);
}

// A leading dot starts no extension, so out/.img gains .hdr instead of becoming out/.hdr. Each
// case is checked on the name function and on the file that a save creates.
TEST_F(HeaderFileTest, HeaderNameKeepsFolderAndStemOfTheImage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"out/scan.img", "out/scan.hdr"},       {"out/scan.t1.img", "out/scan.t1.hdr"},
      {"my.dir/scan.img", "my.dir/scan.hdr"}, {"out/.img", "out/.img.hdr"},
      {"out/scan", "out/scan.hdr"},
  };
  fs::create_directories(tmp.path() / "out");
  fs::create_directories(tmp.path() / "my.dir");
  for (const auto& [image, header] : cases) {
    EXPECT_EQ(HeaderNameFor("/" + image), "/" + header);
    fs::remove(tmp.path() / header);  // out/scan gives the header of out/scan.img again
    ASSERT_TRUE(SaveAnalyzeHdr(ws, tmp.str(image), false)) << image;
    EXPECT_EQ(FileSizeBytes(tmp.str(header)), 348) << image;
  }
  // Four images were saved into this folder, but out/scan.img and out/scan share a header, which
  // leaves three names.
  EXPECT_EQ(FolderNames(tmp.path() / "out"),
            (std::vector<std::string>{".img.hdr", "scan.hdr", "scan.t1.hdr"}));
  EXPECT_EQ(FolderNames(tmp.path() / "my.dir"), (std::vector<std::string>{"scan.hdr"}));
}

TEST_F(HeaderFileTest, AnExistingHeaderIsNeverReplaced) {
  WriteFile(tmp.path() / "scan.hdr", std::string(1000, 'x'));
  EXPECT_THROW(SaveAnalyzeHdr(ws, tmp.str("scan.img"), false), NameTakenError);
  EXPECT_EQ(ReadFile(tmp.path() / "scan.hdr"), std::string(1000, 'x'));
  EXPECT_EQ(FolderNames(tmp.path()), std::vector<std::string>{"scan.hdr"});
}

TEST_F(HeaderFileTest, TooLittleFreeSpaceShowsTheMessageAndCreatesNothing) {
  // 347 is one byte less than the header needs; a negative answer is refused in the same way, with
  // a message and a false result instead of an exception.
  for (const std::int64_t answer : {std::int64_t{347}, std::int64_t{-1}}) {
    ScopedFreeBytes disk({answer});
    RecordingServices w;
    EXPECT_FALSE(SaveAnalyzeHdr(w, tmp.str("scan.img"), false));
    EXPECT_EQ(w.messages, std::vector<std::string>{
                              "There is not enough free space on the destination disk to save "
                              "the header. " +
                              tmp.str("scan.hdr")});
    EXPECT_TRUE(FolderNames(tmp.path()).empty());
  }
  // Exactly 348 free bytes are enough: the limit is inclusive.
  ScopedFreeBytes disk({348});
  EXPECT_TRUE(SaveAnalyzeHdr(ws, tmp.str("scan.img"), true));
  ExpectBytes(ReadFile(tmp.path() / "scan.hdr"), kDefaultsBig);
  EXPECT_TRUE(ws.messages.empty());
}

// A dot starts an extension only when something stands before it: ..x is cut at its second dot and
// leaves one dot, while .hdr and a lone dot come back unchanged. A trailing dot is an empty
// extension and goes.
TEST(StripExt, DropsOnlyTheLastExtensionOfABareName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.b.c", "a.b"}, {".hdr", ".hdr"}, {"noext", "noext"}, {"name.", "name"},
      {".", "."},       {"..x", "."},     {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(StripExt(name), want) << "'" << name << "'";
}

// A result of 0 does not tell a missing file, a folder and an empty file apart, so it cannot serve
// as a test for existence.
TEST(FileSizeBytes, IsTheSizeOfAnExistingFileAndZeroOtherwise) {
  TempDir tmp;
  WriteFile(tmp.path() / "empty", "");
  WriteFile(tmp.path() / "thousand", std::string(1000, 'a'));
  fs::create_directories(tmp.path() / "folder");
  EXPECT_EQ(FileSizeBytes(tmp.str("missing")), 0);
  EXPECT_EQ(FileSizeBytes(tmp.str("folder")), 0);
  EXPECT_EQ(FileSizeBytes(tmp.str("empty")), 0);
  EXPECT_EQ(FileSizeBytes(tmp.str("thousand")), 1000);
}

}  // namespace
}  // namespace palomir::test
