// The Analyze header record, its file and the file-system helpers beside it.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "analyze/convert.h"
#include "common/fileio.h"
#include "common/paths.h"
#include "engine/engine_util.h"
#include "support/fixture.h"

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

// The table names only the nonzero bytes, so a stray nonzero byte at an unlisted offset fails as
// surely as a wrong listed one.
void ExpectBytes(const std::string& bytes, const Golden& golden) {
  // A fatal assertion leaves this helper alone, not the calling test; it keeps the loop from
  // indexing past a short string.
  ASSERT_EQ(bytes.size(), 348u);
  for (int i = 0; i < 348; ++i) {
    const auto it = golden.find(i);
    const unsigned char want = it == golden.end() ? 0 : it->second;
    // Plain char may be signed: without the cast, the 0xFF at offset 140 would compare as -1
    // against 255.
    EXPECT_EQ(static_cast<unsigned char>(bytes[i]), want) << "byte " << i;
  }
}

TEST(AnalyzeHdrBytes, DefaultsInEitherByteOrderMatchTheGoldenBytes) {
  TAnalyzeHdr hdr;
  InitAnalyzeHdr(hdr);
  const TAnalyzeHdr before = hdr;
  ExpectBytes(AnalyzeHdrBytes(hdr, false), kDefaultsLittle);
  ExpectBytes(AnalyzeHdrBytes(hdr, true), kDefaultsBig);
  // Only the bytes are reversed, so the next file's header (split volumes) is the same.
  EXPECT_EQ(HeaderBytes(hdr), HeaderBytes(before));
  // Had the first big-endian call swapped hdr in place, this one would swap it back and yield the
  // little-endian bytes.
  ExpectBytes(AnalyzeHdrBytes(hdr, true), kDefaultsBig);
}

TEST(InitAnalyzeHdr, DefaultsHoldTheStoredBitPatternNotAComputedOneOver255) {
  TAnalyzeHdr hdr;
  InitAnalyzeHdr(hdr);
  // The bits are compared because a float comparison is too coarse here: 1.0f / 255 is 0x3B808081,
  // two units in the last place below the stored value, and EXPECT_FLOAT_EQ accepts four.
  std::uint32_t bits;
  std::memcpy(&bits, &hdr.funused1, 4);
  EXPECT_EQ(bits, 0x3B808083u);
  // These are the 2-byte numbers at offsets 253, 255 and 257 of the golden tables: 0x2E, 0x40 and
  // 0x25.
  EXPECT_EQ(GetOriginator(hdr, 0), 46);
  EXPECT_EQ(GetOriginator(hdr, 1), 64);
  EXPECT_EQ(GetOriginator(hdr, 2), 37);
}

// Every multi-byte number of the record: offset and size.
std::vector<std::pair<int, int>> NumberFields() {
  std::vector<std::pair<int, int>> f = {{0, 4}, {32, 4}, {36, 2}};
  for (int i = 0; i < 8; ++i) f.push_back({40 + 2 * i, 2});         // dim
  for (int off : {68, 70, 72, 74}) f.push_back({off, 2});           // unused1..dim_un0
  for (int i = 0; i < 8; ++i) f.push_back({76 + 4 * i, 4});         // pixdim
  // The bound is inclusive: ten 4-byte numbers, the last filling bytes 144 to 147.
  for (int off = 108; off <= 144; off += 4) f.push_back({off, 4});  // vox_offset..glmin
  // These start at an odd offset, so they are not aligned as 2-byte numbers usually are.
  for (int i = 0; i < 5; ++i) f.push_back({253 + 2 * i, 2});        // originator
  for (int off = 316; off <= 344; off += 4) f.push_back({off, 4});  // views..smin
  return f;
}

TEST(SwapAnalyzeHdr, ReversesEveryNumberFieldLeavesTextAndRestoresWhenAppliedTwice) {
  TAnalyzeHdr hdr;
  const std::string pattern = PatternBytes(348);
  std::memcpy(&hdr, pattern.data(), 348);
  SwapAnalyzeHdr(hdr);
  // Starting from the pattern means that a byte outside NumberFields() is expected to stay as it
  // was. A number field missing from that list would therefore fail here once swapped.
  std::string want = pattern;
  for (auto [off, size] : NumberFields())
    for (int i = 0; i < size; ++i) want[off + i] = pattern[off + size - 1 - i];
  const std::string once = HeaderBytes(hdr);
  for (int i = 0; i < 348; ++i) EXPECT_EQ(once[i], want[i]) << "byte " << i;
  SwapAnalyzeHdr(hdr);
  EXPECT_EQ(HeaderBytes(hdr), pattern);
}

// Only what follows the last dot of the final path part is replaced, so the dot in my.dir does not
// count. A name whose only dot comes first has no extension: .img gains .hdr instead of losing its
// name.
TEST(HeaderNameFor, KeepsFolderAndStemOfTheImage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"out/scan.img", "out/scan.hdr"},       {"out/scan.t1.img", "out/scan.t1.hdr"},
      {"my.dir/scan.img", "my.dir/scan.hdr"}, {"out/.img", "out/.img.hdr"},
      {"out/scan", "out/scan.hdr"},
  };
  for (const auto& [image, header] : cases) EXPECT_EQ(HeaderNameFor("/" + image), "/" + header);
}

// Each planned image carries its header beside it, in the data's byte order: one pair, or one
// numbered pair per volume whose headers each describe one volume.
TEST(PlanAnalyzeFiles, EachImageHasItsHeaderInTheDataByteOrder) {
  for (const bool big : {false, true})
    for (const bool split : {false, true}) {
      SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") + (split ? ", split" : ""));
      BrukerLayout layout;
      layout.columns = 4;
      layout.rows = 3;
      layout.slices = 2;
      layout.volumes = 3;
      layout.type = WordType::Int16;
      layout.BigEndianData = big;
      layout.voxelX = 0.5f;
      layout.voxelY = 0.25f;
      const DataScale scale{2.5f, -1.0f};
      const OutputPlan plan =
          PlanAnalyzeFiles(layout, scale, split, false, "/out/my.scan", AnalyzeFileName);
      ASSERT_EQ(plan.fileCount, split ? 3u : 1u);
      // One expected header serves all the files: in a split run the three volumes share their
      // shape, voxel size and scale, so their headers are identical.
      const std::string header = AnalyzeHdrBytes(AnalyzeHdrFor(layout, scale, false, split), big);
      for (std::size_t i = 0; i < plan.fileCount; ++i) {
        const PlannedFile file = plan.fileAt(i);
        // Volume numbers start at 1 and follow the whole output name: .scan is not taken for an
        // extension, so the first split image is my.scan1.img.
        const std::string stem = "/out/my.scan" + (split ? std::to_string(i + 1) : "");
        EXPECT_EQ(file.name, stem + ".img");
        ASSERT_EQ(file.companions.size(), 1u);
        EXPECT_EQ(file.companions[0].name, stem + ".hdr");
        EXPECT_EQ(file.companions[0].bytes, header);
        // Only the first header asks for its room again, with the header's own message.
        EXPECT_EQ(file.companions[0].noSpaceMessages.empty(), i > 0);
      }
      TAnalyzeHdr read;
      std::memcpy(&read, header.data(), sizeof read);
      // The fields can be read only in host order, so the copy is swapped just when the data's
      // order differs from the host's.
      if (big != (std::endian::native == std::endian::big)) SwapAnalyzeHdr(read);
      // Split files describe a 3D volume with dim[4] = 1; the single file is 4D and holds all 3
      // volumes.
      EXPECT_EQ(read.dim[0], split ? 3 : 4);
      EXPECT_EQ(read.dim[4], split ? 1 : 3);
      EXPECT_EQ(read.datatype, 4);
      EXPECT_EQ(read.bitpix, 16);
      // The X and Y voxel sizes differ (0.5 and 0.25), so exchanged axes would show up here.
      EXPECT_FLOAT_EQ(read.pixdim[2], 0.25f);
      EXPECT_FLOAT_EQ(read.funused1, 2.5f);
      EXPECT_FLOAT_EQ(read.funused2, -1.0f);
    }
}

// An empty folder adds no separator, since that would turn a relative name into one at the root; a
// folder that already ends in one gets no second.
TEST(JoinPath, PutsOneSeparatorBetweenFolderAndName) {
  const std::string sep(1, PathSeparator());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/study/5", "/study/5" + sep + "acqp"},
      {"/study/5" + sep, "/study/5" + sep + "acqp"},
      {"", "acqp"},
      {sep, sep + "acqp"},
  };
  for (const auto& [folder, want] : cases) EXPECT_EQ(JoinPath(folder, "acqp"), want) << folder;
}

// A dot in first place starts no extension, so .hdr and . stay whole, while ..x is cut at its
// second dot and leaves a single one. A trailing dot counts as an empty extension and goes.
TEST(StripExt, DropsOnlyTheLastExtensionOfABareName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.b.c", "a.b"}, {".hdr", ".hdr"}, {"noext", "noext"}, {"name.", "name"},
      {".", "."},       {"..x", "."},     {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(StripExt(name), want) << "'" << name << "'";
}

// A result of 0 does not tell a missing file from an empty one or a folder; a caller that needs
// the difference must test for it separately.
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
