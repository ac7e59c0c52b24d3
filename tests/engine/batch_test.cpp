// Batch: every scan folder of a subject folder, each into a name built from one save name.
#include "conversion/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fileio.h"
#include "conversion/travic.h"
#include "engine/engine_util.h"
#include "support/fixture.h"

namespace palomir::test {
namespace {

using Strings = std::vector<std::string>;

// The four things a conversion run is handed, as Recorder sees them. The defaulted comparison
// covers all four, so comparing two vectors of Call checks the order of the folders as well as
// what each one was given.
struct Call {
  std::string input, output;
  bool split, x10;
  bool operator==(const Call&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Call.
// A failed comparison then shows the paths in readable form, with the two flags as 1 or 0.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "{" << c.input << ", " << c.output << ", " << c.split << ", " << c.x10 << "}";
}

// A subject folder with scan folders 1, 2 and 12, a plain file and a hidden folder.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names are created out of order, and 12 is there because sorting by text would put it
    // between 1 and 2.
    for (const char* name : {"12", "1", "2", ".hidden"})
      fs::create_directories(tmp.path() / "s" / name);
    // RunBatch is given the path of this file and works on the folders beside it. The second plain
    // file, notes, must not be taken for a scan folder.
    WriteFile(tmp.path() / "s" / "subject", "");
    WriteFile(tmp.path() / "s" / "notes", "");
  }
  // The returned function holds this, so it must not outlive the fixture. With result false it
  // still records the call, then answers Stopped, which lets a test count the folders that were
  // refused.
  ConvertFunction Recorder(bool result = true) {
    return [this, result](const std::string& in, const OutputChoice& out,
                          const ConvertOptions& o) -> RunResult {
      calls.push_back({in, out.ImageName(), o.split, o.scaleX10});
      if (result) return Completed{};
      return Stopped{"refused"};
    };
  }
  std::string S(const std::string& rel) const { return tmp.str("s/" + rel); }

  TempDir tmp;
  std::vector<Call> calls;
};

// Only the last extension of the file name is dropped: rat.old.hdr with folder 5 gives
// rat.old5x.img. The /my.dir case has a dot in the folder part too, which has to stay as it is.
TEST(BatchOutput, AppendsTheFolderNameAndAnXToTheStem) {
  struct Case {
    std::string save, folder, want;
  };
  const std::vector<Case> cases = {
      {"/o/rat.hdr", "1", "/o/rat1x.img"},           {"/o/rat.hdr", "12", "/o/rat12x.img"},
      {"/o/rat.old.hdr", "5", "/o/rat.old5x.img"},   {"/o/rat", "3", "/o/rat3x.img"},
      {"/my.dir/rat.hdr", "2", "/my.dir/rat2x.img"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BatchOutput(ChooseOutput(c.save), c.folder).ImageName(), c.want) << c.save;
}

TEST_F(BatchTest, HandsEveryVisibleScanFolderToTheRunInNumericOrder) {
  EXPECT_EQ(ListScanFolders(S("subject")), (Strings{"1", "2", "12"}));
  const BatchChoices choices = [] {
    return BatchChoice{ChooseOutput("/o/rat.hdr"), ConvertOptions{false, true}};
  };
  EXPECT_TRUE(RunBatch(S("subject"), choices, Recorder()).AllCompleted());
  // The input is the acqp path inside each scan folder. SetUp writes no such file, which does not
  // matter here because Recorder only notes the path.
  EXPECT_EQ(calls, (std::vector<Call>{{S("1/acqp"), "/o/rat1x.img", false, true},
                                      {S("2/acqp"), "/o/rat2x.img", false, true},
                                      {S("12/acqp"), "/o/rat12x.img", false, true}}));
}

TEST_F(BatchTest, ReadsTheSaveNameAndTheOptionsAfreshForEveryFolder) {
  int asked = 0;
  const Strings names = {"/o/a.hdr", "/p/b.hdr", "/q/c.hdr"};
  // The lambda counts its own calls. asked goes up before the options are built, so the second
  // call is the one that gives split true and x10 false. A fourth call would make names.at throw,
  // so asking more than once per folder cannot pass unnoticed.
  const BatchChoices choices = [&] {
    const std::string name = names.at(asked++);
    return BatchChoice{ChooseOutput(name), ConvertOptions{asked == 2, asked != 2}};
  };
  const BatchReport report = RunBatch(S("subject"), choices, Recorder(false));
  // All three folders are refused and all three are still in the report: a Stopped result does not
  // end the batch.
  EXPECT_EQ(report.CompletedCount(), 0u);
  ASSERT_EQ(report.scans.size(), 3u);
  EXPECT_EQ(report.scans[2].folder, "12");
  EXPECT_EQ(report.scans[2].result.reason(), "refused");
  EXPECT_EQ(calls, (std::vector<Call>{{S("1/acqp"), "/o/a1x.img", false, true},
                                      {S("2/acqp"), "/p/b2x.img", true, false},
                                      {S("12/acqp"), "/q/c12x.img", false, true}}));
}

TEST_F(BatchTest, ARunErrorEndsTheBatch) {
  const BatchChoices choices = [] { return BatchChoice{ChooseOutput("/o/rat.hdr"), {}}; };
  auto run = [this](const std::string& in, const OutputChoice& out,
                    const ConvertOptions& o) -> RunResult {
    calls.push_back({in, out.ImageName(), o.split, o.scaleX10});
    // The call is recorded before the throw, so the count of 2 below means that folder 2 was tried
    // and folder 12 was never reached.
    if (calls.size() == 2) throw FileError("Cannot read", in, "broken");
    return Completed{};
  };
  EXPECT_THROW(RunBatch(S("subject"), choices, run), RunError);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(BatchTest, AFolderWhoseImageExistsIsReportedWhileTheOthersConvert) {
  Strings seqs;
  // The order is that of the batch, so seqs[0], seqs[1] and seqs[2] belong to the same folders as
  // report.scans[0], [1] and [2].
  for (const char* name : {"1", "2", "12"}) {
    const Series s = MakeSeries(tmp.path() / "s" / name);
    WriteSeries(s);
    seqs.push_back(s.seq);
  }
  // This is the name that save name rat.hdr and folder 2 lead to, so only the middle scan finds
  // its image already there.
  WriteFile(tmp.path() / "o" / "rat2x.img", "keep");
  RecordingServices ws;
  const BatchChoices choices = [this] {
    return BatchChoice{ChooseOutput(tmp.str("o/rat.hdr")), {}};
  };
  const ConvertFunction run = [&](const std::string& in, const OutputChoice& out,
                                  const ConvertOptions& o) { return Travic(ws, in, out, o); };
  const BatchReport report = RunBatch(S("subject"), choices, run);
  EXPECT_EQ(report.CompletedCount(), 2u);
  ASSERT_EQ(report.scans.size(), 3u);
  // The folder that stopped has the message as its reason; the others none.
  EXPECT_EQ(report.scans[1].result.reason(),
            "An image file exists named " + tmp.str("o/rat2x.img"));
  EXPECT_TRUE(report.scans[0].result && report.scans[2].result);
  EXPECT_EQ(ws.messages, Strings{"An image file exists named " + tmp.str("o/rat2x.img")});
  // These names are in text order, where 12x comes before 1x. There is no rat2x.hdr: the folder
  // that stopped left no header beside the old image.
  EXPECT_EQ(FolderNames(tmp.path() / "o"),
            (Strings{"rat12x.hdr", "rat12x.img", "rat1x.hdr", "rat1x.img", "rat2x.img"}));
  EXPECT_EQ(ReadFile(tmp.path() / "o" / "rat1x.img"), seqs[0]);
  EXPECT_EQ(ReadFile(tmp.path() / "o" / "rat2x.img"), "keep");
  EXPECT_EQ(ReadFile(tmp.path() / "o" / "rat12x.img"), seqs[2]);
  EXPECT_EQ(ws.asks, 0);
}

// The rule of common/errors.h through real runs: bad input ends its series and the batch goes
// on; a file-layer failure ends the batch.
TEST_F(BatchTest, BadInputEndsOneSeriesAFileFailureTheWholeBatch) {
  for (const bool fileFailure : {false, true}) {
    SCOPED_TRACE(fileFailure ? "reco is a FIFO" : "reco has a line over 4 MiB");
    if (fileFailure && !kPosixFileKinds) continue;
    TempDir dir;
    for (const char* name : {"1", "2", "12"}) WriteSeries(MakeSeries(dir.path() / "s" / name));
    WriteFile(dir.path() / "s" / "subject", "");
    // The damage is in the middle scan: folder 1 is converted before it in both cases, and whether
    // folder 12 has output tells if the batch went on.
    const fs::path reco = dir.path() / "s" / "2" / "pdata" / "1" / "reco";
    fs::remove(reco);
    if (fileFailure) {
      MakeFifo(reco);
    } else {
      // The prefix ##$X= and 4,194,305 digits make a line of 4,194,310 characters, just over the
      // 4,194,304 of 4 MiB.
      WriteFile(reco, "##TITLE=Parameter List\n##$X=" + std::string((4u << 20) + 1, '1') + "\n");
    }
    RecordingServices ws;
    const BatchChoices choices = [&] {
      return BatchChoice{ChooseOutput(dir.str("o/rat.hdr")), {}};
    };
    const ConvertFunction run = [&](const std::string& in, const OutputChoice& out,
                                    const ConvertOptions& o) { return Travic(ws, in, out, o); };
    fs::create_directories(dir.path() / "o");
    if (fileFailure) {
      // The error leaves RunBatch without a message to the services. The output of folder 1 stays,
      // and folder 12 is not begun.
      EXPECT_THROW(RunBatch(dir.str("s/subject"), choices, run), FileError);
      EXPECT_TRUE(ws.messages.empty());
      EXPECT_EQ(FolderNames(dir.path() / "o"), (Strings{"rat1x.hdr", "rat1x.img"}));
    } else {
      EXPECT_FALSE(RunBatch(dir.str("s/subject"), choices, run).AllCompleted());
      EXPECT_EQ(ws.messages, Strings{"Travic Error: a line of " + reco.string() +
                                     " is longer than 4 MiB; this is not a parameter file."});
      EXPECT_EQ(FolderNames(dir.path() / "o"),
                (Strings{"rat12x.hdr", "rat12x.img", "rat1x.hdr", "rat1x.img"}));
    }
  }
}

}  // namespace
}  // namespace palomir::test
