// One conversion run from a series folder to an Analyze pair, on small series written here.
#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <locale>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "analyze/convert.h"
#include "bruker/bruker_params.h"
#include "common/fileio.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "conversion/travic.h"
#include "engine/engine_util.h"
#include "support/fixture.h"
#include "support/free_space.h"

namespace palomir::test {
namespace {

using Strings = std::vector<std::string>;

// The header a run should write: the defaults with the run's geometry, and the scale 1 and 0
// of a series without visu_pars.
TAnalyzeHdr WantHeader(std::array<std::int16_t, 5> dim, std::int16_t datatype, std::int16_t bitpix,
                       std::array<float, 3> pixdim) {
  // Nothing here sets pixdim[0], so it keeps what InitAnalyzeHdr gave it. The other fields that
  // are not assigned below keep their defaults too, and a run that changes one of them fails the
  // byte comparison.
  TAnalyzeHdr h;
  InitAnalyzeHdr(h);
  h.funused1 = 1.0f;
  h.funused2 = 0.0f;
  // dim[0] is the number of dimensions in use, dim[1] to dim[3] are the voxel counts and dim[4] is
  // the volume count. The array passed in therefore starts with the rank, not with the width.
  for (int i = 0; i < 5; ++i) h.dim[i] = dim[i];
  h.datatype = datatype;
  h.bitpix = bitpix;
  // The three sizes move up by one because pixdim[0] is not a voxel size. pixdim[1] belongs to
  // dim[1], and so on.
  for (int i = 0; i < 3; ++i) h.pixdim[i + 1] = pixdim[i];
  for (int i = 0; i < 3; ++i) SetOriginator(h, i, 0);
  return h;
}

// The default fixture series: 4 x 3 voxels, 2 slices, 16-bit, FOV 30 mm; the slice separation
// line follows the mode line, so the default 2.0 stays.
TAnalyzeHdr DefaultHeader(std::int16_t volumes = 1) {
  // The rank is 4 only with more than one volume; a single volume gives rank 3 and still has
  // dim[4] = 1. The voxel sizes are 30 / 4 = 7.5 and 30 / 3 = 10. Data type 4 with 16 bits is the
  // Analyze signed short.
  return WantHeader({static_cast<std::int16_t>(volumes > 1 ? 4 : 3), 4, 3, 2, volumes}, 4, 16,
                    {7.5f, 10.0f, 2.0f});
}

// Both headers are turned into bytes by the same function, so the byte order of the file plays no
// part here; it is settled earlier, when the file is read. Comparing bytes covers the fields no
// test names, and a failure gives the offset of the field that differs.
void ExpectHeader(const TAnalyzeHdr& got, const TAnalyzeHdr& want) {
  const std::string g = HeaderBytes(got), w = HeaderBytes(want);
  for (int i = 0; i < 348; ++i)
    EXPECT_EQ(static_cast<unsigned char>(g[i]), static_cast<unsigned char>(w[i]))
        << "header byte " << i;
}

// The pattern includes the line end, so the whole title line has to match and the new title is
// passed without one. The result is a changed copy; the caller has to store it back into the
// series.
std::string ChangeTitles(const std::string& text, const std::string& title) {
  return ReplaceAll(text, "##TITLE=Parameter List\n", title + "\n");
}

// Each test gets a new fixture object, so the temporary folder and the recorded messages start
// empty. The series goes to S and the results to out, which lets a listing of out show just what
// the run left there. Within one test the records keep adding up over several runs.
class RunTest : public ::testing::Test {
 protected:
  // The run does not create a missing output folder, as the file layer failure test shows, so the
  // folder has to exist before a conversion starts.
  void SetUp() override { fs::create_directories(tmp.path() / "out"); }

  // This only builds the texts and voxel bytes; WriteSeries puts them on disk. Tests change the
  // series between the two steps, and an edit made after writing would have no effect on the run.
  Series Make(const SeriesShape& shape = {}) { return MakeSeries(tmp.path() / "S", shape); }
  static std::string SeqPath(const Series& s) { return (s.recoFolder / "2dseq").string(); }
  std::string Out(const std::string& name) const { return tmp.str("out/" + name); }
  Strings OutFiles() const { return FolderNames(tmp.path() / "out"); }
  std::string OutBytes(const std::string& name) const {
    return ReadFile(tmp.path() / "out" / name);
  }
  TAnalyzeHdr OutHeader(const std::string& name, bool bigEndian = false) const {
    // The caller has to say which byte order to expect. The header follows the data, so a
    // big-endian series needs true here or its fields come out swapped.
    return ReadHeaderFile(tmp.path() / "out" / name, bigEndian);
  }
  // Writes the series and converts it from the file 2dseq; an empty output is the chooser's.
  bool Run(const Series& s, const std::string& output, bool split = false, bool x10 = false) {
    WriteSeries(s);
    // No value makes Travic ask the services for a name, which uses up one of the scripted
    // outputAnswers. A given name skips that question, so asks stays at 0.
    const auto given = output.empty() ? std::nullopt : std::optional(ChooseOutput(output));
    // Travic's result also carries a reason for a failure. It is reduced to success here, and a
    // test that needs the reason calls Travic itself.
    return static_cast<bool>(Travic(ws, SeqPath(s), given, ConvertOptions{split, x10}));
  }

  TempDir tmp;
  RecordingServices ws;
};

// ---------------------------------------------------------------------------------------------
// Complete runs

TEST_F(RunTest, CopiesTheSeriesAndWritesItsHeaderShowingProgress) {
  // Three volumes of two slices make 6 slices, which is the progress maximum expected below. The
  // position goes from 1 to 6 and then back to 0, with one message pump for each slice.
  const Series s = Make({.volumes = 3});
  ASSERT_TRUE(Run(s, Out("scan.img")));
  EXPECT_TRUE(ws.messages.empty());
  EXPECT_EQ(OutFiles(), (Strings{"scan.hdr", "scan.img"}));
  EXPECT_EQ(OutBytes("scan.img"), s.seq);
  ExpectHeader(OutHeader("scan.hdr"), DefaultHeader(3));
  EXPECT_EQ(ws.statusTexts, (Strings{"Processing: " + SeqPath(s), ""}));
  EXPECT_EQ(ws.repaints, 1);
  EXPECT_EQ(ws.progressMax, 6);
  EXPECT_EQ(ws.positions, (std::vector<int>{1, 2, 3, 4, 5, 6, 0}));
  EXPECT_EQ(ws.pumps, 6);
  EXPECT_EQ(ws.asks, 0);
}

TEST_F(RunTest, WritesTheHeaderInTheDataByteOrderAndNeverTouchesTheVoxels) {
  const Series s = Make({.byteOrder = "bigEndian"});
  ASSERT_TRUE(Run(s, Out("scan.img")));
  const std::string hdr = OutBytes("scan.hdr");
  // The header starts with its own size as a 32-bit number: 348 is 0x015C, so big-endian order
  // gives 00 00 01 5C. The length 4 is needed because the text starts with zero bytes, where a
  // plain C string would end at once.
  EXPECT_EQ(hdr.substr(0, 4), std::string("\0\0\x01\x5C", 4));
  ExpectHeader(OutHeader("scan.hdr", true), DefaultHeader());
  EXPECT_EQ(OutBytes("scan.img"), s.seq);
}

TEST_F(RunTest, FindsTheStudyFilesFromAnyFileOfTheSeriesOrAFolderAbove) {
  // The scan folder sits one level down, so study/subject lies beside it and not in it. From that
  // path the run has to search downwards, while from acqp or reco it starts inside the series.
  const Series s = MakeSeries(tmp.path() / "study" / "1");
  WriteSeries(s);
  const Strings inputs = {(s.recoFolder / "2dseq").string(), (s.recoFolder / "reco").string(),
                          (s.root / "acqp").string(), tmp.str("study/subject")};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Every input needs a name of its own. The images stay in the folder, and a second run to the
    // same name would stop because the file exists.
    const std::string name = "scan" + std::to_string(i);
    ASSERT_TRUE(
        Travic(ws, inputs[i], ChooseOutput(Out(name + ".img")), ConvertOptions{false, false}))
        << inputs[i];
    EXPECT_EQ(OutBytes(name + ".img"), s.seq) << inputs[i];
    ExpectHeader(OutHeader(name + ".hdr"), DefaultHeader());
  }
  EXPECT_TRUE(ws.messages.empty());
}

TEST_F(RunTest, ScalingMultipliesAllThreeVoxelSizes) {
  struct Case {
    std::string name;
    bool x10;
    bool separationFirst;  // an ACQ_SLICE_SEPN line that the mode line does not hide
    std::array<float, 3> pixdim;
  };
  // The factor 10 applies to the slice direction as well: 7.5, 10 and 2 become 75, 100 and 20.
  // When a separation of 1.5 is read from acqp, the third size becomes 15 in place of the scaled
  // default.
  const std::vector<Case> cases = {
      {"unscaled", false, false, {7.5f, 10, 2}},
      {"scaled, default slice separation", true, false, {75, 100, 20}},
      {"scaled, read slice separation", true, true, {75, 100, 15}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    Series s = Make();
    // This replaces the whole acqp text, so it no longer states a number of volumes. The 48 bytes
    // of 2dseq are one volume of 4 x 3 x 2 voxels of 2 bytes, which gives the single volume
    // expected below.
    if (c.separationFirst)
      s.acqp = ParamText().Array("ACQ_slice_sepn", "1", "1.5").Key("NI", "2").str();
    const std::string name = "scan" + std::to_string(i);
    ASSERT_TRUE(Run(s, Out(name + ".img"), false, c.x10)) << c.name;
    ExpectHeader(OutHeader(name + ".hdr"), WantHeader({3, 4, 3, 2, 1}, 4, 16, c.pixdim));
  }
}

TEST_F(RunTest, TheSizeOf2dseqSetsTheVolumeCountWhenItHoldsWholeVolumes) {
  struct Case {
    std::string name;
    int volumes;          // as acqp says
    std::uint64_t bytes;  // of 2dseq; one volume is 48 bytes
    std::int16_t dim0, dim4;
  };
  // The file size wins over acqp in both directions: 144 / 48 = 3 volumes although acqp says 1,
  // and 96 / 48 = 2 although it says 3. With 101 bytes there are two whole volumes and 5 bytes
  // left over.
  const std::vector<Case> cases = {
      {"exact", 2, 96, 4, 2},
      {"more", 1, 144, 4, 3},
      {"fewer", 3, 96, 4, 2},
      {"one", 2, 48, 3, 1},
      {"surplus not a whole volume", 2, 96 + 5, 4, 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Series s = Make({.volumes = c.volumes, .seqBytes = c.bytes});
    const std::string name = "scan" + std::to_string(i);
    ASSERT_TRUE(Run(s, Out(name + ".img"))) << c.name;
    const TAnalyzeHdr h = OutHeader(name + ".hdr");
    EXPECT_EQ(h.dim[0], c.dim0) << c.name;
    EXPECT_EQ(h.dim[4], c.dim4) << c.name;
    // The image holds whole volumes only, so its length agrees with the header. Of the 101 bytes
    // in the surplus case the first 96 are written and the last 5 are dropped.
    EXPECT_EQ(OutBytes(name + ".img"), s.seq.substr(0, 48u * c.dim4)) << c.name;
  }
  EXPECT_TRUE(ws.messages.empty());
}

TEST_F(RunTest, TheSaveChooserIsAskedAgainWhileItsImageOrHeaderExists) {
  WriteFile(tmp.path() / "out" / "taken.img", "keep");
  WriteFile(tmp.path() / "out" / "other.hdr", "keep too");
  const Series s = Make();
  // The first answer is refused because taken.img exists, though taken.hdr was named. The second
  // is refused for its header, other.hdr. The third is free, and only its last extension is
  // exchanged, so the pair keeps the .t1 part of its name.
  ws.outputAnswers = {Out("taken.hdr"), Out("other.img"), Out("new.t1.hdr")};
  ASSERT_TRUE(Run(s, ""));
  EXPECT_EQ(ws.asks, 3);
  EXPECT_EQ(ws.messages, (Strings{"An image file exists named " + Out("taken.img"),
                                  "An image file exists named " + Out("other.hdr")}));
  EXPECT_EQ(OutFiles(), (Strings{"new.t1.hdr", "new.t1.img", "other.hdr", "taken.img"}));
  EXPECT_EQ(OutBytes("taken.img"), "keep");
  EXPECT_EQ(OutBytes("other.hdr"), "keep too");
  EXPECT_EQ(OutBytes("new.t1.img"), s.seq);

  // A name without an extension gets both: plain.img and plain.hdr.
  ws.outputAnswers = {Out("plain")};
  ASSERT_TRUE(Run(s, ""));
  EXPECT_EQ(OutBytes("plain.img"), s.seq);
  EXPECT_EQ(FileSizeBytes(Out("plain.hdr")), 348);
}

TEST_F(RunTest, FreeSpaceExactlyEnoughPasses) {
  // The space asked for counts one header for each volume, even when the volumes go into one file:
  // 96 bytes of voxels and 696 bytes of headers make 792. One byte less ends the run, as a case in
  // StopCases shows.
  ScopedFreeBytes disk({2 * 48 + 2 * 348});
  ASSERT_TRUE(Run(Make({.volumes = 2}), Out("scan.img")));
  EXPECT_TRUE(ws.messages.empty());
  // This proves that the scripted free space was used. Without it, a run that skipped the query or
  // asked the real disk would pass as well.
  ASSERT_FALSE(disk.roots().empty());
}

TEST_F(RunTest, SizeIsTestedOnlyAfterTheOutputNameAndTheFreeSpace) {
  // The cast is needed because shifting a plain int by 40 bits is undefined. The amount is large
  // enough that the free space cannot be what ends the run.
  ScopedFreeBytes disk({std::int64_t{1} << 40});
  // A volume needs 48 bytes, so 40 are too few. One question to the chooser and one free-space
  // query, both counted below, show that those steps came before the size test.
  const Series s = Make({.seqBytes = 40});
  ws.outputAnswers = {Out("scan.hdr")};
  EXPECT_FALSE(Run(s, ""));
  EXPECT_EQ(ws.asks, 1);
  EXPECT_EQ(disk.roots().size(), 1u);
  EXPECT_EQ(ws.messages, Strings{"The image file is smaller than expected." + SeqPath(s)});
  EXPECT_TRUE(OutFiles().empty());
}

TEST_F(RunTest, AFileLayerFailureEndsTheRunWithAnErrorAndClearsTheStatus) {
  ScopedFreeBytes disk({std::int64_t{1} << 40});
  const Series s = Make();
  // A failure to write comes out as an exception, unlike the early ends below, which return false
  // with a message. The status line is cleared on this path too, and the missing folder is not
  // created.
  EXPECT_THROW(Run(s, tmp.str("missing/scan.img")), RunError);
  EXPECT_TRUE(ws.messages.empty());
  EXPECT_EQ(ws.statusTexts, (Strings{"Processing: " + SeqPath(s), ""}));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

// ---------------------------------------------------------------------------------------------
// Every early end: its message, and nothing written.

struct StopCase {
  std::string name{};
  SeriesShape shape{};
  std::function<void(Series&)> edit{};         // before the series is written
  std::function<void(const Series&)> after{};  // after it is written
  std::vector<std::int64_t> freeBytes{};       // scripted free space; empty: the real disk
  // Only whether this is empty matters. With any text the run gets out/scan.img; the placeholder
  // itself is not filled in.
  std::string output = "{out}";                // empty: ask, and the chooser cancels
  // A file with known content is put at the image path before the run, and it has to be unchanged
  // afterwards.
  bool outputExists = false;
  // {out} {hdr} {seq} {study} stand for the paths; a message ending in '*' is a prefix.
  Strings messages{};
  // Most cases stop before the copy is announced, so the one status change is the clearing at the
  // end. A case that gets further, or stops sooner, sets its own list.
  Strings status = {""};
};

std::string Fill(std::string text, const std::string& out, const std::string& seq,
                 const std::string& study) {
  // The closing brace is part of each pattern, so {seq} does not match the start of {seqdir}. The
  // folder part keeps its trailing separator, which is why a message can say {seqdir}reco.
  text = ReplaceAll(text, "{out}", out);
  text = ReplaceAll(text, "{hdr}", HeaderNameFor(out));
  text = ReplaceAll(text, "{seqdir}", FolderPart(seq));
  text = ReplaceAll(text, "{seq}", seq);
  return ReplaceAll(text, "{study}", study);
}

// The placeholder has to stay at the end: the locale test cuts off its five characters to put in
// its own path. The volume count follows the path with no space between them.
const std::string kFreeImage =
    "There is not enough free space on the destination disk to save the image: {out}";
const std::string kTravicError = "Travic Error: *";

std::vector<StopCase> StopCases() {
  // The sizes sit right at the limits. One volume is 48 bytes, or 48 / 1048576 = 4.57763671875E-5
  // Mb, and 256 x 256 x 12 x 2 bytes are exactly 1.5 Mb. 65538 and 65540 would become 2 and 4 if
  // cut to 16 bits, the true sizes, so only a range test can notice them. In the header case the
  // first free-space answer serves the image and the second, 347, is one byte short of a header.
  return {
      {.name = "2dseq missing",
       .after = [](const Series& s) { fs::remove(s.recoFolder / "2dseq"); },
       .messages = {"Travic error: Unable to find the file named '2dseq' in the path {study}"},
       .status = {}},
      {.name = "reco title",
       .edit = [](Series& s) { s.reco = ChangeTitles(s.reco, "##TITLE=Parameter Listing"); },
       .messages = {"Travic error: 'recon' file should start with 'TITLE=PARAMETER LIST'."}},
      {.name = "acqp title",
       .edit = [](Series& s) { s.acqp = ChangeTitles(s.acqp, "##TITLE=Parameter Listing"); },
       .messages = {"Travic error: 'acqp' file should start with 'TITLE=PARAMETER LIST'."}},
      {.name = "four reco sizes",
       .edit = [](Series& s) { s.reco = ReplaceAll(s.reco, "( 2 )\n4 3\n", "( 4 )\n4 3 2 1\n"); },
       .messages = {"Travic Error: RECO_SIZE specifies a 4 dimensional file. This software only "
                    "converts 2-4D images."}},
      {.name = "zero width",
       .shape = {.x = 0},
       .messages = {"Travic Error: Some dimensions equal zero."}},
      {.name = "zero slices",
       .shape = {.slices = 0},
       .messages = {"Travic Error: Some dimensions equal zero."}},
      {.name = "empty 2dseq",
       .shape = {.seqBytes = 0},
       .messages = {"Travic Error: No slices to convert: 2dseq is empty."}},
      {.name = "no volumes and no whole volume in 2dseq",
       .shape = {.volumes = 0, .seqBytes = 30},
       .messages = {"Travic Error: No slices to convert."}},
      {.name = "output exists",
       .outputExists = true,
       .messages = {"An image file exists named {out}"}},
      {.name = "chooser cancelled", .output = "", .messages = {}},
      {.name = "free space one byte short",
       .freeBytes = {48 + 348 - 1},
       .messages = {kFreeImage + "Volumes = 1 Mb per volume = 4.57763671875E-5"}},
      {.name = "free space for two volumes one byte short",
       .shape = {.volumes = 2},
       .freeBytes = {2 * 48 + 2 * 348 - 1},
       .messages = {kFreeImage + "Volumes = 2 Mb per volume = 4.57763671875E-5"}},
      {.name = "free space of a 1.5 Mb volume",
       .shape = {.x = 256, .y = 256, .slices = 12},
       .freeBytes = {1572864 + 348 - 1},
       .messages = {kFreeImage + "Volumes = 1 Mb per volume = 1.5"}},
      {.name = "free-space query fails",
       .freeBytes = {-1},
       .messages = {kFreeImage + "Volumes = 1 Mb per volume = 4.57763671875E-5"}},
      {.name = "2dseq too small",
       .shape = {.seqBytes = 40},
       .messages = {"The image file is smaller than expected.{seq}"}},
      {.name = "header cannot be saved",
       .freeBytes = {std::int64_t{1} << 40, 347},
       .messages = {"There is not enough free space on the destination disk to save the "
                    "header. {hdr}",
                    "Travic: Error saving header."},
       .status = {"Processing: {seq}", ""}},
      {.name = "negative width", .shape = {.x = -4, .seqBytes = 48}, .messages = {kTravicError}},
      {.name = "negative slices",
       .shape = {.slices = -2, .seqBytes = 48},
       .messages = {kTravicError}},
      {.name = "negative volumes, no whole volume in 2dseq",
       .shape = {.volumes = -1, .seqBytes = 50},
       .messages = {kTravicError}},
      {.name = "a slice count beyond 16 bits",
       .edit = [](Series& s) { s.acqp = ReplaceAll(s.acqp, "##$NI=2", "##$NI=65538"); },
       .messages = {"Travic Error: NI is 65538; an Analyze header holds sizes from -32768 to "
                    "32767."}},
      {.name = "a row beyond 16 bits",
       .edit = [](Series& s) { s.reco = ReplaceAll(s.reco, "( 2 )\n4 3\n", "( 2 )\n65540 3\n"); },
       .messages = {"Travic Error: RECO_SIZE is 65540; an Analyze header holds sizes from -32768 "
                    "to 32767."}},
      {.name = "a reco line of run-length groups beyond the cap",
       .edit =
           [](Series& s) {
             // Each group is 17 characters long and unfolds to 768 x 10 = 7680. The line is about
             // 1 MB in the file, below the cap, but would grow to some 450 million characters, so
             // the limit has to be applied while the groups are unfolded.
             std::string groups;
             while (groups.size() < 1000000) groups += "@768*(AAAAAAAAAA)";
             s.reco += groups + "\n";
           },
       .messages = {"Travic Error: a line of {seqdir}reco is longer than 4 MiB; this is not a "
                    "parameter file."}},
      {.name = "more volumes than 16 bits hold",
       .shape = {.x = 1,
                 .y = 1,
                 .slices = 1,
                 .wordType = "_8BIT_UNSGN_INT",
                 .bytesPerVoxel = 1,
                 .seqBytes = 32768},
       .messages = {kTravicError}},
  };
}

// A front end that asks the run to stop (the command line, on a signal during a split run)
// gets the files complete before the next one begins, and the run says how far it got.
TEST_F(RunTest, AStopAskedForBeforeAFileKeepsTheWholeFilesAndSaysHowFar) {
  struct StoppingServices : RecordingServices {
    int allowed = 0, asked = 0;
    // The first calls, as many as allowed says, return false and the later ones true. The question
    // comes once before each volume, so allowed is also the number of volumes that get written.
    bool StopRequested() override { return ++asked > allowed; }
  };
  struct Case {
    const char* output;
    int allowed;
    Strings files;
    const char* report;  // the last message; nullptr for none
  };
  // An image and its header, or a .nii file and its .json, count as one step, so 2 allowed steps
  // leave four files. A stop before the first file leaves nothing and gives no report.
  const Case cases[] = {
      {"scan.img",
       2,
       {"scan1.hdr", "scan1.img", "scan2.hdr", "scan2.img"},
       "Travic: The run ended after 2 of 4 volumes; the complete pairs end with {out}scan2.img."},
      {"scan.nii",
       3,
       {"scan1.json", "scan1.nii", "scan2.json", "scan2.nii", "scan3.json", "scan3.nii"},
       "Travic: The run ended after 3 of 4 files; the complete files end with {out}scan3.nii."},
      // Each compressed file is put in place only once the next one is read: a stop still
      // keeps every file before it.
      {"scan.nii.gz",
       2,
       {"scan1.json", "scan1.nii.gz", "scan2.json", "scan2.nii.gz"},
       "Travic: The run ended after 2 of 4 files; the complete files end with "
       "{out}scan2.nii.gz."},
      {"scan.img", 0, {}, nullptr},
  };
  const Series s = Make({.volumes = 4});
  WriteSeries(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " after " + std::to_string(c.allowed));
    // The cases share the output folder and some share names. Files left by an earlier case would
    // block the next run and would appear in its listing.
    fs::remove_all(tmp.path() / "out");
    fs::create_directories(tmp.path() / "out");
    StoppingServices stopping;
    stopping.allowed = c.allowed;
    std::vector<WrittenFile> written;
    // A stopped run counts as not successful even though its finished files stay. The list filled
    // through the last argument has to name as many files as the folder holds.
    EXPECT_FALSE(Travic(stopping, SeqPath(s), ChooseOutput(Out(c.output)),
                        ConvertOptions{true, false}, &written));
    EXPECT_EQ(OutFiles(), c.files);
    EXPECT_EQ(written.size(), c.files.size());
    if (c.report) {
      ASSERT_FALSE(stopping.messages.empty());
      // Out with an empty name gives the folder path with its separator, so the file name in the
      // report can follow it directly. Only the last message is compared.
      EXPECT_EQ(stopping.messages.back(), ReplaceAll(c.report, "{out}", Out("")));
    } else {
      EXPECT_TRUE(stopping.messages.empty());
    }
  }
}

TEST_F(RunTest, EveryEarlyEndShowsItsMessageAndWritesNothing) {
  for (const StopCase& c : StopCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RecordingServices w;
    fs::create_directories(dir.path() / "out");
    Series s = MakeSeries(dir.path() / "S", c.shape);
    // The two hooks sit on either side of WriteSeries: edit changes the texts in memory, and after
    // changes the files on disk, for instance by removing 2dseq.
    if (c.edit) c.edit(s);
    WriteSeries(s);
    if (c.after) c.after(s);
    const std::string out = dir.str("out/scan.img");
    if (c.outputExists) WriteFile(out, "keep");
    // The scripted free space is in force while this object lives, which is until the end of the
    // loop step. It stays empty when a case gives no numbers, and the run then asks the real disk.
    std::optional<ScopedFreeBytes> disk;
    if (!c.freeBytes.empty()) disk.emplace(c.freeBytes);
    // Joining an empty name adds a trailing separator, which the message about a missing 2dseq
    // shows after its path.
    const std::string seq = SeqPath(s), study = (s.recoFolder / "").string();

    EXPECT_FALSE(Travic(w, seq, c.output.empty() ? std::nullopt : std::optional(ChooseOutput(out)),
                        ConvertOptions{false, true}));

    // This has to be an assertion that stops the test, because the loop below uses the expected
    // count to index the recorded messages.
    ASSERT_EQ(w.messages.size(), c.messages.size());
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      const std::string want = Fill(c.messages[i], out, seq, study);
      if (!want.empty() && want.back() == '*')
        EXPECT_EQ(w.messages[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1))
            << w.messages[i];
      else
        EXPECT_EQ(w.messages[i], want);
    }
    Strings status;
    for (const auto& t : c.status) status.push_back(Fill(t, out, seq, study));
    EXPECT_EQ(w.statusTexts, status);
    // No progress position means that no slice was copied. This holds as well for the header case,
    // which has already shown its Processing status.
    EXPECT_TRUE(w.positions.empty());
    EXPECT_EQ(w.asks, c.output.empty() ? 1 : 0);
    if (c.outputExists) {
      EXPECT_EQ(FolderNames(dir.path() / "out"), Strings{"scan.img"});
      EXPECT_EQ(ReadFile(out), "keep");
    } else {
      EXPECT_TRUE(FolderNames(dir.path() / "out").empty());
    }
  }
}

TEST_F(RunTest, TheLargestVolumeCountAHeaderHoldsStillConverts) {
  // One-voxel volumes of one byte make the volume count equal to the file size. 32767 is the
  // largest signed 16-bit value; one more byte ends the run in StopCases.
  const Series s = Make({.x = 1,
                         .y = 1,
                         .slices = 1,
                         .wordType = "_8BIT_UNSGN_INT",
                         .bytesPerVoxel = 1,
                         .seqBytes = 32767});
  ASSERT_TRUE(Run(s, Out("scan.img")));
  EXPECT_EQ(OutHeader("scan.hdr").dim[4], 32767);
  EXPECT_EQ(OutBytes("scan.img"), s.seq);
}

// ---------------------------------------------------------------------------------------------
// Series the plain reading gets wrong, each with the fault it mends.

TEST_F(RunTest, NewerTitleLinesAreAccepted) {
  Series s = Make();
  // The text after the comma is allowed, while "Parameter Listing" is refused in StopCases.
  // Accepting anything that merely starts with the old title would therefore be too loose.
  const std::string title = "##TITLE=Parameter List, ParaVision 6.0.1";
  s.reco = ChangeTitles(s.reco, title);
  s.acqp = ChangeTitles(s.acqp, title);
  s.method = ChangeTitles(s.method, title);
  ASSERT_TRUE(Run(s, Out("scan.img")));
  EXPECT_TRUE(ws.messages.empty());
  ExpectHeader(OutHeader("scan.hdr"), DefaultHeader());  // 7.5 mm voxels: method was read
}

TEST_F(RunTest, CarriageReturnLineFeedFilesReadLikeLineFeedFiles) {
  Series s = Make({.volumes = 2});
  // Only the parameter texts are changed. The voxel bytes stay as they are, since a byte that
  // equals a line feed is data there.
  s.reco = ReplaceAll(s.reco, "\n", "\r\n");
  s.acqp = ReplaceAll(s.acqp, "\n", "\r\n");
  s.method = ReplaceAll(s.method, "\n", "\r\n");
  ASSERT_TRUE(Run(s, Out("scan.img")));
  EXPECT_TRUE(ws.messages.empty());
  ExpectHeader(OutHeader("scan.hdr"), DefaultHeader(2));
  EXPECT_EQ(OutBytes("scan.img"), s.seq);
}

TEST_F(RunTest, RunLengthTranspositionReadsAsZeros) {
  Series s = Make();
  s.reco = ReplaceAll(s.reco, "##$RECO_transposition=( 2 )\n0\n",
                      "##$RECO_transposition=( 18 )\n@18*(0)\n");
  // If the fixture's text changed, the replacement would find nothing and the test would pass on
  // the unedited series. This check stops it first.
  ASSERT_NE(s.reco.find("@18*(0)"), std::string::npos);
  ASSERT_TRUE(Run(s, Out("scan.img")));
  EXPECT_TRUE(ws.messages.empty());
  ExpectHeader(OutHeader("scan.hdr"), DefaultHeader());
}

TEST_F(RunTest, FloatDataGetsItsOwnDataType) {
  // Data type 16 with 32 bits is the Analyze float. The sizes are the default ones, so the type
  // and the bit count are what differ from the default header.
  const Series s = Make({.wordType = "_32BIT_FLOAT", .bytesPerVoxel = 4});
  ASSERT_TRUE(Run(s, Out("scan.img")));
  ExpectHeader(OutHeader("scan.hdr"), WantHeader({3, 4, 3, 2, 1}, 16, 32, {7.5f, 10, 2}));
  EXPECT_EQ(OutBytes("scan.img"), s.seq);
}

TEST_F(RunTest, TransposedSinglePackageSwapsTheAxesOfTheHeaderOnly) {
  Series s = Make({.x = 6, .y = 4, .withMethod = false});
  // Both slices carry the transposition 1, so width and height change places in the header: 6 x 4
  // becomes 4 x 6. The voxel sizes move with them, 4 / 4 = 1.0 first and then 3 / 6 = 0.5. The
  // voxel bytes keep their order.
  s.reco = ParamText()
               .Key("RECO_wordtype", "_16BIT_SGN_INT")
               .Key("RECO_byte_order", "littleEndian")
               .Array("RECO_size", "2", "6 4")
               .Array("RECO_transposition", "2", "1 1")
               .Array("RECO_fov", "2", "3 4")
               .str();
  ASSERT_TRUE(Run(s, Out("scan.img")));
  EXPECT_TRUE(ws.messages.empty());
  ExpectHeader(OutHeader("scan.hdr"), WantHeader({3, 4, 6, 2, 1}, 4, 16, {1.0f, 0.5f, 2.0f}));
  EXPECT_EQ(OutBytes("scan.img"), s.seq);
}

TEST_F(RunTest, ThreeDimensionalReconstructionIsOneVolumeOfItsOwnSlices) {
  Series s = Make({.x = 8, .y = 6, .slices = 5});
  s.reco = ParamText()
               .Key("RECO_wordtype", "_16BIT_SGN_INT")
               .Key("RECO_byte_order", "littleEndian")
               .Array("RECO_size", "3", "8 6 5")
               .Array("RECO_fov", "3", "1.6 1.2 1.0")
               .str();
  // NI is 1 here, so the five slices have to come from the third number of RECO_size. The field of
  // view from method gives 16 / 8, 12 / 6 and 10 / 5, which is 2 mm in each direction.
  s.acqp = ParamText().Key("NI", "1").Key("ACQ_nr_completed", "1").str();
  s.method = ParamText().Array("PVM_FovCm", "3", "1.6 1.2 1.0").str();
  ASSERT_TRUE(Run(s, Out("scan.img")));
  EXPECT_TRUE(ws.messages.empty());
  ExpectHeader(OutHeader("scan.hdr"), WantHeader({3, 8, 6, 5, 1}, 4, 16, {2, 2, 2}));
  EXPECT_EQ(OutBytes("scan.img"), s.seq);
}

TEST_F(RunTest, MultiEchoSeriesTakesItsPackagesFromMethod) {
  // Seven echoes in one package: read as seven packages the row would be cut in seven.
  Series s = Make({.x = 8, .y = 6, .slices = 7});
  s.reco = ParamText()
               .Key("RECO_wordtype", "_16BIT_SGN_INT")
               .Key("RECO_byte_order", "littleEndian")
               .Array("RECO_size", "2", "8 6")
               .Array("RECO_transposition", "7", "1 1 1 1 1 1 1")
               .Array("RECO_fov", "2", "3 3")
               .str();
  // ACQ_ns_list_size says 7, but PVM_NSPacks in method says 1 and has to win. The transposition
  // then swaps the axes to 6 x 8, with voxel sizes 30 / 6 = 5 and 30 / 8 = 3.75.
  s.acqp = ParamText().Key("ACQ_ns_list_size", "7").Key("NI", "7").str();
  s.method = ParamText().Array("PVM_FovCm", "2", "3 3").Key("PVM_NSPacks", "1").str();
  ASSERT_TRUE(Run(s, Out("scan.img")));
  EXPECT_TRUE(ws.messages.empty());
  ExpectHeader(OutHeader("scan.hdr"), WantHeader({3, 6, 8, 7, 1}, 4, 16, {5.0f, 3.75f, 2.0f}));
  EXPECT_EQ(OutBytes("scan.img"), s.seq);
}

TEST_F(RunTest, AValueLineThatReadsLikeAKeyIsNoKey) {
  // ParaVision stores the scan name as a line of values: <Nigra 1> filters to NIGRA 1.
  Series s = Make({.volumes = 1});
  // The new lines come before NR, where a reader that searches for NI by its filtered text would
  // stop at the scan name. With one slice a volume is 24 bytes, and the 48 bytes would be counted
  // as two volumes.
  s.acqp = ReplaceAll(s.acqp, "##$NR=", "##$ACQ_scan_name=( 64 )\n<Nigra 1>\n##$NR=");
  ASSERT_TRUE(Run(s, Out("scan.img")));
  EXPECT_TRUE(ws.messages.empty());
  ExpectHeader(OutHeader("scan.hdr"), DefaultHeader());  // 4 x 3 x 2, not 4 x 3 x 1 x 2
}

TEST_F(RunTest, WithoutASliceSeparationInAcqpTheMethodsSliceDistanceIsUsed) {
  Series s = Make();  // its ACQ_slice_sepn hides behind the mode line, so none is read
  // The distance 0.5 takes the place of the default 2.0 and is then scaled with the other sizes,
  // which gives 5. The field of view is still 30 mm, so the first two stay 75 and 100.
  s.method = ParamText()
                 .Array("PVM_FovCm", "2", "3 3")
                 .Array("PVM_SPackArrSliceDistance", "1", "0.5")
                 .str();
  ASSERT_TRUE(Run(s, Out("scan.img"), false, true));
  ExpectHeader(OutHeader("scan.hdr"), WantHeader({3, 4, 3, 2, 1}, 4, 16, {75, 100, 5}));
}

// Copying the bytes reads the bit pattern without breaking the aliasing rules. Shifts on the
// result give the same bytes on any host, which a direct look at the float's memory would not.
std::uint32_t FloatBits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

TEST_F(RunTest, TheScannersIntensityScaleGoesIntoTheHeader) {
  // An empty text leaves its key out altogether, so a case can have a slope without an offset. The
  // frame count stays at 2 to match the two values in each list.
  const auto visu = [](const std::string& slope, const std::string& offs) {
    ParamText p;
    p.Key("VisuCoreFrameCount", "2");
    if (!slope.empty()) p.Line("##$VisuCoreDataSlope=( 2 )").Line(slope);
    if (!offs.empty()) p.Line("##$VisuCoreDataOffs=( 2 )").Line(offs);
    return p.str();
  };
  const float runLengthSlope = 34.358978614728045f;
  struct Case {
    std::string name;
    std::optional<std::string> visuPars;  // beside reco; nullopt: none
    float slope, offset;
    bool fifo = false;  // visu_pars is a FIFO
    bool inScanFolder = false;
    std::string notice = {};  // after the notice's prefix and the path; empty: none
  };
  // The header has room for one slope and one offset, so they are used only when both frames
  // agree. If either list differs between frames, the pair goes back to 1 and 0 and no message is
  // shown. A file beside acqp is not used either.
  const std::vector<Case> cases = {
      {"one slope and offset for every frame", visu("2.5 2.5", "-3 -3"), 2.5f, -3.0f},
      {"slope without offset", visu("0.000245341790903415 0.000245341790903415", ""),
       0.000245341790903415f, 0.0f},
      {"slopes differ", visu("2.5 3", "0 0"), 1.0f, 0.0f},
      {"offsets differ", visu("2.5 2.5", "0 1"), 1.0f, 0.0f},
      {"slope in run-length form", visu("@2*(34.358978614728045)", "@2*(0)"), runLengthSlope, 0.0f},
      {"no visu_pars", std::nullopt, 1.0f, 0.0f},
      {"unreadable text", std::string("\x7F\x45LF\0\0garbage"), 1.0f, 0.0f},
      {"a FIFO", std::nullopt, 1.0f, 0.0f, true},
      {"only beside acqp, not beside reco", visu("2.5 2.5", ""), 1.0f, 0.0f, false, true},
  };
  for (const bool big : {false, true}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name + (big ? ", big-endian" : ", little-endian"));
      RecordingServices w;
      TempDir dir;
      const Series s =
          MakeSeries(dir.path() / "S", {.byteOrder = big ? "bigEndian" : "littleEndian"});
      WriteSeries(s);
      // The file has to exist before the run, and the folder is the point of the last case: the
      // same text that sets the scale beside reco has no effect in the scan folder.
      const fs::path visuPath = (c.inScanFolder ? s.root : s.recoFolder) / "visu_pars";
      if (c.visuPars) WriteFile(visuPath, *c.visuPars);
      if (c.fifo) {
        if (!kPosixFileKinds) continue;
        MakeFifo(visuPath);
      }
      const std::string out = dir.str("scan.img");
      ASSERT_TRUE(Travic(w, SeqPath(s), ChooseOutput(out), ConvertOptions{false, false}));
      // A FIFO here costs only the scale: the run still succeeds and shows a notice. The same kind
      // of file in place of reco or 2dseq ends the run with an error.
      const std::string prefix = "Travic: The intensity scale is left at 1: ";
      EXPECT_EQ(w.messages, c.fifo ? Strings{prefix + "Cannot open \"" + visuPath.string() +
                                             "\": it is a FIFO, not a regular file"}
                            : c.notice.empty() ? Strings{}
                                               : Strings{prefix + visuPath.string() + c.notice});
      TAnalyzeHdr want = DefaultHeader();
      want.funused1 = c.slope;
      want.funused2 = c.offset;
      ExpectHeader(ReadHeaderFile(dir.path() / "scan.hdr", big), want);
      // Offsets 112-119 as the file holds them.
      const std::string bytes = ReadFile(dir.path() / "scan.hdr").substr(112, 8);
      // The expected bytes are built from the bit pattern and not through the header reader, so an
      // error shared by reader and writer would show. 2.5 is 0x40200000: big-endian files hold 40
      // 20 00 00 and little-endian ones 00 00 20 40.
      std::string expected;
      for (const float f : {c.slope, c.offset})
        for (int b = 0; b < 4; ++b)
          expected += static_cast<char>(FloatBits(f) >> (8 * (big ? 3 - b : b)));
      EXPECT_EQ(bytes, expected);
      EXPECT_EQ(ReadFile(dir.path() / "scan.img"), s.seq);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile input: never a hang, never memory without bound.

TEST_F(RunTest, AStudyFileThatIsNotARegularFileEndsTheRunNamingIt) {
  struct Case {
    std::string name;
    std::function<fs::path(const Series&)> spoil;  // gives the path the message names
    std::string reason;
    std::string action = "Cannot open";
    bool posixOnly = true;  // a FIFO or a device
  };
  // The regular file has to go first, because a FIFO or a link cannot be created at a path that is
  // in use.
  const auto replace = [](const fs::path& p) {
    fs::remove(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"reco is a FIFO",
       [&](const Series& s) {
         const fs::path p = replace(s.recoFolder / "reco");
         MakeFifo(p);
         return p;
       },
       "it is a FIFO, not a regular file"},
      {"reco links to /dev/zero",
       [&](const Series& s) {
         // The link is judged by its target, but the message names the link. Reading the target
         // would not come to an end, so its kind has to be checked before its content is read.
         const fs::path p = replace(s.recoFolder / "reco");
         fs::create_symlink("/dev/zero", p);
         return p;
       },
       "it is a device, not a regular file"},
      {"method links to /dev/urandom",
       [&](const Series& s) {
         const fs::path p = replace(s.root / "method");
         fs::create_symlink("/dev/urandom", p);
         return p;
       },
       "it is a device, not a regular file"},
      {"2dseq is a FIFO",
       [&](const Series& s) {
         // Opening a FIFO that has no writer normally blocks the reader. A missing check would
         // thus show up as a test that hangs, not as one that fails.
         const fs::path p = replace(s.recoFolder / "2dseq");
         MakeFifo(p);
         return p;
       },
       "it is a FIFO, not a regular file"},
      {"acqp over 64 MiB",
       [&](const Series& s) {
         const fs::path p = s.root / "acqp";
         // One byte over the limit is enough to be refused. The file is enlarged in place, so it
         // still starts with a proper acqp text, and its size is the sole reason for the error.
         fs::resize_file(p, kMaxParamFileBytes + 1);  // sparse: no disk is used
         return p;
       },
       "the file is larger than 64 MiB", "Cannot read", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.posixOnly && !kPosixFileKinds) continue;
    TempDir dir;
    RecordingServices w;
    const Series s = MakeSeries(dir.path() / "S");
    WriteSeries(s);
    const fs::path spoilt = c.spoil(s);
    fs::create_directories(dir.path() / "out");
    try {
      Travic(w, SeqPath(s), ChooseOutput(dir.str("out/scan.img")), ConvertOptions{false, false});
      // This is reached only when Travic returns without throwing. The explicit try block is used
      // because the text of the error is compared as well as its type.
      ADD_FAILURE() << "no error";
    } catch (const RunError& e) {
      EXPECT_EQ(std::string(e.what()), c.action + " \"" + spoilt.string() + "\": " + c.reason);
    }
    EXPECT_TRUE(w.messages.empty());
    EXPECT_TRUE(FolderNames(dir.path() / "out").empty());
    // The error may come before any status is shown, so an empty list is accepted. Once something
    // was shown, the last entry has to be the clearing one.
    if (!w.statusTexts.empty()) {
      EXPECT_EQ(w.statusTexts.back(), "");
    }
  }
}

// Runs out of memory in the middle of the acqp phase, as it shows its first message (an EPI
// scan read as big-endian says so).
class OutOfMemoryServices : public RecordingServices {
 public:
  void ShowMessage(const std::string& text) override {
    // Only the first message fails. The flag is set before the throw, so the later message about
    // the lack of memory is recorded, and the test can tell that the failure took place.
    if (!failed) {
      failed = true;
      throw std::bad_alloc();
    }
    RecordingServices::ShowMessage(text);
  }
  bool failed = false;
};

TEST_F(RunTest, RunningOutOfMemoryEndsTheRunWithAMessage) {
  Series s = Make();
  // The EPI flag and the big-endian option together bring up the message on which the services
  // throw. Without either of them the run would have no reason to show it, and the check of failed
  // guards against that.
  s.acqp = ReplaceAll(s.acqp, "##END=", "##$BLIP_EPI=Yes\n##END=");
  WriteSeries(s);
  OutOfMemoryServices w;
  ConvertOptions options;
  options.epiBigEndian = true;
  const RunResult result = Travic(w, SeqPath(s), ChooseOutput(Out("scan.img")), options);
  EXPECT_FALSE(result);
  EXPECT_TRUE(w.failed);
  // The same text is given twice, as the reason in the result and as a shown message, so a caller
  // that looks at just one of them still learns the cause.
  EXPECT_EQ(result.reason(),
            "Travic Error: Not enough memory to convert the series of " + SeqPath(s) + ".");
  EXPECT_EQ(w.messages, Strings{"Travic Error: Not enough memory to convert the series of " +
                                SeqPath(s) + "."});
  EXPECT_EQ(w.statusTexts, Strings{""});
  EXPECT_TRUE(OutFiles().empty());
}

// Switches the C and C++ locales to a decimal comma while it lives.
class CommaLocale {
 public:
  CommaLocale()
      : previousCxx_(std::locale::global(std::locale(std::locale::classic(), new Comma))) {
    // The call with a null pointer only asks for the current name. A later call may overwrite the
    // text it points to, so it is copied into a string before the loop tries other names.
    const char* current = std::setlocale(LC_ALL, nullptr);
    previousC_ = current ? current : "C";
    // These locales may not be installed. setlocale returns null for a missing one and changes
    // nothing, so the loop goes on to the next name. If none is found, the C locale keeps its
    // point.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "nl_NL.UTF-8"})
      if (std::setlocale(LC_ALL, name)) {
        cLocale_ = true;
        break;
      }
  }
  // Both locales belong to the whole process, so they have to be put back or later tests would run
  // with the comma.
  ~CommaLocale() {
    std::setlocale(LC_ALL, previousC_.c_str());
    std::locale::global(previousCxx_);
  }
  // A copy would restore the old locales a second time, possibly while the original object still
  // needs the comma.
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;
  bool cLocale() const { return cLocale_; }

 private:
  struct Comma : std::numpunct<char> {
    // This affects C++ streams. The C functions follow setlocale, which is why the constructor
    // changes the two separately. The locale object owns the facet and deletes it.
    char do_decimal_point() const override { return ','; }
  };
  std::locale previousCxx_;
  std::string previousC_;
  bool cLocale_ = false;
};

TEST_F(RunTest, NumbersUseAPointWhateverTheLocale) {
  CommaLocale comma;
  if (!comma.cLocale())
    std::cout << "[   NOTE   ] no comma C locale installed; checking the C++ locale only\n";
  const Series s = Make({.x = 256, .y = 256, .slices = 12});
  // One byte short makes the run end with the message that contains a fraction, 1.5. A number
  // formatted by the current locale would read 1,5 there.
  ScopedFreeBytes disk({1572864 + 348 - 1});
  EXPECT_FALSE(Run(s, Out("scan.img")));
  EXPECT_EQ(ws.messages, Strings{kFreeImage.substr(0, kFreeImage.size() - 5) + Out("scan.img") +
                                 "Volumes = 1 Mb per volume = 1.5"});
  RecordingServices w;
  // The other direction is reading: with a decimal comma, a parser that follows the locale would
  // stop at the point and take 2 from 2.5.
  const Float3 f = ParseFloat3(w, "2.5 0.25");
  EXPECT_EQ(f.A, 2.5f);
  EXPECT_EQ(f.B, 0.25f);
  EXPECT_TRUE(w.messages.empty());
  ParamFile list;
  list.OpenText("1.5e1 -0.5\n");
  TValueTable t{};
  // The table is filled from index 1, not 0, so the two numbers are at t[1] and t[2]. 1.5e1 also
  // checks that an exponent is read, giving 15.
  EXPECT_TRUE(ReadNumberList(list, t, 2));
  EXPECT_EQ(t[1], 15.0);
  EXPECT_EQ(t[2], -0.5);
}

}  // namespace
}  // namespace palomir::test
