#include "bids/bids_dataset.h"

#include <gtest/gtest.h>

#include <string>

#include "bids/bids_participants.h"
#include "bids/bids_sidecar.h"
#include "support/fixture.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/outputs.h"
#endif

namespace palomir {
namespace {

// The lab's table as editors write it: a byte-order mark, Windows line ends, blank lines,
// blanks around values, ids with or without sub-, n/a and empty cells alike.
TEST(BidsParticipantsTable, ReadsWhatEditorsWrite) {
  const BidsParticipantsTable t = BidsParticipantsTable::Parse(
      "\xEF\xBB\xBFspecies\tparticipant_id\tsex\r\n\r\n"
      " Rattus norvegicus \t rat_01\tmale\r\n"
      "n/a\tsub-M7\t\n",
      "t");
  EXPECT_EQ(t.columns, (std::vector<std::string>{"species", "sex"}));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows.at("sub-rat01"), (std::vector<std::string>{"Rattus norvegicus", "M"}));
  EXPECT_EQ(t.rows.at("sub-M7"), (std::vector<std::string>{"", ""}));
  EXPECT_THROW(BidsParticipantsTable::Parse("\n\n", "t"), BidsParticipantsError);
}

TEST(BidsSource, TellsTwoAcquisitionsApartAndKnowsOneAgain) {
  BidsSource a;
  a.study = "rat01";
  a.studyDate = "2024-05-06T09:00:00,000+0200";
  a.acquired = "2024-05-06T10:11:12,123+0200";
  a.scan = "2";
  a.reco = "1";
  struct Case {
    const char* name;
    void (*change)(BidsSource&);
    bool sameStudy, sameSeries;
  } cases[] = {
      {"another scan of the study", [](BidsSource& s) { s.scan = "3"; }, true, false},
      {"another year's study of that name",
       [](BidsSource& s) {
         s.studyDate = "2025-01-02T09:00:00,000+0100";
         s.acquired = "2025-01-02T10:00:00,000+0100";
       },
       false, false},
      {"the same study found at another path", [](BidsSource&) {}, true, true},
      {"UIDs decide over folder names and dates",
       [](BidsSource& s) {
         s.studyUid = "1.2.3";
         s.uid = "1.2.3.4";
       },
       false, false},
  };
  for (const Case& c : cases) {
    BidsSource b = a;
    c.change(b);
    EXPECT_EQ(a.StudyKey() == b.StudyKey(), c.sameStudy) << c.name;
    EXPECT_EQ(a.SeriesKey() == b.SeriesKey(), c.sameSeries) << c.name;
  }
  BidsSource withUids = a;
  withUids.studyUid = "1.2.3";
  withUids.uid = "1.2.3.4";
  BidsSource moved = withUids;
  moved.study = "copy of rat01";
  moved.scan = "9";
  EXPECT_EQ(moved.SeriesKey(), withUids.SeriesKey());
  EXPECT_EQ(moved.StudyKey(), withUids.StudyKey());

  // What a sidecar records reads back whole; a sidecar without it has none.
  BidsSidecarFacts facts;
  facts.source = withUids;
  EXPECT_EQ(BidsSourceOfSidecar(BidsSidecarJson("{\"EchoTime\": 0.01}", facts)), withUids);
  EXPECT_EQ(BidsSourceOfSidecar("{\"EchoTime\": 0.01}"), std::nullopt);
  EXPECT_EQ(BidsSourceOfSidecar("not json"), std::nullopt);
}

#ifndef _WIN32

extern "C" void RemoveOutputsAndExit(int signal) {
  RemoveLiveOutputs();
  _exit(128 + signal);
}

// A table being replaced when a terminating signal arrives: the old table or the new one is
// there whole, and no temporary is left. The text is large so that most signals land while it
// is written.
TEST(BidsTables, ASignalDuringAReplacementLeavesNoTemporary) {
  test::TempDir dir;
  const std::string table = (dir.path() / "participants.tsv").string();
  const std::string oldText = "participant_id\n";
  const std::string newText(64u << 20, 'x');
  for (const int delayMs : {0, 1, 5, 20, 60, 150}) {
    ReplaceFileAtomically(table, oldText);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct sigaction action {};
      action.sa_handler = RemoveOutputsAndExit;
      sigfillset(&action.sa_mask);
      sigaction(SIGTERM, &action, nullptr);
      for (;;) ReplaceFileAtomically(table, newText);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"participants.tsv"}) << "after " << delayMs << " ms";
    const auto size = std::filesystem::file_size(table);
    EXPECT_TRUE(size == oldText.size() || size == newText.size()) << size;
  }
}

#endif

}  // namespace
}  // namespace palomir
