// NIfTI-1 headers, the intensity rule, splitting, and the executor end to end in memory.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nifti/nifti_plan.h"
#include "nifti/visu_fixture.h"
#include "support/fixture.h"

namespace palomir {
namespace {

using test::VisuFields;

// Stored int16 values 0, 1, 2, ... little-endian, for `frames` frames of 4 x 3.
std::string Int16Frames(int frames, bool bigEndian = false) {
  std::string out;
  for (int v = 0; v < frames * 12; ++v) {
    // The values start at -5, so both signs occur. For v = 0 the word is 0xFFFB, stored as FB FF
    // in little-endian order and FF FB in big-endian order. A frame is 12 values, or 24 bytes,
    // which is where the byte offsets in the tests come from.
    const auto u = static_cast<std::uint16_t>(v - 5);
    out += static_cast<char>(bigEndian ? u >> 8 : u & 0xff);
    out += static_cast<char>(bigEndian ? u & 0xff : u >> 8);
  }
  return out;
}

// Planning sees only the length of the 2dseq, not its contents; the data first comes in with
// Execute. The checks are EXPECT because the fatal ASSERT forms of gtest need a function that
// returns void.
test::EveryFilePlan Plan(const VisuFields& visu, std::uint64_t bytes, ConvertOptions options = {}) {
  const auto load = test::Describe(visu, bytes);
  EXPECT_TRUE(load.series) << load.message;
  auto planned = test::PlanEveryFile(*load.series, options);
  EXPECT_TRUE(planned.ok()) << planned.message;
  return planned;
}

// Runs a plan in memory and returns the complete file, header included, so callers find the voxels
// from byte 352 on. Both the count that the executor reports and the bytes that reached the sink
// must equal what the plan announced.
std::string Execute(const NiftiFilePlan& file, const std::string& seq) {
  test::MemorySource source(seq);
  test::MemorySink sink;
  EXPECT_EQ(ExecuteNiftiFile(file, source, sink), file.FileBytes());
  EXPECT_EQ(sink.bytes.size(), file.FileBytes());
  return sink.bytes;
}

// Reads one number stored in the given byte order. Copying through a byte array avoids unaligned
// access, and the bytes are reversed only when the file's order differs from the host's. The
// caller must keep offset + sizeof(T) within the string, as nothing here checks it.
template <typename T>
T At(const std::string& bytes, std::size_t offset, bool bigEndian = false) {
  char b[sizeof(T)];
  std::memcpy(b, bytes.data() + offset, sizeof(T));
  if (bigEndian != (std::endian::native == std::endian::big)) std::reverse(b, b + sizeof(T));
  T v;
  std::memcpy(&v, b, sizeof(T));
  return v;
}

// With the same slope and offset for both frames, the scaling fits in scl_slope and scl_inter, so
// the stored int16 words can stay as they are. The header must then follow the byte order of the
// data, which is why each number is read back with the same flag.
TEST(Nifti, HeaderFieldsInTheStoredByteOrder) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    VisuFields visu;
    visu.byteOrder = big ? "bigEndian" : "littleEndian";
    visu.slope = "2.5 2.5";
    visu.offset = "-1 -1";
    const std::string seq = Int16Frames(2, big) + "surplus";  // a longer 2dseq is fine
    const auto plan = Plan(visu, seq.size());
    ASSERT_EQ(plan.files.size(), 1u);
    const std::string bytes = Execute(plan.files[0], seq);
    EXPECT_EQ(At<std::int32_t>(bytes, 0, big), 348);
    EXPECT_EQ(At<std::int16_t>(bytes, 40, big), 3);  // dim[0]
    EXPECT_EQ(At<std::int16_t>(bytes, 42, big), 4);
    EXPECT_EQ(At<std::int16_t>(bytes, 44, big), 3);
    EXPECT_EQ(At<std::int16_t>(bytes, 46, big), 2);
    EXPECT_EQ(At<std::int16_t>(bytes, 68, big), 0);    // intent_code
    EXPECT_EQ(At<std::int16_t>(bytes, 70, big), 4);    // int16 kept
    EXPECT_EQ(At<std::int16_t>(bytes, 72, big), 16);   // bitpix
    EXPECT_FLOAT_EQ(At<float>(bytes, 80, big), 1.0f);  // pixdim[1] = 4 mm / 4
    EXPECT_FLOAT_EQ(At<float>(bytes, 84, big), 2.0f);  // 6 mm / 3
    EXPECT_FLOAT_EQ(At<float>(bytes, 88, big), 1.0f);  // slice step
    // vox_offset is the 348-byte header plus the 4 extension bytes checked below.
    EXPECT_FLOAT_EQ(At<float>(bytes, 108, big), 352.0f);
    EXPECT_FLOAT_EQ(At<float>(bytes, 112, big), 2.5f);   // scl_slope
    EXPECT_FLOAT_EQ(At<float>(bytes, 116, big), -1.0f);  // scl_inter
    // The two unit codes are added in one byte, 2 for mm and 8 for seconds, so byte order plays no
    // part here.
    EXPECT_EQ(bytes[123], 10);                           // mm and s
    EXPECT_EQ(std::string(bytes.data() + 148), NiftiDescrip());
    EXPECT_EQ(At<std::int16_t>(bytes, 252, big), 1);
    EXPECT_EQ(At<std::int16_t>(bytes, 254, big), 1);
    // The series is described in LPS and NIfTI uses RAS, so the x and y rows change sign: the
    // first slice at (-2, -3) has its origin at (2, 3).
    EXPECT_FLOAT_EQ(At<float>(bytes, 280, big), -1.0f);  // srow_x[0]: L to R
    EXPECT_FLOAT_EQ(At<float>(bytes, 292, big), 2.0f);   // srow_x[3] = -(-2)
    EXPECT_FLOAT_EQ(At<float>(bytes, 308, big), 3.0f);   // srow_y[3] = -(-3)
    EXPECT_EQ(std::string(bytes.data() + 344, 4), std::string("n+1\0", 4));
    EXPECT_EQ(bytes.substr(348, 4), std::string(4, '\0'));  // no extensions
    // The fast path: the stored bytes unchanged, the surplus not copied.
    EXPECT_EQ(bytes.substr(352), Int16Frames(2, big));
  }
}

// The header has room for only one slope and offset. Frames that differ must have their scaling
// applied to the voxels, which turns the file into float32.
TEST(Nifti, DifferingSlopesGiveFloat32PhysicalValues) {
  for (const bool big : {false, true}) {
    VisuFields visu;
    visu.byteOrder = big ? "bigEndian" : "littleEndian";
    visu.slope = "0.5 3";
    visu.offset = "10 -2";
    const std::string seq = Int16Frames(2, big);
    const auto plan = Plan(visu, seq.size());
    const std::string bytes = Execute(plan.files[0], seq);
    EXPECT_EQ(At<std::int16_t>(bytes, 70, big), 16);
    EXPECT_EQ(At<std::int16_t>(bytes, 72, big), 32);
    // The scale must be neutral, or a reader would apply a scaling a second time to values that
    // already have theirs.
    EXPECT_FLOAT_EQ(At<float>(bytes, 112, big), 1.0f);
    EXPECT_FLOAT_EQ(At<float>(bytes, 116, big), 0.0f);
    ASSERT_EQ(bytes.size(), 352u + 24 * 4);
    for (int v = 0; v < 24; ++v) {
      // The first 12 values belong to frame 0 and the rest to frame 1. For v = 0 the stored -5
      // gives -5 * 0.5 + 10 = 7.5; for v = 12 the stored 7 gives 7 * 3 - 2 = 19.
      const double want = v < 12 ? (v - 5) * 0.5 + 10 : (v - 5) * 3.0 - 2;
      EXPECT_FLOAT_EQ(At<float>(bytes, 352 + 4 * v, big), static_cast<float>(want)) << v;
    }
  }
}

TEST(Nifti, OtherGroupsGoToDimFourAndSplitWritesEachVolume) {
  VisuFields visu;
  visu.frames = 6;
  // The first group varies fastest, so frames 0 and 1 are the two slices of the first echo. Frames
  // are thus already in volume order, and the unsplit file can take them as one run.
  visu.groups = "(2, <FG_SLICE>, <>, 0, 2) (3, <FG_ECHO>, <>, 0, 0)";
  visu.groupCount = 2;
  visu.slope = "@6*(2)";
  const std::string seq = Int16Frames(6);
  const auto whole = Plan(visu, seq.size());
  ASSERT_EQ(whole.files.size(), 1u);
  EXPECT_EQ(whole.files[0].header.dim[0], 4);
  EXPECT_EQ(whole.files[0].header.dim[4], 3);
  EXPECT_EQ(whole.files[0].pieces.size(), 1u);  // one byte range: the whole 2dseq
  EXPECT_EQ(Execute(whole.files[0], seq).substr(352), seq);

  // The options are set by position: split first, then scaleX10. A field inserted before them
  // would change what these braces mean.
  const auto split = Plan(visu, seq.size(), {true, false});
  ASSERT_EQ(split.files.size(), 3u);
  for (int v = 0; v < 3; ++v) {
    const auto& file = split.files[v];
    EXPECT_EQ(file.volume, v);
    EXPECT_EQ(file.header.dim[0], 3);
    // Volume 2, for example, takes frames 4 and 5, which are bytes 96 to 143: two slices of 24
    // bytes each.
    EXPECT_EQ(file.frames, (std::vector<int>{2 * v, 2 * v + 1}));
    EXPECT_EQ(Execute(file, seq).substr(352), seq.substr(48 * v, 48));
  }
}

TEST(Nifti, SlicesOutermostAreGatheredPerVolume) {
  VisuFields visu;
  visu.frames = 4;
  // Here the echo varies fastest, so a frame's index is echo + 2 * slice. The first echo owns
  // frames 0 and 2, the second 1 and 3.
  visu.groups = "(2, <FG_ECHO>, <>, 0, 0) (2, <FG_SLICE>, <>, 0, 2)";
  visu.groupCount = 2;
  const std::string seq = Int16Frames(4);
  const auto plan = Plan(visu, seq.size());
  EXPECT_EQ(plan.files[0].frames, (std::vector<int>{0, 2, 1, 3}));
  // Frames 0, 2, 1, 3 start at bytes 0, 48, 24 and 72. The output follows the plan's frame order,
  // not the order in the source.
  EXPECT_EQ(Execute(plan.files[0], seq).substr(352),
            seq.substr(0, 24) + seq.substr(48, 24) + seq.substr(24, 24) + seq.substr(72, 24));
}

TEST(Nifti, LargeFloatConversionRunsInChunks) {
  // More than one chunk of stored values, a chunk boundary inside a frame.
  VisuFields visu;
  // One frame holds 512 * 300 = 153600 values. The extent equals the size, so voxels stay 1 mm,
  // and the differing slopes below force the float path.
  visu.size = "512 300";
  visu.extent = "512 300";
  visu.slope = "2 4";
  std::string seq;
  for (int v = 0; v < 2 * 512 * 300; ++v) {
    // Staying below 1000 keeps each word positive as int16. As 153600 is no multiple of 1000, the
    // pattern is also out of step between the frames, so reading the wrong frame shows.
    const auto u = static_cast<std::uint16_t>(v % 1000);
    seq += static_cast<char>(u & 0xff);
    seq += static_cast<char>(u >> 8);
  }
  const auto plan = Plan(visu, seq.size());
  const std::string bytes = Execute(plan.files[0], seq);
  // These are the first and last values of each frame. Index 153599 gives 599 * 2 = 1198 and its
  // neighbour 153600 gives 600 * 4 = 2400, so a slope switched one value early or late is caught.
  for (int v : {0, 153599, 153600, 307199})
    EXPECT_FLOAT_EQ(At<float>(bytes, 352 + 4 * static_cast<std::size_t>(v)),
                    static_cast<float>((v % 1000) * (v < 153600 ? 2 : 4)));
}

TEST(Nifti, WithoutVisuParsVoxelSizesOnly) {
  PlainLayout layout;
  layout.dim = {4, 3, 2, 3};
  layout.voxelSize = {0.5, 0.25, 1.5};
  layout.type = WordType::Int32;
  // The second option multiplies voxel sizes by ten: 0.5 becomes 5 and 1.5 becomes 15 in pixdim.
  const auto whole = test::PlanEveryFile(layout, {false, true});
  ASSERT_TRUE(whole.ok());
  const auto& h = whole.files[0].header;
  // A plain layout carries sizes but no orientation, so both codes are 0 and readers are told of
  // no world position.
  EXPECT_EQ(h.qform_code, 0);
  EXPECT_EQ(h.sform_code, 0);
  EXPECT_EQ(h.datatype, 8);
  EXPECT_EQ(h.dim[4], 3);
  EXPECT_FLOAT_EQ(h.pixdim[1], 5.0f);
  EXPECT_FLOAT_EQ(h.pixdim[3], 15.0f);
  EXPECT_EQ(whole.files[0].DataBytes(), 4u * 3 * 2 * 3 * 4);
  const auto split = test::PlanEveryFile(layout, {true, false});
  ASSERT_EQ(split.files.size(), 3u);
  // One volume is 4 * 3 * 2 voxels of 4 bytes, or 96 bytes, so the third one starts at byte 192.
  EXPECT_EQ(split.files[2].pieces[0].sourceOffset, 2u * 96);
  // The dim fields are int16, so 32767 is the largest size they can hold. The plan must report the
  // size instead of letting it wrap.
  layout.dim[3] = 40000;
  EXPECT_EQ(test::PlanEveryFile(layout, {}).message, "the image size 40000 is not 1 to 32767");
}

// The start of a file of an oblique 4D series with a scale and a repetition time, as the
// header's number fields lay it out; every byte not listed is 0 (descrip is checked apart).
VisuFields GoldenVisu(bool big) {
  VisuFields visu;
  visu.byteOrder = big ? "bigEndian" : "littleEndian";
  visu.frames = 4;
  visu.groups = "(2, <FG_SLICE>, <>, 0, 2) (2, <FG_CYCLE>, <>, 0, 0)";
  visu.groupCount = 2;
  visu.orientation = "0.8 0.6 0 -0.48 0.64 0.6 0.36 -0.48 0.8";
  // The second position is the first plus the third orientation row, (0.36, -0.48, 0.8). That row
  // has length 1, which makes the slice step 1 mm.
  visu.position = "-2 -3 0 -1.64 -3.48 0.8";
  visu.slope = "@4*(2.5)";
  visu.offset = "@4*(-1)";
  // ParaVision gives this time in milliseconds, while the header counts seconds, so 1500 must
  // arrive as 1.5 in pixdim[4].
  visu.extra = {{"VisuAcqRepetitionTime", "( 1 )\n1500"}};
  return visu;
}

using Golden = std::map<int, unsigned char>;  // offset -> byte

// The expected bytes are written out instead of computed, so a mistake in a field's place or in
// the swap cannot cancel itself out. A change to GoldenVisu that alters the header needs both
// tables updated.
const Golden kGoldenLittle = {
    {0, 0x5C},   {1, 0x01},   {38, 0x72},  {40, 0x04},  {42, 0x04},  {44, 0x03},  {46, 0x02},
    {48, 0x02},  {50, 0x01},  {52, 0x01},  {54, 0x01},  {70, 0x04},  {72, 0x10},  {78, 0x80},
    {79, 0x3F},  {82, 0x80},  {83, 0x3F},  {87, 0x40},  {90, 0x80},  {91, 0x3F},  {94, 0xC0},
    {95, 0x3F},  {98, 0x80},  {99, 0x3F},  {102, 0x80}, {103, 0x3F}, {106, 0x80}, {107, 0x3F},
    {110, 0xB0}, {111, 0x43}, {114, 0x20}, {115, 0x40}, {118, 0x80}, {119, 0xBF}, {123, 0x0A},
    {252, 0x01}, {254, 0x01}, {256, 0xCD}, {257, 0xCC}, {258, 0xCC}, {259, 0x3D}, {260, 0x9A},
    {261, 0x99}, {262, 0x99}, {263, 0xBE}, {264, 0x66}, {265, 0x66}, {266, 0x66}, {267, 0xBF},
    {271, 0x40}, {274, 0x40}, {275, 0x40}, {280, 0xCD}, {281, 0xCC}, {282, 0x4C}, {283, 0xBF},
    {284, 0x8F}, {285, 0xC2}, {286, 0x75}, {287, 0x3F}, {288, 0xEC}, {289, 0x51}, {290, 0xB8},
    {291, 0xBE}, {295, 0x40}, {296, 0x9A}, {297, 0x99}, {298, 0x19}, {299, 0xBF}, {300, 0x0A},
    {301, 0xD7}, {302, 0xA3}, {303, 0xBF}, {304, 0x8F}, {305, 0xC2}, {306, 0xF5}, {307, 0x3E},
    {310, 0x40}, {311, 0x40}, {316, 0x9A}, {317, 0x99}, {318, 0x99}, {319, 0x3F}, {320, 0xCD},
    {321, 0xCC}, {322, 0x4C}, {323, 0x3F}, {344, 0x6E}, {345, 0x2B}, {346, 0x31},
};
// The same header for big-endian data: every number field reversed.
const Golden kGoldenBig = {
    {2, 0x01},   {3, 0x5C},   {38, 0x72},  {41, 0x04},  {43, 0x04},  {45, 0x03},  {47, 0x02},
    {49, 0x02},  {51, 0x01},  {53, 0x01},  {55, 0x01},  {71, 0x04},  {73, 0x10},  {76, 0x3F},
    {77, 0x80},  {80, 0x3F},  {81, 0x80},  {84, 0x40},  {88, 0x3F},  {89, 0x80},  {92, 0x3F},
    {93, 0xC0},  {96, 0x3F},  {97, 0x80},  {100, 0x3F}, {101, 0x80}, {104, 0x3F}, {105, 0x80},
    {108, 0x43}, {109, 0xB0}, {112, 0x40}, {113, 0x20}, {116, 0xBF}, {117, 0x80}, {123, 0x0A},
    {253, 0x01}, {255, 0x01}, {256, 0x3D}, {257, 0xCC}, {258, 0xCC}, {259, 0xCD}, {260, 0xBE},
    {261, 0x99}, {262, 0x99}, {263, 0x9A}, {264, 0xBF}, {265, 0x66}, {266, 0x66}, {267, 0x66},
    {268, 0x40}, {272, 0x40}, {273, 0x40}, {280, 0xBF}, {281, 0x4C}, {282, 0xCC}, {283, 0xCD},
    {284, 0x3F}, {285, 0x75}, {286, 0xC2}, {287, 0x8F}, {288, 0xBE}, {289, 0xB8}, {290, 0x51},
    {291, 0xEC}, {292, 0x40}, {296, 0xBF}, {297, 0x19}, {298, 0x99}, {299, 0x9A}, {300, 0xBF},
    {301, 0xA3}, {302, 0xD7}, {303, 0x0A}, {304, 0x3E}, {305, 0xF5}, {306, 0xC2}, {307, 0x8F},
    {308, 0x40}, {309, 0x40}, {316, 0x3F}, {317, 0x99}, {318, 0x99}, {319, 0x9A}, {320, 0x3F},
    {321, 0x4C}, {322, 0xCC}, {323, 0xCD}, {344, 0x6E}, {345, 0x2B}, {346, 0x31},
};

// Every multi-byte number of the NIfTI-1 header: offset and size.
std::vector<std::pair<int, int>> NiftiNumberFields() {
  // The list must cover each multi-byte number exactly once, because the swap test derives its
  // expected bytes from it. Offsets left out are text or single bytes, such as 122 and 123, which
  // have no byte order.
  std::vector<std::pair<int, int>> f = {{0, 4}, {32, 4}, {36, 2}};
  for (int i = 0; i < 8; ++i) f.push_back({40 + 2 * i, 2});         // dim
  for (int off = 56; off <= 64; off += 4) f.push_back({off, 4});    // intent_p1..p3
  for (int off : {68, 70, 72, 74}) f.push_back({off, 2});           // intent_code..slice_start
  for (int off = 76; off <= 116; off += 4) f.push_back({off, 4});   // pixdim..scl_inter
  f.push_back({120, 2});                                            // slice_end
  for (int off = 124; off <= 144; off += 4) f.push_back({off, 4});  // cal_max..glmin
  for (int off : {252, 254}) f.push_back({off, 2});                 // qform_code, sform_code
  for (int off = 256; off <= 324; off += 4) f.push_back({off, 4});  // quatern_b..srow_z
  return f;
}

TEST(Nifti, FileStartInEitherByteOrderMatchesTheGoldenBytes) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const std::string seq = Int16Frames(4, big);
    const auto plan = Plan(GoldenVisu(big), seq.size());
    const std::string bytes = Execute(plan.files.at(0), seq);
    // Fatal on purpose: the loop below indexes up to byte 351 and must not run on a shorter file.
    ASSERT_GE(bytes.size(), 352u);
    const Golden& golden = big ? kGoldenBig : kGoldenLittle;
    for (int i = 0; i < 352; ++i) {
      if (i >= 148 && i < 228) continue;  // descrip, below
      const auto it = golden.find(i);
      EXPECT_EQ(static_cast<unsigned char>(bytes[i]), it == golden.end() ? 0 : it->second)
          << "byte " << i;
    }
    std::string descrip = NiftiDescrip();
    // Padding to the full 80 bytes also checks that nothing but zeros follows the text in its
    // field.
    descrip.resize(80, '\0');
    EXPECT_EQ(bytes.substr(148, 80), descrip);
  }
}

TEST(Nifti, SwapReversesEveryNumberFieldLeavesTextAndRestoresWhenAppliedTwice) {
  Nifti1Header h;
  // The header is treated as raw bytes, so its fields need no sensible values. Copying 348 bytes
  // in and out relies on the struct having exactly the size of the file's header, without padding.
  const std::string pattern = test::PatternBytes(348);
  std::memcpy(&h, pattern.data(), 348);
  SwapNifti1Header(h);
  std::string want = pattern;
  // Starts from an unchanged copy and mirrors only the listed fields: for the 4-byte field at 32,
  // byte 32 must come from 35 and 33 from 34. Bytes outside the list keep their old value in the
  // comparison, so a swap that touches text fails too.
  for (auto [off, size] : NiftiNumberFields())
    for (int i = 0; i < size; ++i) want[off + i] = pattern[off + size - 1 - i];
  std::string once(348, '\0');
  std::memcpy(once.data(), &h, 348);
  for (int i = 0; i < 348; ++i) EXPECT_EQ(once[i], want[i]) << "byte " << i;
  SwapNifti1Header(h);
  std::string twice(348, '\0');
  std::memcpy(twice.data(), &h, 348);
  EXPECT_EQ(twice, pattern);
}

using Matrix3 = std::array<std::array<double, 3>, 3>;

// A turn by `degrees` about `axis` (made unit length).
Matrix3 Turn(std::array<double, 3> axis, double degrees) {
  // The rotation formula below holds only for a unit axis. A zero axis has no direction and would
  // divide by zero.
  const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  for (double& x : axis) x /= n;
  const double t = degrees * std::acos(-1.0) / 180, c = std::cos(t), s = std::sin(t);
  const auto [x, y, z] = axis;
  // This is Rodrigues' formula, row by row. A half turn about z gives -1, -1, 1 on the diagonal.
  // The sine of a computed 180 degrees is a tiny number and not exactly 0, so the half-turn cases
  // carry realistic rounding.
  return {{{c + x * x * (1 - c), x * y * (1 - c) - z * s, x * z * (1 - c) + y * s},
           {y * x * (1 - c) + z * s, c + y * y * (1 - c), y * z * (1 - c) - x * s},
           {z * x * (1 - c) - y * s, z * y * (1 - c) + x * s, c + z * z * (1 - c)}}};
}

// One 3D frame whose voxel axes, in RAS, are the columns of `turn` times the spacing.
SeriesDescription OneVolume(const Matrix3& turn, const std::array<double, 3>& spacing) {
  SeriesDescription s;
  s.coreDim = 3;
  s.size = {4, 3, 2};
  s.frameBytes = 4 * 3 * 2 * 2;
  s.slope = {1};
  s.offset = {0};
  s.packages = {SlicePackage{}};
  StackGeometry g;
  g.size = s.size;
  g.spacing = spacing;
  // Each axis is one column of the turn, scaled so that its length is the voxel step. With no turn
  // and a spacing of 0.1, the first axis becomes (-0.1, 0, 0) in LPS.
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r)  // RAS to the LPS the description holds
      g.axis[c][r] = (r < 2 ? -1 : 1) * turn[r][c] * spacing[c];
  g.origin = {-12.5, 7.25, 3.5};
  s.geometry = {g};
  return s;
}

// The qform matrix as NIfTI-1 defines it: a = sqrt(1 - b^2 - c^2 - d^2) (0 where rounding
// takes the sum of squares past 1), columns scaled by pixdim, the third by qfac. Some readers
// take an a below 1e-7 as 0; this one does not, so b, c, d must say a half turn themselves.
std::array<std::array<double, 4>, 3> QformOf(const Nifti1Header& h) {
  const double b = h.quatern_b, c = h.quatern_c, d = h.quatern_d;
  // NIfTI stores only b, c and d; a follows from the four squares adding up to 1. Near a half turn
  // this is a small difference of large numbers, so an error of 1e-7 in the sum already gives an a
  // of about 3e-4.
  const double a2 = 1 - (b * b + c * c + d * d);
  // Past float rounding, (b, c, d) is no rotation: readers refuse it.
  EXPECT_GT(a2, -4e-7) << "b, c, d longer than 1";
  const double a = a2 > 0 ? std::sqrt(a2) : 0;
  // A pixdim[0] of 0 counts as +1; only a negative value flips the third column.
  const double qfac = h.pixdim[0] < 0 ? -1 : 1;
  const double R[3][3] = {
      {a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)},
      {2 * (b * c + a * d), a * a + c * c - b * b - d * d, 2 * (c * d - a * b)},
      {2 * (b * d - a * c), 2 * (c * d + a * b), a * a + d * d - b * b - c * c}};
  const double scale[3] = {h.pixdim[1], h.pixdim[2], qfac * h.pixdim[3]};
  const double offset[3] = {h.qoffset_x, h.qoffset_y, h.qoffset_z};
  std::array<std::array<double, 4>, 3> q{};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) q[r][k] = R[r][k] * scale[k];
    q[r][3] = offset[r];
  }
  return q;
}

// The qform says what the sform says, to float precision, for half turns (where a is 0 and
// float rounding of b, c, d alone would leave a visible rotation), mirrored axes (qfac -1) and
// oblique stacks.
TEST(Nifti, QformMatchesSformForHalfTurnsMirrorsAndObliqueStacks) {
  struct Case {
    std::string name;
    Matrix3 turn;
  };
  // Multiplying by this on the right negates the third column, which makes the determinant -1. A
  // quaternion cannot express that, so the sign has to travel in qfac.
  const Matrix3 mirrorZ = {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};
  const auto times = [](const Matrix3& x, const Matrix3& y) {
    Matrix3 m{};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) m[r][c] += x[r][k] * y[k][c];
    return m;
  };
  std::vector<Case> cases = {
      {"identity", Turn({0, 0, 1}, 0)},
      {"half turn about x", Turn({1, 0, 0}, 180)},
      {"half turn about y", Turn({0, 1, 0}, 180)},
      {"half turn about z", Turn({0, 0, 1}, 180)},
      {"half turn about x=y", Turn({1, 1, 0}, 180)},
      {"half turn about x=y=z", Turn({1, 1, 1}, 180)},
      {"half turn about an oblique axis", Turn({0.3, -0.5, 0.81}, 180)},
      {"oblique 20 degrees", Turn({1, 2, 3}, 20)},
      {"oblique 97 degrees", Turn({-0.2, 1, 0.4}, 97)},
      {"oblique 150 degrees", Turn({0.6, 0.1, -0.7}, 150)},
  };
  // The count is taken before the loop because the vector grows inside it. The ten turns become
  // twenty cases with the mirrored ones in the second half, an order the qfac check below depends
  // on.
  for (std::size_t i = 0, n = cases.size(); i < n; ++i)
    cases.push_back({cases[i].name + ", mirrored", times(cases[i].turn, mirrorZ)});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The animal's axes turn every case into another one, half turns included.
    for (const bool animal : {false, true})
      for (const auto& spacing : {std::array<double, 3>{1, 1, 1}, {0.1, 0.15, 0.7}}) {
        SCOPED_TRACE(c.name + (spacing[0] == 1 ? ", 1 mm voxels" : ", 0.1 x 0.15 x 0.7 mm voxels") +
                     (animal ? ", animal axes" : ""));
        ConvertOptions options;
        options.animalAxes = animal;
        const auto planned = test::PlanEveryFile(OneVolume(c.turn, spacing), options);
        ASSERT_TRUE(planned.ok()) << planned.message;
        const Nifti1Header& h = planned.files[0].header;
        EXPECT_EQ(h.qform_code, animal ? 2 : 1);
        // The animal axes are a rotation and keep handedness, so the expected sign depends on the
        // case alone.
        EXPECT_EQ(h.pixdim[0], i >= cases.size() / 2 ? -1.0f : 1.0f);  // qfac
        const auto q = QformOf(h);
        const float* srow[3] = {h.srow_x, h.srow_y, h.srow_z};
        for (int r = 0; r < 3; ++r) {
          // The tolerance grows with the voxel step: a 0.1 mm column may differ by 1e-7, a 1 mm
          // column by 1e-6. The offsets involve no quaternion and must match exactly.
          for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(q[r][k], srow[r][k], 1e-6 * spacing[k]) << "row " << r << " column " << k;
          EXPECT_EQ(q[r][3], srow[r][3]) << "row " << r;
        }
      }
  }
}

// Expands along the first row and uses only the 3 x 3 part; the origin column is ignored. The sign
// tells whether the voxel axes are mirrored, the size is the voxel volume.
double Det(const std::array<std::array<double, 4>, 3>& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// --orient animal: for every stack, pose and subject type, the matrix is the scanner's turned
// by one fixed rotation (the pose is already in ParaVision's frame), labelled as aligned, with
// the qform saying what the sform says; a Biped keeps the scanner's file as it is.
TEST(Nifti, AnimalAxesAreOneTurnOfTheScannersForEveryStackPoseAndType) {
  struct Case {
    std::string name, orientation, position, subjectPosition, subjectType;
  };
  // Two slices one step along the given direction from (-2, -3, 0).
  const auto stack = [](double x, double y, double z) {
    // The first slice lies at z = 0, so the z step is itself the second z. stack(0, -1, 0) puts
    // the second slice at (-2, -4, 0).
    return "-2 -3 0 " + std::to_string(-2 + x) + " " + std::to_string(-3 + y) + " " +
           std::to_string(z);
  };
  // Each string holds three rows, the third being perpendicular to the slice plane. The cases
  // combine it with their own stack direction, which may run along that row or against it: the
  // feet-first oblique quadruped runs against it.
  const std::string axial = "1 0 0 0 1 0 0 0 1", coronal = "1 0 0 0 0 -1 0 1 0",
                    sagittal = "0 1 0 0 0 -1 1 0 0",
                    oblique = "0.8 0.6 0 -0.48 0.64 0.6 0.36 -0.48 0.8";
  const Case cases[] = {
      {"axial, head first prone, quadruped", axial, stack(0, 0, 1), "Head_Prone", "Quadruped"},
      {"axial, head first supine, no type", axial, stack(0, 0, 1), "Head_Supine", ""},
      {"axial, feet first prone, biped", axial, stack(0, 0, 1), "Foot_Prone", "Biped"},
      // ParaVision's coronal stacks run against r2: a mirrored voxel order (det < 0).
      {"coronal, head first prone, quadruped", coronal, stack(0, -1, 0), "Head_Prone", "Quadruped"},
      {"coronal, feet first prone, no type", coronal, stack(0, -1, 0), "Foot_Prone", ""},
      {"coronal, head first supine, biped", coronal, stack(0, -1, 0), "Head_Supine", "Biped"},
      {"sagittal, head first supine, quadruped", sagittal, stack(2, 0, 0), "Head_Supine",
       "Quadruped"},
      {"sagittal, feet first prone, other animal", sagittal, stack(2, 0, 0), "Foot_Prone",
       "OtherAnimal"},
      {"oblique, head first prone, no type", oblique, stack(0.36, -0.48, 0.8), "Head_Prone", ""},
      {"oblique, feet first prone, quadruped", oblique, stack(-0.36, 0.48, -0.8), "Foot_Prone",
       "Quadruped"},
      {"oblique, head first prone, biped", oblique, stack(0.36, -0.48, 0.8), "Head_Prone", "Biped"},
  };
  ConvertOptions animal;
  animal.animalAxes = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisuFields visu;
    visu.orientation = c.orientation;
    visu.position = c.position;
    visu.subjectPosition = c.subjectPosition;
    visu.subjectType = c.subjectType;
    const std::string seq = Int16Frames(2);
    // The same description is planned twice, with and without the option, so the scanner's plan
    // serves as the reference for the turned one.
    const NiftiFilePlan scanner = Plan(visu, seq.size()).files.at(0);
    const NiftiFilePlan turned = Plan(visu, seq.size(), animal).files.at(0);
    const Nifti1Header& h = turned.header;
    // Only Biped keeps the scanner's axes. An empty type and OtherAnimal are turned like a
    // Quadruped.
    const bool biped = c.subjectType == "Biped";
    EXPECT_EQ(turned.animalFrame, !biped);
    EXPECT_EQ(h.qform_code, biped ? 1 : 2);
    EXPECT_EQ(h.sform_code, biped ? 1 : 2);
    const std::string descrip = h.descrip;
    EXPECT_EQ(descrip, biped ? NiftiDescrip()
                             : NiftiDescrip() + "; animal axes: x right, y rostral, z dorsal");
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k) {
        // Each column of the scanner's matrix is multiplied by the fixed rotation. That includes k
        // = 3, the origin, so the turn is about the world origin and not about the middle of the
        // volume.
        double want = scanner.affine[r][k];
        if (!biped)
          want = kPatientToAnimal[r][0] * scanner.affine[0][k] +
                 kPatientToAnimal[r][1] * scanner.affine[1][k] +
                 kPatientToAnimal[r][2] * scanner.affine[2][k];
        EXPECT_NEAR(turned.affine[r][k], want, 1e-12) << "row " << r << " column " << k;
      }
    // An equal determinant, sign included, means the turn neither mirrors the voxels nor changes
    // their volume.
    EXPECT_NEAR(Det(turned.affine), Det(scanner.affine), 1e-12);
    EXPECT_EQ(h.pixdim[0], Det(scanner.affine) < 0 ? -1.0f : 1.0f);
    const auto q = QformOf(h);
    const float* srow[3] = {h.srow_x, h.srow_y, h.srow_z};
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k) {
        // The sform is the plan's double matrix rounded to float, so it is compared exactly. The
        // rotation part of the qform passes through a quaternion and gets a tolerance.
        EXPECT_EQ(srow[r][k], static_cast<float>(turned.affine[r][k]));
        if (k < 3)  // voxel steps of 1 or 2 mm
          EXPECT_NEAR(q[r][k], srow[r][k], 2e-6) << "qform row " << r << " column " << k;
        else
          EXPECT_EQ(q[r][k], srow[r][k]) << "qoffset " << r;
      }
    // Nothing but the world axes changes: the voxels come from the same frames.
    EXPECT_EQ(turned.frames, scanner.frames);
    EXPECT_EQ(Execute(turned, seq).substr(352), Execute(scanner, seq).substr(352));
  }
}

}  // namespace
}  // namespace palomir
