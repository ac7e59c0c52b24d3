// NIfTI-1 headers, the intensity rule, splitting, and the executor end to end in memory.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "nifti/nifti_plan.h"
#include "nifti/visu_fixture.h"

namespace palomir {
namespace {

using test::VisuFields;

// Stored int16 values 0, 1, 2, ... little-endian, for `frames` frames of 4 x 3.
std::string Int16Frames(int frames, bool bigEndian = false) {
  std::string out;
  for (int v = 0; v < frames * 12; ++v) {
    const auto u = static_cast<std::uint16_t>(v - 5);
    out += static_cast<char>(bigEndian ? u >> 8 : u & 0xff);
    out += static_cast<char>(bigEndian ? u & 0xff : u >> 8);
  }
  return out;
}

NiftiPlan Plan(const VisuFields& visu, std::uint64_t bytes, NiftiOptions options = {}) {
  const auto load = test::Describe(visu, bytes);
  EXPECT_TRUE(load.series) << load.message;
  auto planned = PlanNifti(*load.series, options);
  EXPECT_TRUE(planned.plan) << planned.message;
  return *planned.plan;
}

std::string Execute(const NiftiFilePlan& file, const std::string& seq) {
  test::MemorySource source(seq);
  test::MemorySink sink;
  EXPECT_EQ(ExecuteNiftiFile(file, source, sink), file.FileBytes());
  EXPECT_EQ(sink.bytes.size(), file.FileBytes());
  return sink.bytes;
}

template <typename T>
T At(const std::string& bytes, std::size_t offset, bool bigEndian = false) {
  char b[sizeof(T)];
  std::memcpy(b, bytes.data() + offset, sizeof(T));
  if (bigEndian != (std::endian::native == std::endian::big)) std::reverse(b, b + sizeof(T));
  T v;
  std::memcpy(&v, b, sizeof(T));
  return v;
}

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
    EXPECT_FLOAT_EQ(At<float>(bytes, 108, big), 352.0f);
    EXPECT_FLOAT_EQ(At<float>(bytes, 112, big), 2.5f);   // scl_slope
    EXPECT_FLOAT_EQ(At<float>(bytes, 116, big), -1.0f);  // scl_inter
    EXPECT_EQ(bytes[123], 10);                           // mm and s
    EXPECT_EQ(std::string(bytes.data() + 148), NiftiDescrip());
    EXPECT_EQ(At<std::int16_t>(bytes, 252, big), 1);
    EXPECT_EQ(At<std::int16_t>(bytes, 254, big), 1);
    EXPECT_FLOAT_EQ(At<float>(bytes, 280, big), -1.0f);  // srow_x[0]: L to R
    EXPECT_FLOAT_EQ(At<float>(bytes, 292, big), 2.0f);   // srow_x[3] = -(-2)
    EXPECT_FLOAT_EQ(At<float>(bytes, 308, big), 3.0f);   // srow_y[3] = -(-3)
    EXPECT_EQ(std::string(bytes.data() + 344, 4), std::string("n+1\0", 4));
    EXPECT_EQ(bytes.substr(348, 4), std::string(4, '\0'));  // no extensions
    // The fast path: the stored bytes unchanged, the surplus not copied.
    EXPECT_EQ(bytes.substr(352), Int16Frames(2, big));
  }
}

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
    EXPECT_FLOAT_EQ(At<float>(bytes, 112, big), 1.0f);
    EXPECT_FLOAT_EQ(At<float>(bytes, 116, big), 0.0f);
    ASSERT_EQ(bytes.size(), 352u + 24 * 4);
    for (int v = 0; v < 24; ++v) {
      const double want = v < 12 ? (v - 5) * 0.5 + 10 : (v - 5) * 3.0 - 2;
      EXPECT_FLOAT_EQ(At<float>(bytes, 352 + 4 * v, big), static_cast<float>(want)) << v;
    }
  }
}

TEST(Nifti, OtherGroupsGoToDimFourAndSplitWritesEachVolume) {
  VisuFields visu;
  visu.frames = 6;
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

  const auto split = Plan(visu, seq.size(), {true, false});
  ASSERT_EQ(split.files.size(), 3u);
  for (int v = 0; v < 3; ++v) {
    const auto& file = split.files[v];
    EXPECT_EQ(file.volume, v);
    EXPECT_EQ(file.header.dim[0], 3);
    EXPECT_EQ(file.frames, (std::vector<int>{2 * v, 2 * v + 1}));
    EXPECT_EQ(Execute(file, seq).substr(352), seq.substr(48 * v, 48));
  }
}

TEST(Nifti, SlicesOutermostAreGatheredPerVolume) {
  VisuFields visu;
  visu.frames = 4;
  visu.groups = "(2, <FG_ECHO>, <>, 0, 0) (2, <FG_SLICE>, <>, 0, 2)";
  visu.groupCount = 2;
  const std::string seq = Int16Frames(4);
  const auto plan = Plan(visu, seq.size());
  EXPECT_EQ(plan.files[0].frames, (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(Execute(plan.files[0], seq).substr(352),
            seq.substr(0, 24) + seq.substr(48, 24) + seq.substr(24, 24) + seq.substr(72, 24));
}

TEST(Nifti, LargeFloatConversionRunsInChunks) {
  // More than one chunk of stored values, a chunk boundary inside a frame.
  VisuFields visu;
  visu.size = "512 300";
  visu.extent = "512 300";
  visu.slope = "2 4";
  std::string seq;
  for (int v = 0; v < 2 * 512 * 300; ++v) {
    const auto u = static_cast<std::uint16_t>(v % 1000);
    seq += static_cast<char>(u & 0xff);
    seq += static_cast<char>(u >> 8);
  }
  const auto plan = Plan(visu, seq.size());
  const std::string bytes = Execute(plan.files[0], seq);
  for (int v : {0, 153599, 153600, 307199})
    EXPECT_FLOAT_EQ(At<float>(bytes, 352 + 4 * static_cast<std::size_t>(v)),
                    static_cast<float>((v % 1000) * (v < 153600 ? 2 : 4)));
}

TEST(Nifti, WithoutVisuParsVoxelSizesOnly) {
  PlainLayout layout;
  layout.dim = {4, 3, 2, 3};
  layout.voxelSize = {0.5, 0.25, 1.5};
  layout.type = WordType::Int32;
  const auto whole = PlanNiftiWithoutGeometry(layout, {false, true});
  ASSERT_TRUE(whole.plan);
  const auto& h = whole.plan->files[0].header;
  EXPECT_EQ(h.qform_code, 0);
  EXPECT_EQ(h.sform_code, 0);
  EXPECT_EQ(h.datatype, 8);
  EXPECT_EQ(h.dim[4], 3);
  EXPECT_FLOAT_EQ(h.pixdim[1], 5.0f);
  EXPECT_FLOAT_EQ(h.pixdim[3], 15.0f);
  EXPECT_EQ(whole.plan->files[0].DataBytes(), 4u * 3 * 2 * 3 * 4);
  const auto split = PlanNiftiWithoutGeometry(layout, {true, false});
  ASSERT_EQ(split.plan->files.size(), 3u);
  EXPECT_EQ(split.plan->files[2].pieces[0].sourceOffset, 2u * 96);
  layout.dim[3] = 40000;
  EXPECT_FALSE(PlanNiftiWithoutGeometry(layout, {}).plan);
}

}  // namespace
}  // namespace palomir
