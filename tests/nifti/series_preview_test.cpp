// A picture of a reconstruction: its planes in the right order and scale, and every kind of bad
// input a problem, never a crash.
#include "series/series_preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nifti/world_preview.h"
#include "support/fixture.h"
#include "visu_fixture.h"

namespace palomir::test {
namespace {

// 2dseq of int16 words, in the byte order asked for.
std::string Words(const std::vector<int>& values, bool bigEndian = false) {
  std::string bytes;
  for (int v : values) {
    const auto u = static_cast<unsigned short>(v);
    const char lo = static_cast<char>(u & 0xff), hi = static_cast<char>(u >> 8);
    bytes += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return bytes;
}

// A reconstruction folder 3 voxels wide, 2 high and 2 slices deep (2 volumes when asked), each
// voxel's value 100 * slice + 10 * row + column.
fs::path WriteReco(const TempDir& dir, VisuFields visu, bool bigEndian, int volumes = 1,
                   std::string seq = "") {
  visu.size = "3 2";
  visu.extent = "3 4";  // voxels 1 mm across and 2 mm down
  visu.frames = 2 * volumes;
  visu.byteOrder = bigEndian ? "bigEndian" : "littleEndian";
  if (volumes > 1) {
    visu.groups =
        "(2, <FG_SLICE>, <>, 0, 2) (" + std::to_string(volumes) + ", <FG_CYCLE>, <>, 0, 0)";
    visu.groupCount = 2;
  }
  const fs::path reco = dir.path() / "study" / "5" / "pdata" / "1";
  WriteFile(reco / "visu_pars", VisuText(visu));
  if (seq.empty()) {
    std::vector<int> values;
    for (int v = 0; v < volumes; ++v)
      for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
          for (int i = 0; i < 3; ++i) values.push_back(1000 * v + 100 * k + 10 * j + i);
    seq = Words(values, bigEndian);
  }
  WriteFile(reco / "2dseq", seq);
  return reco;
}

TEST(SeriesPreview, PlanesAlongEachAxisInBothByteOrders) {
  for (const bool bigEndian : {false, true}) {
    TempDir dir;
    const fs::path reco = WriteReco(dir, {}, bigEndian);
    const std::string folder = Utf8(reco);
    const SeriesPreview slice = ReadSeriesPreview(folder, PreviewAxis::Slice, 1, 0);
    ASSERT_EQ(slice.problem, "");
    EXPECT_EQ(slice.size, (std::array<int, 3>{3, 2, 2}));
    EXPECT_DOUBLE_EQ(slice.spacing[0], 1.0);
    EXPECT_DOUBLE_EQ(slice.spacing[1], 2.0);
    EXPECT_EQ(slice.volumes, 1);
    ASSERT_EQ(slice.plane.width, 3);
    ASSERT_EQ(slice.plane.height, 2);
    // Slice 1 holds 100..112: darkest first, brightest last, in stored order.
    EXPECT_EQ(slice.plane.values.front(), 0);
    EXPECT_EQ(slice.plane.values.back(), 255);
    EXPECT_LT(slice.plane.values[1], slice.plane.values[2]);
    EXPECT_LT(slice.plane.values[2], slice.plane.values[3]);

    // Across the slices: the top slice first.
    const SeriesPreview row = ReadSeriesPreview(folder, PreviewAxis::Row, 0, 0);
    ASSERT_EQ(row.problem, "");
    ASSERT_EQ(row.plane.width, 3);
    ASSERT_EQ(row.plane.height, 2);
    EXPECT_GT(row.plane.values[0], row.plane.values[3]);  // slice 1 above slice 0
    const SeriesPreview column = ReadSeriesPreview(folder, PreviewAxis::Column, 2, 0);
    ASSERT_EQ(column.problem, "");
    ASSERT_EQ(column.plane.width, 2);
    ASSERT_EQ(column.plane.height, 2);
    EXPECT_LT(column.plane.values[0], column.plane.values[1]);  // row 0 then row 1
  }
}

TEST(SeriesPreview, TheMiddleByDefaultAVolumeAndTheScale) {
  TempDir dir;
  VisuFields visu;
  visu.slope = "2 2 2 2";
  visu.offset = "5 5 5 5";
  const std::string folder = Utf8(WriteReco(dir, visu, false, 2));
  const SeriesPreview p = ReadSeriesPreview(folder, PreviewAxis::Slice, -1, 1);
  ASSERT_EQ(p.problem, "");
  EXPECT_EQ(p.volumes, 2);
  // Volume 1, slice 1 (the middle of two): stored 1100..1112, shown as the scanner's values.
  EXPECT_NEAR(p.plane.low, 1100 * 2 + 5, 1.0);
  EXPECT_NEAR(p.plane.high, 1112 * 2 + 5, 1.0);
  // Indices past the end are the last.
  EXPECT_EQ(ReadSeriesPreview(folder, PreviewAxis::Slice, 9, 9).plane.low, p.plane.low);
}

TEST(SeriesPreview, BadInputIsAProblem) {
  struct Case {
    const char* what;
    std::string visuText;  // empty: the good one
    std::string seq;       // empty: the good one
    std::uint64_t bound = 64u << 20;
  };
  const std::vector<Case> cases = {
      {"a short 2dseq", "", std::string(7, '\0')},
      {"a visu_pars of nonsense", "##TITLE=x\n##$VisuCoreSize=( 2 )\nzz zz\n##END=\n", ""},
      {"a visu_pars of bytes", std::string("\xff\x00\x01##$", 6), ""},
      {"a plane past the bound", "", "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path reco = WriteReco(dir, {}, false, 1, c.seq);
    if (!c.visuText.empty()) WriteFile(reco / "visu_pars", c.visuText);
    for (const PreviewAxis axis : {PreviewAxis::Slice, PreviewAxis::Row, PreviewAxis::Column}) {
      const SeriesPreview p = ReadSeriesPreview(Utf8(reco), axis, -1, 0, c.bound);
      EXPECT_NE(p.problem, "");
      EXPECT_TRUE(p.plane.values.empty());
    }
  }
  TempDir dir;
  EXPECT_EQ(ReadSeriesPreview(dir.str("nothing"), PreviewAxis::Slice, -1, 0).problem,
            "no visu_pars to draw it from");
}

}  // namespace
}  // namespace palomir::test

namespace palomir::test {
namespace {

// In the files' world axes: x to the right, the last axis up, the slices' world axis found; the
// animal's turn applies as the files' does (not to a Biped).
TEST(SeriesPreview, InTheWorldAxesOfTheFiles) {
  struct Case {
    const char* what;
    bool animal;
    std::string subjectType;
    int worldOfSlices;
  };
  const std::vector<Case> cases = {
      {"scanner's axes", false, "Quadruped", 2},
      {"animal's axes", true, "Quadruped", 1},
      {"a Biped keeps the scanner's", true, "Biped", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    VisuFields visu;
    visu.subjectType = c.subjectType;
    // Stored i along +L, j along +P, the slices along +S (the fixture's identity orientation).
    const std::string folder = Utf8(WriteReco(dir, visu, false));
    const WorldPreview w = ReadWorldPreview(folder, c.worldOfSlices, 1, 0, c.animal);
    ASSERT_EQ(w.preview.problem, "");
    EXPECT_FALSE(w.stored);
    EXPECT_EQ(w.worldOfSlices, c.worldOfSlices);
    EXPECT_EQ(w.planes, 2);
    const PreviewPlane& p = w.preview.plane;
    ASSERT_EQ(p.width, 3);
    ASSERT_EQ(p.height, 2);
    // x (right) grows as stored i falls: the left column holds i = 2, the brightest of a row.
    EXPECT_GT(p.values[0], p.values[2]);
    // Up is y's (scanner: anterior, against j) or z's (animal: dorsal, with j): the top row
    // is j = 0 in the scanner's axes and j = 1 in the animal's.
    EXPECT_EQ(p.values[0] < p.values[3], c.worldOfSlices == 2);
    EXPECT_DOUBLE_EQ(p.across, 1.0);
    EXPECT_DOUBLE_EQ(p.down, 2.0);
  }
}

}  // namespace
}  // namespace palomir::test
