// Geometry from the definition: for every written voxel, the world place the plan's affine gives
// equals the place visu_pars defines for the stored voxel it came from.
#include <gtest/gtest.h>

#include <cmath>

#include "nifti/nifti_plan.h"
#include "nifti/visu_fixture.h"

namespace palomir {
namespace {

using test::VisuFields;

// Fields of visu that a case leaves alone keep the fixture's defaults, so a case spells out just
// what makes its geometry different.
struct GeometryCase {
  const char* name;
  VisuFields visu;
};

// RAS place of stored voxel (i, j) of 2D frame f, straight from visu_pars: its slice's position
// plus i and j steps along r0 and r1 with the frame's own voxel size (extents swapped for a
// frame whose transposition differs from frame 0's).
Vec3 DefinedPlace2D(const SeriesDescription& d, int frame, int i, int j) {
  // Orientation, position and transposition are looked up by slice, not by frame, so the echoes or
  // repetitions of one slice share a single place.
  const int s = d.SliceOfFrame(frame);
  const bool swapped = !d.transposition.empty() && d.transposition[s] != d.transposition[0];
  // Extent and size are stated for frame 0's layout. With size 256 256 and extent 40 35, a frame
  // transposed like frame 0 steps 40/256 = 0.15625 mm along r0 and 35/256 = 0.136719 mm along r1;
  // a swapped one takes 0.136719 along r0 and 0.15625 along r1.
  const double dx = swapped ? d.extent[1] / d.size[1] : d.extent[0] / d.size[0];
  const double dy = swapped ? d.extent[0] / d.size[0] : d.extent[1] / d.size[1];
  const Orientation& R = d.orientation[s];
  Vec3 p;
  for (int c = 0; c < 3; ++c) p[c] = d.position[s][c] + i * dx * R.r0[c] + j * dy * R.r1[c];
  // visu_pars counts x towards the left and y towards the back, RAS the other way, so x and y
  // change sign and z stays.
  return {-p[0], -p[1], p[2]};
}

// 3D: stored plane k lies k voxel sizes along r2 from VisuCorePosition, counted from the far
// end of the slab when the disk order is reversed.
Vec3 DefinedPlace3D(const SeriesDescription& d, int i, int j, int k) {
  // With 5 planes of 2 mm and a reversed order, stored plane 0 becomes kk = 4 and lies 8 mm along
  // r2 from the position; plane 4 lies on the position itself.
  const int kk = d.diskReverse ? d.size[2] - 1 - k : k;
  const Orientation& R = d.orientation[0];
  Vec3 p;
  for (int c = 0; c < 3; ++c)
    p[c] = d.position[0][c] + i * d.extent[0] / d.size[0] * R.r0[c] +
           j * d.extent[1] / d.size[1] * R.r1[c] + kk * d.extent[2] / d.size[2] * R.r2[c];
  return {-p[0], -p[1], p[2]};
}

// Plans all files of a case and compares each affine, applied to output indices, with
// DefinedPlace2D or DefinedPlace3D for the stored voxel. The same i and j go to both sides, so it
// relies on voxels keeping their order within a plane. A failed ASSERT returns from this helper
// only, so the caller's later cases still run.
void ExpectEveryVoxelInPlace(const GeometryCase& c, int expectedFiles) {
  SCOPED_TRACE(c.name);
  const auto load = test::Describe(c.visu, 1 << 20);
  ASSERT_TRUE(load.series) << load.message;
  const SeriesDescription& d = *load.series;
  const auto planned = test::PlanEveryFile(d, {});
  ASSERT_TRUE(planned.ok());
  ASSERT_EQ(static_cast<int>(planned.files.size()), expectedFiles);
  // Counts how often each stored frame is written, over all files together, so a frame lost or
  // repeated between two packages shows up in the last loop.
  std::vector<int> seen(static_cast<std::size_t>(d.frameCount), 0);
  for (const auto& file : planned.files) {
    const auto* dim = file.header.dim;
    // A 2D frame is one plane, so dim[3] frames fill a volume; a 3D frame is already a whole
    // volume and its planes are walked by kk below.
    const int planes = d.coreDim == 3 ? 1 : dim[3];
    for (std::size_t n = 0; n < file.frames.size(); ++n) {
      const int frame = file.frames[n];
      ++seen[static_cast<std::size_t>(frame)];
      // Holds only while file.frames runs through the slices first and the volumes after. With two
      // echoes of two slices, n = 2 is slice 0 of the second volume, so k goes back to 0.
      const int k = d.coreDim == 3 ? 0 : static_cast<int>(n) % planes;
      for (int kk = 0; kk < (d.coreDim == 3 ? dim[3] : 1); ++kk)
        for (int j = 0; j < dim[2]; ++j)
          for (int i = 0; i < dim[1]; ++i) {
            const int z = d.coreDim == 3 ? kk : k;
            const Vec3 want =
                d.coreDim == 3 ? DefinedPlace3D(d, i, j, kk) : DefinedPlace2D(d, frame, i, j);
            for (int r = 0; r < 3; ++r) {
              const auto& a = file.affine[r];
              EXPECT_NEAR(a[0] * i + a[1] * j + a[2] * z + a[3], want[r], 1e-6)
                  << "frame " << frame << " voxel " << i << "," << j << "," << z;
            }
          }
    }
  }
  // Without this, a plan that dropped frames would pass, since the loop above looks only at frames
  // the files list.
  for (int f = 0; f < d.frameCount; ++f) EXPECT_EQ(seen[f], 1) << "frame " << f;
}

TEST(Geometry, EveryWrittenVoxelIsWhereVisuParsPutsIt) {
  GeometryCase cases[4];
  cases[0].name = "2D axial";
  cases[0].visu.frames = 3;
  cases[0].visu.groups = "(3, <FG_SLICE>, <>, 0, 2)";
  cases[0].visu.positionEntries = 3;
  // The slice step comes from the positions alone: z runs -1, 0.5, 2, so 1.5 mm a slice.
  cases[0].visu.position = "-2 -3 -1 -2 -3 0.5 -2 -3 2";

  cases[1].name = "2D coronal, positions descending";
  cases[1].visu.frames = 3;
  cases[1].visu.groups = "(3, <FG_SLICE>, <>, 0, 2)";
  cases[1].visu.orientation = "1 0 0 0 0 -1 0 1 0";
  cases[1].visu.positionEntries = 3;
  // r2 is (0, 1, 0) while y falls 4, 3, 2: the slices step against their normal, and the affine's
  // third column must follow the positions rather than r2.
  cases[1].visu.position = "-2 4 3 -2 3 3 -2 2 3";

  cases[2].name = "2D oblique, one entry per slice";
  cases[2].visu.orientationEntries = 2;
  cases[2].visu.orientation =
      "0.70710678 0.70710678 0 -0.70710678 0.70710678 0 0 0 1 "
      "0.70710678 0.70710678 0 -0.70710678 0.70710678 0 0 0 1";
  cases[2].visu.position = "1 2 3 1 2 3.8";

  cases[3].name = "2D transposed, echoes innermost";
  cases[3].visu.size = "3 4";
  cases[3].visu.extent = "6 4";
  cases[3].visu.frames = 4;
  // The echo runs fastest, so the two slices of one echo are frames 0 and 2, not neighbours on
  // disk.
  cases[3].visu.groups = "(2, <FG_ECHO>, <>, 0, 0) (2, <FG_SLICE>, <>, 0, 2)";
  cases[3].visu.groupCount = 2;
  cases[3].visu.orientation = "0 1 0 1 0 0 0 0 -1";
  // All entries agree with frame 0's, so nothing is swapped: 6/3 = 2 mm along r0 and 4/4 = 1 mm
  // along r1.
  cases[3].visu.transposition = "1 1 1 1";
  for (const auto& c : cases) ExpectEveryVoxelInPlace(c, 1);

  // One affine can hold only one orientation, so the two axial and the two coronal slices need a
  // file each. The coronal pair also differs from frame 0 in transposition, which exercises the
  // swapped voxel sizes.
  GeometryCase packages{"two packages, orientations and transposition differ", {}};
  packages.visu.frames = 4;
  packages.visu.groups = "(4, <FG_SLICE>, <>, 0, 2)";
  packages.visu.orientationEntries = 4;
  packages.visu.orientation =
      "1 0 0 0 1 0 0 0 1 1 0 0 0 1 0 0 0 1 1 0 0 0 0 -1 0 1 0 1 0 0 0 0 -1 0 1 0";
  packages.visu.positionEntries = 4;
  packages.visu.position = "-2 -3 0 -2 -3 1 -3 5 2 -3 3 2";
  packages.visu.transposition = "0 0 1 1";
  // Each pair is a package's first slice and its number of slices.
  packages.visu.packs = "(0, 2) (2, 2)";
  packages.visu.packCount = 2;
  ExpectEveryVoxelInPlace(packages, 2);

  // The same slab in both disk orders. Planes are 10/5 = 2 mm apart along r2 = (0, 1, 0), so
  // stored plane 0 lies at y = -5 in normal order and at y = -5 + 4 * 2 = 3 in reverse, before the
  // sign change to RAS.
  for (const char* order : {"disk_normal_slice_order", "disk_reverse_slice_order"}) {
    GeometryCase volume{order, {}};
    volume.visu.dim = 3;
    volume.visu.size = "4 3 5";
    volume.visu.extent = "4 6 10";
    volume.visu.frames = 2;
    volume.visu.groups = "(2, <FG_ECHO>, <>, 0, 0)";
    volume.visu.orientation = "1 0 0 0 0 -1 0 1 0";
    volume.visu.positionEntries = 1;
    volume.visu.position = "-2 -5 3";
    volume.visu.diskOrder = order;
    ExpectEveryVoxelInPlace(volume, 1);
  }
}

// The three hand-computed affines of the conversion notes, from their visu_pars values.
TEST(Geometry, WorkedMatricesOfRealSeries) {
  struct Worked {
    const char* name;
    VisuFields visu;
    std::vector<std::array<double, 4>> rows;  // one file after another
  };
  Worked a{"PV 360 2D, 18 slices", {}, {}};
  a.visu.size = "160 100";
  a.visu.extent = "16 10";
  a.visu.orientation = "-0.99997426 0 -0.00717444 0 -1 0 -0.00717444 0 0.99997426";
  a.visu.position = "9.42563465 5.11682213 -5.17547416 9.42204744 5.11682213 -4.67548703";
  // The two positions differ by (-0.003587, 0, 0.499987), a step of 0.5 mm. With x negated that is
  // the third column; the first is 16/160 = 0.1 mm times r0, again with x negated.
  a.rows = {{0.099997, 0, 0.003587, -9.425635},
            {0, 0.1, 0, -5.116822},
            {-0.000717, 0, 0.499987, -5.175474}};

  Worked b{"3D transposed, reversed disk order", {}, {}};
  b.visu.dim = 3;
  b.visu.size = "200 192 20";
  b.visu.extent = "40 35 10";
  b.visu.frames = 1;
  b.visu.groups = "";
  b.visu.orientation = "1 0 0 0 0 -1 0 1 0";
  b.visu.positionEntries = 1;
  b.visu.position = "-20.000000969907 -1.15553 29.1757";
  b.visu.diskOrder = "disk_reverse_slice_order";
  // Stored plane 0 is the far end of the slab: 19 planes of 0.5 mm from y = -1.15553 gives
  // 8.34447, negated in RAS. Later planes come back towards the position, hence +0.5 in that row.
  b.rows = {{-0.2, 0, 0, 20.000001}, {0, 0, 0.5, -8.34447}, {0, -0.182292, 0, 29.1757}};

  Worked c{"two packages, mixed orientation and transposition", {}, {}};
  c.visu.size = "256 256";
  c.visu.extent = "40 35";
  c.visu.frames = 18;
  c.visu.groups = "(18, <FG_SLICE>, <>, 0, 2)";
  c.visu.orientationEntries = 18;
  // The @9*(...) form repeats its contents nine times, so the two groups give the 18 entries
  // declared above.
  c.visu.orientation = "@9*(1 0 0 0 1 0 0 0 1) @9*(1 0 0 0 0 -1 0 1 0)";
  c.visu.positionEntries = 18;
  c.visu.position.clear();
  for (int k = 0; k < 9; ++k)
    c.visu.position += "-19.354839 -13.95161 " + std::to_string(-4.46083 + k) + " ";
  // Here y falls by 1 mm a slice, which becomes +1 in RAS, starting from -7.30659.
  for (int k = 0; k < 9; ++k)
    c.visu.position += "-17.821839 " + std::to_string(7.30659 - k) + " 32.7356 ";
  c.visu.transposition = "@9*(0) @9*(1)";
  c.visu.packs = "(0, 9) (9, 9)";
  c.visu.packCount = 2;
  c.rows = {{-0.15625, 0, 0, 19.354839},  {0, -0.136719, 0, 13.95161}, {0, 0, 1, -4.46083},
            {-0.136719, 0, 0, 17.821839}, {0, 0, 1, -7.30659},         {0, -0.15625, 0, 32.7356}};

  for (const Worked* w : {&a, &b, &c}) {
    SCOPED_TRACE(w->name);
    // At two bytes a voxel the last case needs 256 * 256 * 18 * 2 = 2359296 bytes, more than the 1
    // << 20 used elsewhere. The method text goes to all three cases and matches the last one's
    // packages of nine slices each.
    const auto load = test::Describe(w->visu, 1 << 22,
                                     "##TITLE=Parameter List\n##$PVM_NSPacks=2\n"
                                     "##$PVM_SPackArrNSlices=( 2 )\n9 9\n");
    ASSERT_TRUE(load.series) << load.message;
    const auto planned = test::PlanEveryFile(*load.series, {});
    ASSERT_TRUE(planned.ok());
    // Three rows a file; this must hold before r / 3 is used to pick a file below.
    ASSERT_EQ(planned.files.size() * 3, w->rows.size());
    for (std::size_t r = 0; r < w->rows.size(); ++r) {
      const auto& file = planned.files[r / 3];
      for (int col = 0; col < 4; ++col)
        EXPECT_NEAR(file.affine[r % 3][col], w->rows[r][col], 2e-6) << "row " << r;
      const float* srow = r % 3 == 0   ? file.header.srow_x
                          : r % 3 == 1 ? file.header.srow_y
                                       : file.header.srow_z;
      // srow holds floats, about 4e-6 apart near 32.7, so it gets a wider tolerance than the
      // double affine.
      EXPECT_NEAR(srow[3], w->rows[r][3], 1e-5);
    }
    for (const auto& file : planned.files) {
      EXPECT_EQ(file.header.qform_code, 1);
      EXPECT_EQ(file.header.sform_code, 1);
    }
  }
}

// Offsets have to grow with the voxel steps, or the image would move relative to its own size. A 2
// mm voxel gives pixdim 20, and a 3 mm y offset gives 30.
TEST(Geometry, ScaleTimesTenScalesTheWholeAffine) {
  VisuFields s;
  const auto load = test::Describe(s, 1 << 20);
  ASSERT_TRUE(load.series);
  const auto plain = test::PlanEveryFile(*load.series, {});
  const auto scaled = test::PlanEveryFile(*load.series, {false, true});
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      EXPECT_DOUBLE_EQ(scaled.files[0].affine[r][c], 10 * plain.files[0].affine[r][c]);
  EXPECT_FLOAT_EQ(scaled.files[0].header.pixdim[2], 20.0f);
  EXPECT_FLOAT_EQ(scaled.files[0].header.qoffset_y, 30.0f);
}

// Each case starts from the fixture's good fields and spoils one aspect, so the message can be
// tied to that cause. Expected texts are matched as substrings.
TEST(Series, BadInputStopsWithAMessageNamingTheParameter) {
  struct Case {
    const char* name;
    VisuFields visu;
    std::uint64_t seqBytes;
    std::string method;
    std::string expected;
  };
  std::vector<Case> cases;
  // The default of 48 bytes is exactly the fixture's 2 frames of 24 bytes.
  auto add = [&](const char* name, auto change, std::string expected, std::uint64_t bytes = 48,
                 std::string method = "") {
    Case c{name, {}, bytes, method, expected};
    change(c.visu);
    cases.push_back(c);
  };
  add(
      "2dseq too short", [](VisuFields&) {},
      "visu_pars: VisuCoreFrameCount 2 x 24 bytes a frame needs 48 bytes; 2dseq has 47", 47);
  // Three frames need 72 bytes; 1000 keeps the 2dseq long enough, leaving the group counts as the
  // only thing wrong.
  add(
      "groups do not multiply", [](VisuFields& s) { s.frames = 3; },
      "the VisuFGOrderDesc counts multiply to 2, not VisuCoreFrameCount 3", 1000);
  // The first step, 1 mm, sets the spacing, so slice 2 is expected at 2 and found at 2.5.
  add(
      "uneven slices",
      [](VisuFields& s) {
        s.frames = 3;
        s.groups = "(3, <FG_SLICE>, <>, 0, 2)";
        s.positionEntries = 3;
        s.position = "0 0 0 0 0 1 0 0 2.5";
      },
      "VisuCorePosition: the slices of slice package 1 are not evenly spaced (slice 2 is 0.5 mm "
      "off)",
      1000);
  add(
      "slices off the normal", [](VisuFields& s) { s.position = "0 0 0 0.5 0 0.5"; },
      "VisuCorePosition: the slices of slice package 1 do not step along the slice normal");
  add(
      "rows not orthonormal", [](VisuFields& s) { s.orientation = "1 0 0 0.1 1 0 0 0 1"; },
      "VisuCoreOrientation of slice 0 is not orthonormal (rows 0 and 1)");
  add(
      "spectroscopic", [](VisuFields& s) { s.dimDesc = "spectroscopic spatial"; },
      "VisuCoreDimDesc names a spectroscopic dimension: not a spatial image");
  add(
      "one-dimensional", [](VisuFields& s) { s.dim = 1, s.size = "4", s.extent = "4"; },
      "VisuCoreDim is 1: only 2D and 3D images convert");
  add(
      "word type", [](VisuFields& s) { s.word = "_8BIT_SGN_INT"; },
      "VisuCoreWordType _8BIT_SGN_INT is not a word type this program converts");
  add(
      "slopes per frame", [](VisuFields& s) { s.slope = "1 2 3"; },
      "VisuCoreDataSlope has 3 values for VisuCoreFrameCount 2");
  add(
      "position entries",
      [](VisuFields& s) { s.positionEntries = 3, s.position = "0 0 0 0 0 1 0 0 2"; },
      "VisuCorePosition has 3 entries; expected 1, one per slice (2) or one per frame (2)");
  // Both sides count two slices in total; only the split differs, one package of two against two
  // packages of one.
  add(
      "packages disagree with method", [](VisuFields& s) { s.packs = "(0, 2)", s.packCount = 1; },
      "VisuCoreSlicePacksSlices (2) disagrees with method's PVM_NSPacks/PVM_SPackArrNSlices (1 1)",
      48, "##TITLE=Parameter List\n##$PVM_NSPacks=2\n##$PVM_SPackArrNSlices=( 2 )\n1 1\n");
  add(
      "packages do not cover the slices",
      [](VisuFields& s) { s.packs = "(0, 1)", s.packCount = 1; },
      "VisuCoreSlicePacksSlices covers 1 of the 2 slices");
  // Each of the two orientations is orthonormal by itself, so it is their difference within one
  // package that has to be caught.
  add(
      "orientation changes inside a package",
      [](VisuFields& s) {
        s.orientationEntries = 2;
        s.orientation = "1 0 0 0 1 0 0 0 1 0 1 0 1 0 0 0 0 -1";
        s.packs = "(0, 2)", s.packCount = 1;
      },
      "VisuCoreOrientation differs inside slice package 1 (slice 1)");
  add(
      "malformed value", [](VisuFields& s) { s.extent = "4 six"; },
      "VisuCoreExtent: 'six' is not a number");
  add(
      "missing key",
      [](VisuFields& s) {
        s.groups = "", s.frames = 1, s.positionEntries = 1, s.position = "0 0 0", s.word = "";
      },
      "visu_pars line");
  for (const auto& c : cases) {
    const auto load = test::Describe(c.visu, c.seqBytes, c.method);
    EXPECT_FALSE(load.series) << c.name;
    EXPECT_NE(load.message.find(c.expected), std::string::npos) << c.name << ": " << load.message;
  }
}

// What visu_pars claims costs no memory: a frame count the 2dseq can hold (or, for --list, no
// 2dseq at all) gets no per-frame tables beyond the values the file holds.
TEST(Series, AClaimedFrameCountAllocatesNoTableOfItsOwn) {
  VisuFields v;
  v.size = "1 1";
  v.word = "_8BIT_UNSGN_INT";
  v.frames = 1 << 24;
  v.groups = "(16777216, <FG_ECHO>, <>, 0, 0)";
  v.positionEntries = 1;
  v.position = "0 0 0";
  v.slope = "2";
  // One voxel of one byte makes 1 << 24 frames fill the first size exactly; the largest 64-bit
  // value stands for having no 2dseq to measure.
  for (const std::uint64_t seqBytes : {std::uint64_t{1} << 24, ~std::uint64_t{0}}) {
    const auto load = test::Describe(v, seqBytes);
    ASSERT_TRUE(load.series) << load.message;
    const SeriesDescription& d = *load.series;
    EXPECT_EQ(d.VolumeCount(), 1 << 24);
    // The single slope stays a single entry; spread over the frames it would take 128 MiB of
    // doubles. SlopeOf must still answer for the last frame.
    EXPECT_EQ(d.slope, std::vector<double>{2});
    EXPECT_EQ(d.offset, std::vector<double>{0});
    EXPECT_EQ(d.SlopeOf((1 << 24) - 1), 2);
    EXPECT_EQ(d.orientation.size(), 1u);
    EXPECT_EQ(d.position.size(), 1u);
  }
}

// Group strides here are 1 for the echo, 2 for the slice and 6 for the movie. Frame 7 is therefore
// echo 1, slice 0, movie 1, and its volume is 1 + 2 * 1 = 3.
TEST(Series, FramesDecodeInnermostFirst) {
  VisuFields s;
  s.frames = 12;
  s.groups = "(2, <FG_ECHO>, <>, 0, 0) (3, <FG_SLICE>, <>, 0, 2) (2, <FG_MOVIE>, <>, 0, 0)";
  s.groupCount = 3;
  s.positionEntries = 3;
  s.position = "0 0 0 0 0 1 0 0 2";
  const auto load = test::Describe(s, 1 << 20);
  ASSERT_TRUE(load.series) << load.message;
  const auto& d = *load.series;
  EXPECT_EQ(d.sliceCount, 3);
  EXPECT_EQ(d.VolumeCount(), 4);
  for (int f = 0; f < 12; ++f) {
    EXPECT_EQ(d.SliceOfFrame(f), (f / 2) % 3);
    // The volume: the echo index, then the movie index.
    EXPECT_EQ(d.FrameOf(d.SliceOfFrame(f), f % 2 + 2 * (f / 6)), f);
    EXPECT_EQ(d.GroupIndexOfFrame(0, f), f % 2);
    EXPECT_EQ(d.GroupIndexOfFrame(1, f), d.SliceOfFrame(f));
    EXPECT_EQ(d.GroupIndexOfFrame(2, f), f / 6);
  }
  // A volume's frames in an output file: the package's slices, echo and movie held.
  ASSERT_EQ(d.packages.size(), 1u);
  // Slices lie two frames apart because the echo is innermost. Volume 3 is echo 1 of movie 1, so
  // it starts at frame 1 + 6 = 7.
  EXPECT_EQ(d.PackageVolumeFrames(0, 0), (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(d.PackageVolumeFrames(0, 1), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(d.PackageVolumeFrames(0, 3), (std::vector<int>{7, 9, 11}));
  EXPECT_EQ(d.subjectType, "Quadruped");
  EXPECT_EQ(d.subjectPosition, "Head_Prone");
}

}  // namespace
}  // namespace palomir
