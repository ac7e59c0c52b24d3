// Whole runs that split a 4D series into numbered 3D pairs, and that cut the rows of a
// transposed multi-package reconstruction into one volume per package.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "conversion/batch.h"
#include "volumes_util.h"

namespace palomir::test {
namespace {

// ---------------------------------------------------------------------------------------------
// Splitting

class Split : public SeriesTest {};

// Asking for a split decides the naming, not the volume count: one volume gives scan1, never plain
// scan. Its header is three-dimensional and its image holds every source byte.
TEST_F(Split, ASingleVolumeIsStillNumbered) {
  const Series s = Make();
  ASSERT_TRUE(Convert(s, true));
  EXPECT_EQ(OutNames(), (std::vector<std::string>{"scan1.hdr", "scan1.img"}));
  const TAnalyzeHdr hdr = ReadHeaderFile(Out("scan1.hdr"));
  EXPECT_EQ(hdr.dim[0], 3);
  EXPECT_EQ(hdr.dim[4], 1);
  EXPECT_EQ(ReadFile(Out("scan1.img")), s.seq);
}

// Twelve volumes bring in two-digit numbers, which are written without padding.
TEST_F(Split, TwelveVolumesGiveTwelveIdenticalHeadersAndTheirOwnSlices) {
  SeriesShape shape;
  shape.volumes = 12;
  const Series s = Make(shape);
  ASSERT_TRUE(Convert(s, true));
  EXPECT_TRUE(ws.messages.empty());

  std::vector<std::string> names;
  for (int v = 1; v <= 12; ++v) {
    names.push_back("scan" + std::to_string(v) + ".hdr");
    names.push_back("scan" + std::to_string(v) + ".img");
  }
  // Text order differs from volume order here: scan10 comes before scan2. The expected names are
  // sorted to match the folder listing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(OutNames(), names);

  // The fields are checked on the first header only; the loop below compares the bytes of the
  // other headers with it, which covers them as well.
  const std::string firstHeader = ReadFile(Out("scan1.hdr"));
  const TAnalyzeHdr hdr = ReadHeaderFile(Out("scan1.hdr"));
  EXPECT_EQ(hdr.dim[0], 3);
  EXPECT_EQ(hdr.dim[1], shape.x);
  EXPECT_EQ(hdr.dim[2], shape.y);
  EXPECT_EQ(hdr.dim[3], shape.slices);
  EXPECT_EQ(hdr.dim[4], 1);
  // 48 bytes, a product tied to the default SeriesShape, so it must change when those defaults do.
  // Volume v starts at (v - 1) * 48 in the source, which puts volume 3 at byte 96.
  const std::size_t volumeBytes = std::size_t{4} * 3 * 2 * 2;
  for (int v = 1; v <= 12; ++v) {
    const std::string stem = "scan" + std::to_string(v);
    EXPECT_EQ(ReadFile(Out(stem + ".hdr")), firstHeader) << stem;
    EXPECT_EQ(ReadFile(Out(stem + ".img")), s.seq.substr((v - 1) * volumeBytes, volumeBytes))
        << stem;
  }

  // The position climbs from 1 to 24, two steps for each of the twelve volumes, with no gap or
  // repeat, and then returns to 0.
  std::vector<int> progress;
  for (int i = 1; i <= 24; ++i) progress.push_back(i);
  progress.push_back(0);
  EXPECT_EQ(ws.positions, progress);
}

// The taken names belong to a later volume or to no volume at all. A check made volume by volume
// would already have written scan1 when it met scan2.img or scan3.hdr. The plain scan.img blocks a
// split run too, although the split itself would use only numbered names.
TEST_F(Split, EveryNumberedNameIsTestedBeforeAnythingIsWritten) {
  SeriesShape shape;
  shape.volumes = 3;
  const Series s = Make(shape);
  // Convert creates this folder as well, but the older file has to be there before Convert runs.
  fs::create_directories(dir.path() / "out");
  const struct {
    const char* taken;  // the one name already there
  } cases[] = {{"scan2.img"}, {"scan3.hdr"}, {"scan.img"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken);
    ws.messages.clear();
    WriteFile(Out(c.taken), "older file");
    EXPECT_FALSE(Convert(s, true));
    EXPECT_EQ(ws.messages,
              std::vector<std::string>{"An image file exists named " + OutStr(c.taken)});
    EXPECT_EQ(OutNames(), std::vector<std::string>{c.taken});
    EXPECT_EQ(ReadFile(Out(c.taken)), "older file");
    // Removed so that the next case finds only its own name taken.
    fs::remove(Out(c.taken));
  }
}

// ---------------------------------------------------------------------------------------------
// Transposed slice packages

// Reco transposition 1 and `packages` slice packages, named by acqp or by method.
Series TransposedSeries(const fs::path& root, SeriesShape shape, int packages, bool viaMethod,
                        int transposition = 1) {
  Series s = MakeSeries(root, shape);
  // Changes the first entry of the list and leaves the others as they are. Replaced throws if the
  // fixture's text no longer has this form, so the series cannot silently stay untransposed.
  s.reco = Replaced(s.reco, "RECO_transposition=( " + std::to_string(shape.slices) + " )\n0",
                    "RECO_transposition=( " + std::to_string(shape.slices) + " )\n" +
                        std::to_string(transposition));
  // Only one of the two files is given the package count. With viaMethod the acqp text keeps its
  // size of 1, so a result with several packages can come only from the method.
  if (viaMethod)
    s.method = ParamText()
                   .Array("PVM_FovCm", "2", "3 3")
                   .Key("PVM_NSPACKS", std::to_string(packages))
                   .str();
  else
    s.acqp = Replaced(s.acqp, "ACQ_ns_list_size=1", "ACQ_ns_list_size=" + std::to_string(packages));
  return s;
}

// Volume v as the packages' layout defines it: the v-th run of every row of every full slice.
std::string PackageBytes(const Series& s, const SeriesShape& shape, int packages, int v) {
  // The division comes before the multiplication by the voxel size, so a run is a whole number of
  // voxels and the remainder of a row belongs to no package. With x = 10 and 3 packages a run is 3
  // voxels: volume 2 takes voxels 3 to 5 of each row, and voxel 9 is left out.
  const std::size_t fullRow = std::size_t(shape.x) * shape.bytesPerVoxel;
  const std::size_t run = std::size_t(shape.x / packages) * shape.bytesPerVoxel;
  std::string out;
  for (int slice = 0; slice < shape.slices; ++slice)
    for (int r = 0; r < shape.y; ++r)
      out += s.seq.substr((slice * shape.y + r) * fullRow + (v - 1) * run, run);
  return out;
}

// The row length and package count of one run, where the count is stated, and whether the output
// is split. The other dimensions are set in the test.
struct PackageCase {
  const char* name;
  int x;
  int packages;
  bool viaMethod;
  bool split;
};

// Test listings show the case's name, not its bytes.
void PrintTo(const PackageCase& c, std::ostream* os) {
  *os << c.name;
}

// SeriesTest already derives from ::testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class Packages : public SeriesTest, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(Packages, EveryRowIsCutIntoOneVolumePerPackage) {
  const PackageCase& c = GetParam();
  SeriesShape shape;
  // Three rows and two slices differ on purpose from each other, so exchanged dimensions would
  // show in the header.
  shape.x = c.x;
  shape.y = 3;
  shape.slices = 2;
  const Series s = TransposedSeries(dir.path() / "series", shape, c.packages, c.viaMethod);
  ASSERT_TRUE(Convert(s, c.split));
  EXPECT_TRUE(ws.messages.empty());

  // Shared by both branches: a split pair is a 3D image with one volume, while the single file is
  // 4D with one volume per package. The width is a whole division, so 130 voxels in 3 packages
  // give 43.
  auto checkHeader = [&](const TAnalyzeHdr& hdr, int dim0, int dim4) {
    EXPECT_EQ(hdr.dim[0], dim0);
    EXPECT_EQ(hdr.dim[1], c.x / c.packages);
    EXPECT_EQ(hdr.dim[2], shape.y);
    EXPECT_EQ(hdr.dim[3], shape.slices);
    EXPECT_EQ(hdr.dim[4], dim4);
    // The voxel width stays that of the undivided row.
    EXPECT_FLOAT_EQ(hdr.pixdim[1], static_cast<float>(30.0 / c.x));
  };
  if (c.split) {
    std::vector<std::string> names;
    for (int v = 1; v <= c.packages; ++v) {
      const std::string stem = "scan" + std::to_string(v);
      names.push_back(stem + ".hdr");
      names.push_back(stem + ".img");
      checkHeader(ReadHeaderFile(Out(stem + ".hdr")), 3, 1);
      EXPECT_EQ(ReadFile(Out(stem + ".img")), PackageBytes(s, shape, c.packages, v)) << stem;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(OutNames(), names);
  } else {
    EXPECT_EQ(OutNames(), (std::vector<std::string>{"scan.hdr", "scan.img"}));
    checkHeader(ReadHeaderFile(Out("scan.hdr")), 4, c.packages);
    // In the single file the packages follow one another, each with all its slices, whereas the
    // source interleaves them row by row. The expected bytes are therefore a reordering, not a
    // copy of the source.
    std::string all;
    for (int v = 1; v <= c.packages; ++v) all += PackageBytes(s, shape, c.packages, v);
    EXPECT_EQ(ReadFile(Out("scan.img")), all);
  }
}

// Rows of 128 divide evenly into two runs of 64. 130 in 3 and 10 in 3 each leave one voxel per row
// to be dropped. 140 in 70 gives runs of 2 voxels and 70 pairs, or 140 files.
INSTANTIATE_TEST_SUITE_P(
    Rows, Packages,
    ::testing::Values(PackageCase{"RowOf128InTwoPackagesFromAcqp", 128, 2, false, false},
                      PackageCase{"PackageCountFromMethod", 128, 2, true, false},
                      PackageCase{"RemainderOfEveryRowIsDropped", 130, 3, false, false},
                      PackageCase{"SplitGivesOnePairPerPackage", 128, 2, false, true},
                      PackageCase{"SplitWithARemainder", 10, 3, true, true},
                      // More pairs than one pass keeps open at once: volume by volume.
                      PackageCase{"SplitIntoManyPackages", 140, 70, false, true}),
    [](const ::testing::TestParamInfo<PackageCase>& info) { return std::string(info.param.name); });

// Adds nothing to SeriesTest; it only gives these tests a suite name of their own.
class PlainCopy : public SeriesTest {};

// A transposition with one package, and several packages without transposition, are copied
// byte for byte. A transposed single-package image is described as stored: x and y swapped.
TEST_F(PlainCopy, OnePackageOrNoTranspositionCopiesTheSourceUnchanged) {
  // Each case lacks one condition for cutting rows: several packages or a transposition. In the
  // third the two files disagree, and the method's count of one wins over the 7 in acqp.
  const struct {
    const char* name;
    int packages;
    bool viaMethod;
    int transposition;
    bool swapped;
  } cases[] = {
      {"transposed, one package", 1, false, 1, true},
      {"two packages, not transposed", 2, false, 0, false},
      {"multi-echo: acqp says 7, method one package", 7, false, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output of the previous case would make this one refuse to write; Convert creates the
    // folder again.
    fs::remove_all(dir.path() / "out");
    SeriesShape shape;
    shape.volumes = 2;
    Series s =
        TransposedSeries(dir.path() / "series", shape, c.packages, c.viaMethod, c.transposition);
    // Set after TransposedSeries, which has already put the 7 into acqp. The method then states
    // one package.
    if (c.packages == 7)
      s.method = ParamText().Array("PVM_FovCm", "2", "3 3").Key("PVM_NSPACKS", "1").str();
    ASSERT_TRUE(Convert(s, false));
    EXPECT_EQ(ReadFile(Out("scan.img")), s.seq);
    const TAnalyzeHdr hdr = ReadHeaderFile(Out("scan.hdr"));
    EXPECT_EQ(hdr.dim[1], c.swapped ? shape.y : shape.x);
    EXPECT_EQ(hdr.dim[2], c.swapped ? shape.x : shape.y);
    EXPECT_EQ(hdr.dim[4], 2);
  }
  EXPECT_TRUE(ws.messages.empty());
}

// Two sets of two packages would need a further dimension beside the package volumes. A row of 2
// voxels in 3 packages would leave 2 / 3 = 0 voxels per volume.
TEST_F(PlainCopy, TransposedSeriesTheCutCannotDescribeAreRefusedBeforeAnythingIsWritten) {
  const struct {
    const char* name;
    int x;
    int packages;
    int sets;  // whole sets of packages in 2dseq
  } cases[] = {
      {"more volumes than packages", 128, 2, 2},
      {"row narrower than the package count", 2, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws.messages.clear();
    SeriesShape shape;
    shape.x = c.x;
    shape.volumes = c.sets;
    const Series s = TransposedSeries(dir.path() / "series", shape, c.packages, false);
    EXPECT_FALSE(Convert(s, false));
    ASSERT_EQ(ws.messages.size(), 1u);
    // Only the prefix is compared, so the wording after it may change without breaking this test.
    EXPECT_EQ(ws.messages[0].rfind("Travic Error: ", 0), 0u) << ws.messages[0];
    EXPECT_TRUE(OutNames().empty());
    EXPECT_EQ(ws.statusTexts.back(), "");
  }
}

TEST_F(PlainCopy, TransposedSourceTooShortForItsFullSlicesIsRefusedBeforeTheCopyAndBatchGoesOn) {
  // 130 voxels in 3 packages: 43 per package, so the size test wants 129 voxels a row while the
  // last full slice needs 130.
  SeriesShape shape;
  shape.x = 130;
  shape.y = 3;
  shape.slices = 2;
  // 43 * 3 * 3 * 2 * 2 = 1548 bytes, just what the size test asks for. The full rows need 130 * 3
  // * 2 * 2 = 1560, so the source ends 12 bytes early, one 2-byte voxel for each of the six rows.
  shape.seqBytes = std::uint64_t{43} * 3 * shape.y * shape.slices * 2;
  const fs::path subject = dir.path() / "subject";
  const Series shortOne = TransposedSeries(subject / "1", shape, 3, false);
  const Series plain = MakeSeries(subject / "2");
  WriteSeries(shortOne);
  WriteSeries(plain);
  fs::create_directories(dir.path() / "out");
  const BatchChoices choices = [&] { return BatchChoice{ChooseOutput(OutStr("rat.hdr")), {}}; };
  // The batch reports that not everything completed, yet it must still go on to the second series
  // after the first one is refused.
  EXPECT_FALSE(RunBatch((subject / "subject").string(), choices,
                        [&](const std::string& in, const OutputChoice& out,
                            const ConvertOptions& o) { return Travic(ws, in, out, o); })
                   .AllCompleted());
  EXPECT_EQ(ws.messages, std::vector<std::string>{"The image file is smaller than expected." +
                                                  (shortOne.recoFolder / "2dseq").string()});
  // The refused series leaves no file, not even a partial one; the only pair carries the number of
  // the second folder and holds that series' bytes.
  EXPECT_EQ(OutNames(), (std::vector<std::string>{"rat2x.hdr", "rat2x.img"}));
  EXPECT_EQ(ReadFile(Out("rat2x.img")), plain.seq);
}

}  // namespace
}  // namespace palomir::test
