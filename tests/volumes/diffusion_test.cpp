// The diffusion tables written from method after a copy: the phase itself over hand-written
// method files, the table writer's limits, and the phase at the end of whole runs.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "analyze/diffusion_tables.h"
#include "bruker/bruker_params.h"
#include "common/fileio.h"
#include "support/free_space.h"
#include "volumes_util.h"

namespace palomir::test {
namespace {

// A space follows every number, the last one included, as in the rows of a written table. So
// Numbers(1, 256) serves both as the list in a method file and, with "\r\n" added, as the expected
// .bval text.
std::string Numbers(int from, int to, int offset = 0) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i + offset) + " ";
  return s;
}

// Directions k = 1..n as (k, 1000 + k, -k): easy to predict after the x flip.
std::string DirectionList(int n) {
  // One direction per line, the order in which PVM_DwGradVec lists them. DirectionTable builds the
  // expected output for the same n, so the two must change together.
  std::string s;
  for (int k = 1; k <= n; ++k)
    s += std::to_string(k) + " " + std::to_string(1000 + k) + " " + std::to_string(-k) + "\n";
  return s;
}
// The list turned on its side: three rows x, y and z with one column per direction. Only x changes
// sign on the way. Direction 2 is listed as "2 1002 -2" and appears as -2, 1002 and -2 in the
// second column; its z was negative already.
std::string DirectionTable(int n) {
  std::string x, y, z;
  for (int k = 1; k <= n; ++k) {
    x += std::to_string(-k) + " ";
    y += std::to_string(1000 + k) + " ";
    z += std::to_string(-k) + " ";
  }
  return x + "\r\n" + y + "\r\n" + z + "\r\n";
}

// Four directions in a flat list: (1, 0, 0), (0, 1, 0), (0, 0, 1) and (0.6, 0.8, 0). Each becomes
// a column of the table below, so the last one reads -0.6, 0.8, 0 downwards. The zeros in the x
// row must not come out as "-0" after the sign change.
const char* const kDirs4 = "1 0 0 0 1 0 0 0 1 0.6 0.8 0";
const char* const kDirs4Table = "-1 0 0 -0.6 \r\n0 1 0 0.8 \r\n0 0 1 0 \r\n";

// One method file and all that the phase may leave behind for it. A table given as nullopt must be
// absent, which is not the same as present and empty.
struct TableCase {
  const char* name;
  // An empty text means that no method file is written at all.
  std::string method;
  std::optional<std::string> bval;  // nullopt: no file
  std::optional<std::string> bvec;
  // Compared whole and in order, so an empty list demands that the phase stays silent.
  std::vector<std::string> messages;  // "{dir}" stands for the folder
};

// Test listings show the case's name, not its bytes.
void PrintTo(const TableCase& c, std::ostream* os) {
  *os << c.name;
}

// The TEST_F cases further down share this fixture and hand RunPhase their own text. They must not
// call GetParam, which has a value only inside a TEST_P.
class DiffusionPhase : public ::testing::TestWithParam<TableCase> {
 protected:
  // Reads the tables with ParamFile open on something else, as the run leaves it, plans them
  // beside scan.img and writes what the plan holds, its refusals shown as the run shows them.
  void RunPhase(const std::string& method) {
    if (!method.empty()) WriteFile(dir.path() / "method", method);
    ParamFile file;
    file.OpenText("left open by the run");
    OutputPlan plan;
    // The plan has a single image, so fileAt can ignore its index. The tables take their stem from
    // this name: scan.img leads to scan.bval and scan.bvec.
    plan.fileCount = 1;
    plan.fileAt = [&](std::size_t) {
      PlannedFile image;
      image.name = dir.str("scan.img");
      return image;
    };
    // Reading and planning both finish before the loop below writes a byte. A list token that
    // throws here therefore leaves no table behind, which AListTokenThatDoesNotConvertThrows
    // checks.
    AddAnalyzeTables(
        plan, ReadMethodDiffusionTables(ws, FindStudyFile(ws, dir.str(), "method", false), file));
    for (const CompanionFile& c : plan.File(0).companions) {
      SafeOutFile out(c.name);
      out.Write(c.bytes);
      out.Commit();
      out.Keep();
    }
    // A refusal concerns one table only. The companions that were accepted are already written by
    // now, so a taken scan.bval does not hold back scan.bvec.
    for (const std::string& refusal : plan.refusals) ws.ShowMessage(refusal);
  }
  // Gives nullopt for a missing file, so that a test can tell "no table" from a table with no
  // text.
  std::optional<std::string> Table(const std::string& ext) const {
    const fs::path p = dir.path() / ("scan" + ext);
    if (!fs::exists(p)) return std::nullopt;
    return ReadFile(p);
  }

  // gtest builds a new fixture for each test, so each case starts with its own folder and message
  // list. A table left by another case would be refused as an existing file.
  TempDir dir;
  RecordingServices ws;
};

TEST_P(DiffusionPhase, WritesTheTablesTheMethodDescribes) {
  const TableCase& c = GetParam();
  RunPhase(c.method);
  EXPECT_EQ(Table(".bval"), c.bval);
  EXPECT_EQ(Table(".bvec"), c.bvec);
  std::vector<std::string> messages;
  for (const std::string& m : c.messages) {
    // The temporary folder is known only at run time, so the marker is filled in here. Only the
    // first "{dir}" is replaced, and 5 is its length. The case writes "{dir}scan.bval" without a
    // separator, so dir.str() has to supply it.
    const std::size_t pos = m.find("{dir}");
    messages.push_back(pos == std::string::npos ? m : std::string(m).replace(pos, 5, dir.str()));
  }
  EXPECT_EQ(ws.messages, messages);
}

// After a replacement the '\n' sits at pos + 1, so the search resumes at pos + 2. A step of one
// would find the same '\n' again and never end. "a\nb" is matched at 1, becomes "a\r\nb", and the
// search goes on from 3.
std::string CrLf(std::string s) {
  for (std::size_t pos = 0; (pos = s.find('\n', pos)) != std::string::npos; pos += 2)
    s.replace(pos, 1, "\r\n");
  return s;
}

// Expected for too many directions only; a list of 257 b-values is dropped without a message.
const std::string kTooMany = "Error: only able to extract 256 or fewer DTI directions";

// Each case name becomes part of a gtest test name, so it must be unique and hold only letters and
// digits. Worked values: 2.5 goes to 2 and 3.5 to 4, since halves go to the even neighbour, while
// 1.4 goes to 1. "@3*(0.5) 0 1 0 0 0 1 @3*(0)" expands to 3 + 6 + 3 = 12 numbers, the four
// directions of three that its sizes announce. The cases with 256 and 257 entries stand on either
// side of the limit.
INSTANTIATE_TEST_SUITE_P(
    Tables, DiffusionPhase,
    ::testing::Values(
        TableCase{"BValuesRoundHalfToEven",
                  ParamText().Array("PVM_DwEffBval", "4", "0 2.5 3.5 1.4").str(),
                  "0 2 4 1 \r\n",
                  std::nullopt,
                  {}},
        TableCase{"DirectionsGetXNegatedAndNegativeZeroWrittenAsZero",
                  ParamText().Array("PVM_DwGradVec", "4, 3", kDirs4).str(),
                  std::nullopt,
                  kDirs4Table,
                  {}},
        TableCase{"BothTablesFromACrLfFile",
                  CrLf(ParamText()
                           .Key("PVM_DwDir", "none")
                           .Array("PVM_DwEffBval", "4", "0 2.5 3.5 1.4")
                           .Array("PVM_DwGradVec", "4, 3", kDirs4)
                           .str()),
                  "0 2 4 1 \r\n",
                  kDirs4Table,
                  {}},
        TableCase{"ListsSpreadOverLinesReadAsOne",
                  ParamText()
                      .Array("PVM_DwEffBval", "4", "0\n1000 2000\n   3000")
                      .Array("PVM_DwGradVec", "4, 3", "1\n0\n0 0 1\n0 0 0 1\n0.6 0.8 0")
                      .str(),
                  "0 1000 2000 3000 \r\n",
                  kDirs4Table,
                  {}},
        TableCase{"RunLengthGroupsReadAsCopies",
                  ParamText()
                      .Array("PVM_DwEffBval", "5", "@3*(0) 1000 2000")
                      .Array("PVM_DwGradVec", "4, 3", "@3*(0.5) 0 1 0 0 0 1 @3*(0)")
                      .str(),
                  "0 0 0 1000 2000 \r\n",
                  "-0.5 0 0 0 \r\n0.5 1 0 0 \r\n0.5 0 1 0 \r\n",
                  {}},
        TableCase{
            "ComponentsRoundTo15Digits",
            ParamText()
                .Array("PVM_DwGradVec", "2, 3", "0.123456789012345678 -1E-5 1e20 0.0001 -0.6 1000")
                .str(),
            std::nullopt,
            "-0.123456789012346 -0.0001 \r\n-1E-5 -0.6 \r\n1E20 1000 \r\n",
            {}},
        TableCase{"SingleBValueAndSingleDirectionGiveNothing",
                  ParamText()
                      .Array("PVM_DwEffBval", "1", "1000")
                      .Array("PVM_DwGradVec", "1, 3", "1 0 0")
                      .str(),
                  std::nullopt,
                  std::nullopt,
                  {}},
        TableCase{"SecondSizeOtherThanThreeGivesNoDirections",
                  ParamText().Array("PVM_DwGradVec", "3, 2", "1 0 0 1 1 1").str(),
                  std::nullopt,
                  std::nullopt,
                  {}},
        TableCase{"TooManyBValuesGiveNothingAndNoMessage",
                  ParamText().Array("PVM_DwEffBval", "257", Numbers(1, 257)).str(),
                  std::nullopt,
                  std::nullopt,
                  {}},
        TableCase{"FullTableOf256Directions",
                  ParamText()
                      .Array("PVM_DwEffBval", "256", Numbers(1, 256))
                      .Array("PVM_DwGradVec", "256, 3", DirectionList(256))
                      .str(),
                  Numbers(1, 256) + "\r\n",
                  DirectionTable(256),
                  {}},
        TableCase{"Over256DirectionsShowTheLimitAndThePhaseGoesOn",
                  ParamText()
                      .Array("PVM_DwGradVec", "257, 3", DirectionList(257))
                      .Array("PVM_DwEffBval", "2", "0 1000")
                      .str(),
                  "0 1000 \r\n",
                  std::nullopt,
                  {kTooMany}},
        TableCase{"FewerNumbersThanAnnouncedBeforeTheEndGiveNothing",
                  "##TITLE=Parameter List\n##$PVM_DwEffBval=( 4 )\n0 1000 2000\n",
                  std::nullopt,
                  std::nullopt,
                  {}},
        TableCase{"ASecondListOfAKindMeetsTheFirstFile",
                  ParamText()
                      .Array("PVM_DwEffBval", "2", "0 1000")
                      .Array("PVM_DwEffBval", "2", "5 7")
                      .str(),
                  "0 1000 \r\n",
                  std::nullopt,
                  {"Error: file exists named {dir}scan.bval"}},
        TableCase{"TitleFollowedByMoreTextIsAccepted",
                  ParamText("##TITLE=Parameter List, ParaVision 6.0.1")
                      .Array("PVM_DwEffBval", "2", "0 1000")
                      .str(),
                  "0 1000 \r\n",
                  std::nullopt,
                  {}},
        TableCase{"AnotherTitleGivesNothing",
                  ParamText("##TITLE=Parameter Listing").Array("PVM_DwEffBval", "2", "0 1").str(),
                  std::nullopt,
                  std::nullopt,
                  {}},
        TableCase{"NoMethodGivesNothing", "", std::nullopt, std::nullopt, {}}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

// The two tables are refused one by one: the older .bval keeps its bytes and is named in the
// message, while the .bvec beside it is still written.
TEST_F(DiffusionPhase, AnExistingBValueTableIsKeptAndTheDirectionsAreStillWritten) {
  WriteFile(dir.path() / "scan.bval", "older table");
  RunPhase(ParamText()
               .Array("PVM_DwEffBval", "4", "0 2.5 3.5 1.4")
               .Array("PVM_DwGradVec", "4, 3", kDirs4)
               .str());
  EXPECT_EQ(Table(".bval"), "older table");
  EXPECT_EQ(Table(".bvec"), kDirs4Table);
  EXPECT_EQ(ws.messages,
            std::vector<std::string>{"Error: file exists named " + dir.str("scan.bval")});
}

// A token has to convert as a whole. "12-4" begins with a valid number, yet it must throw and not
// be read as 12.
TEST_F(DiffusionPhase, AListTokenThatDoesNotConvertThrows) {
  EXPECT_THROW(RunPhase(ParamText().Array("PVM_DwEffBval", "3", "0 12-4 1000").str()), RunError);
  EXPECT_EQ(Table(".bval"), std::nullopt);
}

TEST(ValueTableText, RefusesSizesOutsideTheTableAndPutsEachColumnOnItsLine) {
  // The table is filled from index 1 up to and including kValueTableSize. Each entry equals its
  // own position, so the text shows directly which positions were picked and in what order.
  TValueTable table{};
  for (int i = 1; i <= kValueTableSize; ++i) table[i] = i;
  // Zero and negative sizes, then products just past the 768 entries: 769 * 1 and 257 * 3 = 771.
  // The last pair multiplies to 2^32, which does not fit a 32-bit int and could wrap to 0, so the
  // limit has to hold without relying on that product.
  const struct {
    int count, columns;
  } refused[] = {{0, 1}, {1, 0}, {-1, 3}, {769, 1}, {257, 3}, {1 << 30, 4}};
  for (const auto& r : refused)
    EXPECT_EQ(ValueTableText(table, r.count, r.columns), std::nullopt) << r.count;
  // Line r holds positions r, r + Columns, ...
  EXPECT_EQ(ValueTableText(table, 4, 2), "1 3 5 7 \r\n2 4 6 8 \r\n");
  const std::optional<std::string> full = ValueTableText(table, 256, 3);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->substr(0, 8), "1 4 7 10");
  EXPECT_EQ(full->substr(full->size() - 11), " 765 768 \r\n");
}

// ---------------------------------------------------------------------------------------------
// The phase at the end of whole runs

class RunTables : public SeriesTest {};

TEST_F(RunTables, SplitRunNamesTheTablesAfterTheLastVolume) {
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split);
    // Both passes share one folder, and names left by the first would make the second refuse to
    // write.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    SeriesShape shape;
    shape.volumes = 3;
    Series s = Make(shape);
    // This replaces the whole text of the method file, so the field of view is stated again beside
    // the diffusion lists.
    s.method = ParamText()
                   .Array("PVM_FovCm", "2", "3 3")
                   .Array("PVM_DwEffBval", "3", "0 1000 2000")
                   .Array("PVM_DwGradVec", "3, 3", "1 0 0 0 1 0 0 0 1")
                   .str();
    ASSERT_TRUE(Convert(s, split));
    // Three volumes give scan1 to scan3 when split, and the one set of tables goes with scan3.
    // Unsplit, it goes with scan.
    const std::string stem = split ? "scan3" : "scan";
    EXPECT_EQ(ReadFile(Out(stem + ".bval")), "0 1000 2000 \r\n");
    EXPECT_EQ(ReadFile(Out(stem + ".bvec")), "-1 0 0 \r\n0 1 0 \r\n0 0 1 \r\n");
    const std::vector<std::string> plain = {"scan.bval", "scan.bvec", "scan.hdr", "scan.img"};
    const std::vector<std::string> numbered = {"scan1.hdr", "scan1.img",  "scan2.hdr",
                                               "scan2.img", "scan3.bval", "scan3.bvec",
                                               "scan3.hdr", "scan3.img"};
    EXPECT_EQ(OutNames(), split ? numbered : plain);
    EXPECT_TRUE(ws.messages.empty());
  }
}

TEST_F(RunTables, TheTablesAreInThePairsGroupAndItsFreeSpace) {
  Series s = Make();
  s.method = ParamText()
                 .Array("PVM_FovCm", "2", "3 3")
                 .Array("PVM_DwEffBval", "2", "0 1000")
                 .Array("PVM_DwGradVec", "2, 3", "1 0 0 0 1 0")
                 .str();
  WriteSeries(s);
  fs::create_directories(dir.path() / "out");
  const std::string bval = "0 1000 \r\n", bvec = "-1 0 \r\n0 1 \r\n0 0 \r\n";
  // The whole group in bytes: the image, the 348 bytes of an Analyze header and both tables. Here
  // the tables add 9 and 19 bytes, line ends included.
  const std::int64_t needed =
      static_cast<std::int64_t>(s.seq.size() + 348 + bval.size() + bvec.size());
  {
    // One byte short of the group. The image alone would fit, but nothing may be written, not even
    // the image.
    ScopedFreeBytes disk({needed - 1});
    EXPECT_FALSE(Travic(ws, (s.recoFolder / "2dseq").string(), ChooseOutput(OutStr("scan.img")),
                        ConvertOptions{false, false}));
    ASSERT_EQ(ws.messages.size(), 1u);
    EXPECT_EQ(ws.messages[0].rfind("There is not enough free space", 0), 0u) << ws.messages[0];
    EXPECT_TRUE(OutNames().empty());
  }
  // The recorder is shared by both runs, and the last check expects the second one to be silent.
  ws.messages.clear();
  // Exactly the needed amount must be enough, so the limit is inclusive.
  ScopedFreeBytes disk({needed, needed});
  std::vector<WrittenFile> written;
  ASSERT_TRUE(Travic(ws, (s.recoFolder / "2dseq").string(), ChooseOutput(OutStr("scan.img")),
                     ConvertOptions{false, false}, &written));
  // One group: the image first, its header and tables after it.
  EXPECT_EQ(written, (std::vector<WrittenFile>{{OutStr("scan.img"), OutputKind::Image},
                                               {OutStr("scan.hdr"), OutputKind::Header},
                                               {OutStr("scan.bval"), OutputKind::Table},
                                               {OutStr("scan.bvec"), OutputKind::Table}}));
  EXPECT_EQ(ReadFile(Out("scan.bval")), bval);
  EXPECT_EQ(ReadFile(Out("scan.bvec")), bvec);
  EXPECT_TRUE(ws.messages.empty());
}

// "1.0.0" starts as a readable number, but the rest of the token makes it invalid. The error must
// stop the run before the image is written, not after the copy when the tables are due.
TEST_F(RunTables, AFailingListTokenEndsTheSeriesNamingTheParameterBeforeAnythingIsWritten) {
  Series s = Make();
  s.method =
      ParamText().Array("PVM_FovCm", "2", "3 3").Array("PVM_DwEffBval", "2", "0 1.0.0").str();
  EXPECT_FALSE(Convert(s, false));
  EXPECT_EQ(ws.messages, std::vector<std::string>{"Travic Error: PVM_DwEffBval: '1.0.0' is not a "
                                                  "valid floating point value"});
  EXPECT_TRUE(OutNames().empty());
  // Asserted first because back() on an empty vector is undefined. The last status text must be
  // empty, so a failed run clears its status line too.
  ASSERT_FALSE(ws.statusTexts.empty());
  EXPECT_EQ(ws.statusTexts.back(), "");
}

}  // namespace
}  // namespace palomir::test
