// Reading the scanner's parameter files: the line reader, the value helpers, number lists, the
// three reading phases and the study-file locator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "analyze/convert.h"
#include "bruker/bruker_params.h"
#include "common/fileio.h"
#include "common/paths.h"
#include "engine/engine_util.h"
#include "series/data_scale.h"
#include "support/fixture.h"

namespace palomir::test {
namespace {

using Lines = std::vector<std::string>;

// Runs the reader until AtEnd, so the count of lines is part of what the callers check. Empty
// input never enters the loop and gives no line at all, while an empty line inside the text comes
// back as an empty string.
Lines AllLines(const std::string& bytes) {
  ParamFile f;
  f.OpenText(bytes);
  Lines lines;
  while (!f.AtEnd()) lines.push_back(ReadParamLine(f));
  return lines;
}

// Splits on spaces only. The space added to the line closes the last token, and the check for an
// empty token makes runs of spaces, leading or trailing ones included, add nothing to the result.
// Tests use it where the values matter but the exact spacing between them does not.
Lines Tokens(const std::string& line) {
  Lines out;
  std::string t;
  for (char c : line + ' ') {
    if (c != ' ') {
      t += c;
    } else if (!t.empty()) {
      out.push_back(t);
      t.clear();
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Line reader

TEST(ReadParamLine, KeepsExactlyTheSixtyNineCharactersAndUpperCasesLetters) {
  // The set counts up as 5 signs with the space, 10 digits, '=' and '_', and 52 letters: the 69 of
  // the test's name.
  const std::string keptSet =
      " +-./0123456789=_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  int kept = 0;
  for (int b = 0; b < 256; ++b) {
    // These three bytes would split or cut the text between X and Y, so the check for exactly one
    // line would fail for a reason that has nothing to do with filtering.
    if (b == '\r' || b == '\n' || b == 26) continue;  // line and file ends, tested below
    // The letters on both sides show whether the byte itself was kept or dropped: "X-Y" stays as
    // it is, "X#Y" shrinks to "XY". They also make sure that the line is never empty.
    const Lines lines = AllLines(std::string("X") + static_cast<char>(b) + "Y");
    ASSERT_EQ(lines.size(), 1u) << "byte " << b;
    // Byte 0 is looked up correctly too: find on a std::string searches its 69 characters and not
    // the terminating zero, so want is false for it.
    const bool want = keptSet.find(static_cast<char>(b)) != std::string::npos;
    EXPECT_EQ(IsKeptChar(static_cast<unsigned char>(b)), want) << "byte " << b;
    if (want) {
      ++kept;
      // toupper leaves digits, signs and the space alone, so one expectation covers the letters
      // and the other kept bytes.
      EXPECT_EQ(lines[0], std::string("X") + static_cast<char>(std::toupper(b)) + "Y") << b;
    } else {
      EXPECT_EQ(lines[0], "XY") << "byte " << b;
    }
  }
  EXPECT_EQ(kept, 69);
}

TEST(ReadParamLine, SplitsAndFiltersLikeTheScannerFilesNeed) {
  struct Case {
    std::string bytes;
    Lines lines;
  };
  // Only the brackets and the comma go from "( 30, 3 )"; its spaces stay, which is why the
  // expected value is " 30 3 ". A line end at the very end of the text adds no empty line, but two
  // in a row do. Some literals are broken in two after a hex escape because the escape would
  // otherwise swallow a following d or C as one more hex digit.
  const std::vector<Case> cases = {
      {"##TITLE=Parameter List\n", {"TITLE=PARAMETER LIST"}},
      {"##$RECO_WORDTYPE=_16BIT_SGN_INT\n", {"RECO_WORDTYPE=_16BIT_SGN_INT"}},
      {"##$Reco_Size=( 2 )\n256 256\n", {"RECO_SIZE= 2 ", "256 256"}},
      {"##$PVM_DWGRADVEC=( 30, 3 )", {"PVM_DWGRADVEC= 30 3 "}},
      {"\ta#$()b,<>@*:\"'c\x80\xE9\xFF"
       "d",
       {"ABCD"}},
      {"A\r\nB\r\n", {"A", "B"}},  // CR LF is one line end
      {"A\rB\nC", {"A", "B", "C"}},
      {"A\n\nB", {"A", "", "B"}},
      {"A\r\rB", {"A", "", "B"}},
      {"A\n\r\nB", {"A", "", "B"}},
      {"AB\x1A"
       "CD\nEF\n",
       {"AB"}},  // byte 26 ends the file
      {"A\n\x1A"
       "B",
       {"A"}},
      {"", {}},
      {"A@B", {"AB"}},      // an at sign outside a repeat group is dropped
      {"@3*(1\n", {"31"}},  // so is an unfinished group
  };
  for (const auto& c : cases) EXPECT_EQ(AllLines(c.bytes), c.lines) << "'" << c.bytes << "'";
}

// A group is written as @count*(value), and the reader expands it while it reads the line, so code
// further on sees plain values. In the third line "@2*(1.5) 7" has to become three tokens: the
// group must not run into the number after it.
TEST(ReadParamLine, RunLengthGroupReadsAsThatManyValues) {
  const Lines lines = AllLines("##$RECO_TRANSPOSITION=( 18 )\n@18*(0)\n@2*(1.5) 7\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "RECO_TRANSPOSITION= 18 ");
  EXPECT_EQ(Tokens(lines[1]), Lines(18, "0"));
  EXPECT_EQ(Tokens(lines[2]), (Lines{"1.5", "1.5", "7"}));
}

// The flag has to come from the raw bytes, since the returned text has lost its hashes. "##" alone
// is a key line although its text is empty, whereas " #$B=1" and "#$#C" are not, because the two
// hashes must be the first two bytes of the line.
TEST(ReadParamLine, TellsWhetherTheLineBeganWithTwoHashes) {
  const std::vector<std::pair<std::string, std::vector<bool>>> cases = {
      {"##$NI=3\n<Nigra 1>\n##TITLE=x\r\n", {true, false, true}},
      {"$$ @vis= A\n #$B=1\n#$#C\n", {false, false, false}},
      {"##", {true}},
      {"#", {false}},
  };
  for (const auto& [bytes, want] : cases) {
    ParamFile f;
    f.OpenText(bytes);
    std::vector<bool> got;
    bool isKey = false;
    while (!f.AtEnd()) {
      ReadParamLine(f, isKey);
      got.push_back(isKey);
    }
    EXPECT_EQ(got, want) << bytes;
    // Two of the cases leave the flag true after their last line, so this extra call shows that
    // the reader sets it afresh at the end of the file and does not keep the old answer.
    ReadParamLine(f, isKey);  // at the end: an empty line of values
    EXPECT_FALSE(isKey);
  }
}

// The cap applies to what a line holds after filtering and expansion, not to the bytes in the
// file. That is why hashes beyond the cap are fine, while a short run-length group can still be
// refused.
TEST(ReadParamLine, ALineOrRunLengthGroupBeyondTheCapEndsTheRunBeforeItIsHeld) {
  // These 17 characters grow to 8448 bytes. With the 4 MiB named in the message, 496 groups still
  // fit on a line and the 497th does not.
  const std::string group = "@768*(AAAAAAAAAA)";  // 768 x 11 bytes when expanded
  struct Case {
    std::string name, bytes;
    bool tooLong;
  };
  const std::vector<Case> cases = {
      {"line at the cap", std::string(kMaxParamLineBytes, 'A') + "\n", false},
      {"line one past the cap", std::string(kMaxParamLineBytes + 1, 'A'), true},
      {"dropped bytes do not count", std::string(kMaxParamLineBytes + 1, '#'), false},
      {"1 MB of groups on one line",
       [&] {
         // A megabyte of these groups would expand to nearly 500 MB on a single line. The reader
         // has to give up during the expansion; a check made on the finished line would come after
         // the memory was taken.
         std::string t;
         while (t.size() < 1000000) t += group;
         return t;
       }(),
       true},
      {"the same groups one per line",
       [&] {
         // About 5,500 lines of 8448 bytes come to more than ten times the cap in total, yet each
         // line is far below it. The count must therefore start again with every line.
         std::string t;
         while (t.size() < 100000) t += group + "\n";
         return t;
       }(),
       false},
      {"one group of a huge value", "@2*(" + std::string(kMaxParamLineBytes / 2, 'B') + ")", true},
  };
  for (const auto& c : cases) {
    ParamFile f;
    f.OpenText(c.bytes);
    // The longest line seen is kept outside the try block so that the accepted cases can also
    // prove that nothing above the cap was ever handed back.
    std::size_t longest = 0;
    try {
      while (!f.AtEnd()) longest = std::max(longest, ReadParamLine(f).size());
      // Reached only when the whole text was read without an exception, so a case marked tooLong
      // fails here; the catch below makes the opposite check.
      EXPECT_FALSE(c.tooLong) << c.name;
      EXPECT_LE(longest, kMaxParamLineBytes) << c.name;
    } catch (const ParamLineTooLong& e) {
      EXPECT_TRUE(c.tooLong) << c.name;
      EXPECT_EQ(std::string(e.what()), "a parameter line is longer than 4 MiB") << c.name;
    }
  }
  // A number of a number list is held the same way.
  ParamFile f;
  // A single number without an end: the digits are gathered until something closes them, so the
  // number reader needs the cap as much as the line reader does. One value is asked for, and the
  // exception must come before any conversion.
  f.OpenText(std::string(kMaxParamLineBytes + 1, '7'));
  TValueTable t{};
  EXPECT_THROW(ReadNumberList(f, t, 1), ParamLineTooLong);
}

// ---------------------------------------------------------------------------------------------
// Value helpers

TEST(ValueHelpers, ValueAfterEqualsStartsWithAndNumberChars) {
  // The text after the last '=' counts, so "A=B=C" gives "C". A line without '=' stays whole, and
  // blanks around a value are not trimmed.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"A=B=C", "C"}, {"KEY=", ""}, {"NOEQUALS", "NOEQUALS"}, {"RECO_SIZE= 2 ", " 2 "}};
  // The pair is copied, not bound by reference, because ValueAfterEquals changes the string it is
  // given and the table is const.
  for (auto [line, want] : values) {
    ValueAfterEquals(line);
    EXPECT_EQ(line, want);
  }
  // The comparison is exact: no folding of case and no skipping of blanks. Keys are therefore
  // written in upper case, as the line reader delivers them. A line shorter than the key simply
  // does not match.
  EXPECT_TRUE(StartsWith("RECO_SIZE= 2 ", "RECO_SIZE"));
  EXPECT_TRUE(StartsWith("NI", "NI"));
  EXPECT_FALSE(StartsWith("N", "NI"));
  EXPECT_FALSE(StartsWith("reco_size=2", "RECO_SIZE"));
  EXPECT_FALSE(StartsWith(" RECO_SIZE", "RECO_SIZE"));
  // Both cases of E are included because the number list reader works on the file's bytes directly
  // and meets exponents such as 1e-3 before any upper-casing.
  const std::string numberChars = "+-.0123456789Ee";
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(IsNumberChar(static_cast<unsigned char>(b)),
              numberChars.find(static_cast<char>(b)) != std::string::npos)
        << "byte " << b;
}

// Letters are removed from a token and blanks and slashes separate tokens; conversion comes after
// that. In "3 1.2.3 4" the 3 is stored, the second token fails and is reported, and parsing ends
// there, so the 4 is not moved into B. Fields that were not reached are 0. A single "." counts as
// 0 without a message, but a single "-" is reported.
TEST(ParseFloat3, TakesTheFirstThreeNumbersAndReportsATokenThatDoesNotConvert) {
  struct Case {
    std::string text;
    float a, b, c;
    std::string badToken;  // empty: no message
  };
  const std::vector<Case> cases = {
      {"1/2/3", 1, 2, 3, ""},
      {"  4   5 ", 4, 5, 0, ""},
      {"7 8 9 10", 7, 8, 9, ""},
      {"7 8 9 1.2.3", 7, 8, 9, ""},  // tokens after the third are not looked at
      {"1.2.3", 0, 0, 0, "1.2.3"},
      {"12abc", 12, 0, 0, ""},
      {"128X -2.5", 128, -2.5f, 0, ""},
      {".", 0, 0, 0, ""},
      {"-", 0, 0, 0, "-"},
      {"3 1.2.3 4", 3, 0, 0, "1.2.3"},  // values already set stay
      {"1E-3", 0, 0, 0, "1-3"},         // letters go, so the exponent is lost
      {"", 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    RecordingServices ws;
    const Float3 r = ParseFloat3(ws, c.text);
    EXPECT_EQ(r.A, c.a) << c.text;
    EXPECT_EQ(r.B, c.b) << c.text;
    EXPECT_EQ(r.C, c.c) << c.text;
    if (c.badToken.empty())
      EXPECT_TRUE(ws.messages.empty()) << c.text;
    else
      EXPECT_EQ(ws.messages, Lines{"Unable to convert the string " + c.badToken + " to a number"});
  }
}

// Halves go to the even neighbour: 2.5 gives 2, while 3.5 gives 4. Values outside 16 bits wrap
// without any message: 70000 - 65536 = 4464, 40000 - 65536 = -25536 and -32769 + 65536 = 32767. A
// caller that needs the true value has to check the range before it comes to this.
TEST(ParseInt3, RoundsHalfToEvenAndKeepsTheLow16Bits) {
  struct Case {
    std::string text;
    std::int16_t a, b, c;
  };
  const std::vector<Case> cases = {
      {"2.5 3.5 -2.5", 2, 4, -2},
      {"0.5 1.5 2.4999", 0, 2, 2},
      {"70000 40000 -32769", 4464, -25536, 32767},
      {"256 256", 256, 256, 0},
  };
  // One recorder serves all the cases, so the single check after the loop covers every one of
  // them, the wrapping values included.
  RecordingServices ws;
  for (const auto& c : cases) {
    const Int3 r = ParseInt3(ws, c.text);
    EXPECT_EQ(r.A, c.a) << c.text;
    EXPECT_EQ(r.B, c.b) << c.text;
    EXPECT_EQ(r.C, c.c) << c.text;
  }
  EXPECT_TRUE(ws.messages.empty());
}

// ---------------------------------------------------------------------------------------------
// Number lists

TEST(ReadNumberList, StopsRightAfterTheLastNumberSoTheLineReaderGoesOnFromThere) {
  ParamFile f;
  f.OpenText("0 1000\n1000 2000\n##$NEXT=1\n");
  // The table starts as zeros and is filled from index 1. The zeros matter: they let the tests
  // tell a slot that was never written from one that was.
  TValueTable t{};
  EXPECT_TRUE(ReadNumberList(f, t, 3));
  EXPECT_EQ(t[1], 0);
  EXPECT_EQ(t[2], 1000);
  EXPECT_EQ(t[3], 1000);
  EXPECT_EQ(t[4], 0);
  // The blank that ended the third number has been used up, so the rest of that line reads as
  // "2000" and not " 2000". Anything taken beyond that one character would be lost to the next
  // reader.
  EXPECT_EQ(ReadParamLine(f), "2000");
  EXPECT_EQ(ReadParamLine(f), "NEXT=1");
}

// Any character that cannot belong to a number works as a separator, so commas and semicolons do
// as well as blanks. If the file ends early the result is false, but the numbers read so far stay
// in the table: "5 6" with a count of 3 still leaves 5 and 6.
TEST(ReadNumberList, ReadsSignsExponentsRepeatGroupsAndAPendingLastNumber) {
  struct Case {
    std::string text;
    int count;
    bool complete;
    std::vector<double> values;
  };
  const std::vector<Case> cases = {
      {"1e-3 2.5E+2 -3 +4\n", 4, true, {0.001, 250, -3, 4}},
      {"1,2;3", 3, true, {1, 2, 3}},
      {"5 6", 2, true, {5, 6}},  // the end of the file ends the last number
      {"5 6", 3, false, {5, 6}},
      {"@3*(1.5) 2\n", 4, true, {1.5, 1.5, 1.5, 2}},
      {"", 1, false, {}},
  };
  for (const auto& c : cases) {
    ParamFile f;
    f.OpenText(c.text);
    TValueTable t{};
    EXPECT_EQ(ReadNumberList(f, t, c.count), c.complete) << c.text;
    for (std::size_t i = 0; i < c.values.size(); ++i)
      EXPECT_DOUBLE_EQ(t[i + 1], c.values[i]) << c.text << " #" << i + 1;
    // The slot after the last expected value must still be 0, which catches a reader that stores
    // one value too many. With no values at all this is slot 1.
    EXPECT_EQ(t[c.values.size() + 1], 0) << c.text;
  }
}

// Unlike ParseFloat3, which reports a bad token and returns, the list reader throws. A sign inside
// a token does not split it, so "1-2" is one bad number. In the last case the N of NEXT is skipped
// as a separator, the E may start a number, and the X ends it, which leaves the lone "E" of the
// message.
TEST(ReadNumberList, ATokenThatDoesNotConvertEndsTheRun) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1 1-2 3", "1-2"},
      {"1 + 2", "+"},
      {"1\n##$NEXT=3\n", "E"},  // too few numbers: the reader runs into the next key
  };
  for (const auto& [text, token] : cases) {
    ParamFile f;
    f.OpenText(text);
    TValueTable t{};
    try {
      ReadNumberList(f, t, 3);
      // ADD_FAILURE records the miss and lets the loop go on, so one text that is wrongly accepted
      // does not hide the results of the others.
      ADD_FAILURE() << "no error for " << text;
    } catch (const RunError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + token + "' is not a valid floating point value");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reading phases

class PhaseTest : public ::testing::Test {
 protected:
  // The framework calls this once for each test, so tests that loop over cases call it again by
  // hand. It resets the layout only; messages pile up in ws until a test clears them.
  void SetUp() override { values = {}; }
  // The helpers replace the file's text but keep the layout, so calling Reco, Acqp and Method in
  // turn builds on the earlier results just as a run does. A test that wants a phase on its own
  // has to reset values first.
  PhaseResult Reco(const std::string& text) {
    file.OpenText(text);
    return ReadRecoPhase(ws, file, values);
  }
  PhaseResult Acqp(const std::string& text) {
    file.OpenText(text);
    return ReadAcqpPhase(ws, file, values, kAcqpPath, epiBigEndian);
  }
  PhaseResult Method(const std::string& text) {
    file.OpenText(text);
    return ReadMethodPhase(ws, file, values);
  }

  // Only a label: the text comes from OpenText, and nothing is read from this path. It turns up in
  // the messages about blip lines.
  const std::string kAcqpPath = "/study/7/acqp";
  RecordingServices ws;
  bool epiBigEndian = false;  // the run's option
  ParamFile file;
  // All three phases write into this one object. Some of what a later phase does depends on what
  // an earlier one left here, such as the number of slices, so the order of the calls is part of a
  // test.
  BrukerLayout values;
  // The header the layout read so far gives.
  TAnalyzeHdr Hdr() const { return AnalyzeHdrFor(values, {}, false, false); }
};

// After the title words a comma and more text may follow, but another letter or digit may not, so
// "List, ..." passes and "List2" does not. A refused phase must leave the layout at its defaults,
// which show in the header as 91 for dim[1].
TEST_F(PhaseTest, TitleLineIsCheckedByEveryPhase) {
  struct Case {
    std::string title;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"##TITLE=Parameter List", true},   {"##TITLE=Parameter List, ParaVision 6.0.1", true},
      {"TITLE=PARAMETER LISTING", false}, {"##TITLE=Parameter List2", false},
      {"##$RECO_SIZE=( 2 )", false},      {"", false},
  };
  for (const auto& c : cases) {
    SetUp();
    ws.messages.clear();
    values = {};
    // An empty title stands for an empty file.
    auto text = [&](const ParamText& p) { return c.title.empty() ? std::string() : p.str(); };
    // Each phase gets one key with a value different from the default, so the checks below can
    // tell whether the phase went past the title line.
    EXPECT_EQ(Reco(text(ParamText(c.title).Array("RECO_size", "2", "5 6"))),
              c.accepted ? PhaseResult::Completed : PhaseResult::Stopped)
        << c.title;
    EXPECT_EQ(Acqp(text(ParamText(c.title).Key("ACQ_ns_list_size", "2"))),
              c.accepted ? PhaseResult::Completed : PhaseResult::Stopped)
        << c.title;
    // The method phase refuses a bad title without a message of its own: the expected list below
    // has just the two errors of the phases before it, and FovX stays 0. When accepted, 2.5 is
    // stored as 25.
    Method(text(ParamText(c.title).Array("PVM_FovCm", "2", "2.5 2.5")));
    if (c.accepted) {
      EXPECT_TRUE(ws.messages.empty()) << c.title;
      EXPECT_EQ(Hdr().dim[1], 5);
      EXPECT_EQ(values.SlicePackages, 2);
      EXPECT_EQ(values.FovX, 25.0f);
    } else {
      EXPECT_EQ(ws.messages,
                (Lines{"Travic error: 'recon' file should start with 'TITLE=PARAMETER LIST'.",
                       "Travic error: 'acqp' file should start with 'TITLE=PARAMETER LIST'."}))
          << c.title;
      EXPECT_EQ(Hdr().dim[1], 91);
      EXPECT_EQ(values.SlicePackages, 1);
      EXPECT_EQ(values.FovX, 0.0f);
    }
  }
}

// The value is compared after upper-casing, so the lower-case spelling gives the same result. A
// word type that is not one of the known names, or an empty one, falls back to unsigned 8 bits
// (code 2) and does not stop the phase.
TEST_F(PhaseTest, RecoWordTypeSetsDataTypeAndBitsPerVoxel) {
  struct Case {
    std::string value;
    std::int16_t datatype, bitpix;
  };
  const std::vector<Case> cases = {
      {"_16BIT_SGN_INT", 4, 16}, {"_32BIT_SGN_INT", 8, 32}, {"_32BIT_FLOAT", 16, 32},
      {"_16bit_sgn_int", 4, 16}, {"_8BIT_UNSGN_INT", 2, 8}, {"", 2, 8},
  };
  for (const auto& c : cases) {
    // Starts from a type other than the expected one, so a phase that merely left the field alone
    // would fail, the fallback cases included.
    values.type = c.datatype == 2 ? WordType::Int32 : WordType::UInt8;
    EXPECT_EQ(Reco(ParamText().Key("RECO_wordtype", c.value).str()), PhaseResult::Completed);
    EXPECT_EQ(Hdr().datatype, c.datatype) << c.value;
    EXPECT_EQ(Hdr().bitpix, c.bitpix) << c.value;
  }
  EXPECT_TRUE(ws.messages.empty());
}

TEST_F(PhaseTest, RecoByteOrderIsLittleOnlyWhenItSaysSo) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"littleEndian", false}, {"LITTLEENDIAN", false}, {"bigEndian", true}, {"", true}};
  for (const auto& [value, big] : cases) {
    // Starts from the opposite answer, because the phase has to set the flag both ways: an empty
    // value must turn it to big-endian, not leave it as it was.
    values.BigEndianData = !big;
    Reco(ParamText().Key("RECO_byte_order", value).str());
    EXPECT_EQ(values.BigEndianData, big) << value;
  }
}

// The number in brackets decides how the next line is used, and it is checked first: with a count
// of 1 the sizes are not taken and the header keeps 91 x 109 x 1. The transposition is different,
// as its value is stored before it is judged, so 2 and -1 are still in the layout after the stop.
// An empty value line reads as 0, which is accepted.
TEST_F(PhaseTest, RecoSizeTranspositionAndFovWithTheirStops) {
  struct Case {
    std::string key, size, line;
    std::string stop;  // the stop message, empty when the phase completes
    std::int16_t dim1, dim2, dim3, transposition;
    float fovX, fovY;
  };
  const std::string only = " dimensional file. This software only converts 2-4D images.";
  const std::vector<Case> cases = {
      {"RECO_size", "2", "256 256", "", 256, 256, 1, 9, 0, 0},
      {"RECO_size", "3", "128 128 20", "", 128, 128, 20, 9, 0, 0},
      {"RECO_size", "1", "64", "Travic Error: RECO_SIZE specifies a 1" + only, 91, 109, 1, 9, 0, 0},
      {"RECO_size", "4", "1 2 3 4", "Travic Error: RECO_SIZE specifies a 4" + only, 91, 109, 1, 9,
       0, 0},
      {"RECO_transposition", "3", "1 1 1", "", 91, 109, 1, 1, 0, 0},
      {"RECO_transposition", "1", "", "", 91, 109, 1, 0, 0, 0},
      {"RECO_transposition", "1", "2",
       "Travic Error: RECO_TRANSPOSITION specifies an unsupported format: 2", 91, 109, 1, 2, 0, 0},
      {"RECO_transposition", "1", "-1",
       "Travic Error: RECO_TRANSPOSITION specifies an unsupported format: -1", 91, 109, 1, -1, 0,
       0},
      {"RECO_fov", "2", "3 3.5", "", 91, 109, 1, 9, 3, 3.5f},
      {"RECO_fov", "3", "3 4 5", "", 91, 109, 1, 9, 3, 4},
      {"RECO_fov", "1", "3", "Travic Error: RECO_FOV specifies a 1" + only, 91, 109, 1, 9, 0, 0},
      {"RECO_fov", "0", "", "Travic Error: RECO_FOV specifies a 0" + only, 91, 109, 1, 9, 0, 0},
      {"RECO_size", "-1", "5", "Travic Error: RECO_SIZE specifies a -1" + only, 91, 109, 1, 9, 0,
       0},
  };
  for (const auto& c : cases) {
    SetUp();
    ws.messages.clear();
    values = {};
    // 9 is neither the default nor a value from the table, so a row that expects 9 shows that the
    // key was never handled.
    values.RecoTransposition = 9;
    const PhaseResult r = Reco(ParamText().Array(c.key, c.size, c.line).str());
    const std::string where = c.key + " ( " + c.size + " ) " + c.line;
    if (c.stop.empty()) {
      EXPECT_EQ(r, PhaseResult::Completed) << where;
      EXPECT_TRUE(ws.messages.empty()) << where;
    } else {
      EXPECT_EQ(r, PhaseResult::Stopped) << where;
      EXPECT_EQ(ws.messages, Lines{c.stop}) << where;
    }
    EXPECT_EQ(Hdr().dim[1], c.dim1) << where;
    EXPECT_EQ(Hdr().dim[2], c.dim2) << where;
    EXPECT_EQ(Hdr().dim[3], c.dim3) << where;
    EXPECT_EQ(values.RecoTransposition, c.transposition) << where;
    EXPECT_EQ(values.FovX, c.fovX) << where;
    EXPECT_EQ(values.FovY, c.fovY) << where;
  }
}

// The mode line makes the phase read one more line at once. That line has missed its chance to
// match the separation key but is still compared with the keys tested after it: ACQ_slice_sepn
// straight after the mode line is lost and the thickness stays 2, while NI=3 in the same place
// does count. The warning needs more than one slice known when the mode line is met, and a mode
// that is neither equidistant nor contiguous.
TEST_F(PhaseTest, SliceSeparationAndItsModeLine) {
  const std::string warning =
      "Acqp file suggests the slices are not equidistant. Analyze images assume equidistant "
      "slices.";
  struct Case {
    std::string name;
    std::int16_t dim3Before;  // as RECO_SIZE left it
    std::string acqp;
    std::int16_t dim3;
    float pixdim3;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"separation alone", 1, ParamText().Array("ACQ_slice_sepn", "2", "1.5 3").str(), 1, 1.5f,
       false},
      {"separation right after the mode line is not read", 1,
       ParamText()
           .Key("ACQ_slice_sepn_mode", "Equidistant")
           .Array("ACQ_slice_sepn", "1", "1.5")
           .str(),
       1, 2.0f, false},
      {"line after the mode line meets the later keys", 1,
       ParamText().Key("ACQ_slice_sepn_mode", "Var_Angle").Key("NI", "3").str(), 3, 2.0f, false},
      {"NI before the mode line counts", 1,
       ParamText().Key("NI", "5").Key("ACQ_slice_sepn_mode", "Var_Angle").Line("").str(), 5, 2.0f,
       true},
      {"several slices from reco", 5,
       ParamText().Key("ACQ_slice_sepn_mode", "Var_Angle").Line("").str(), 5, 2.0f, true},
      {"an empty mode", 5, ParamText().Key("ACQ_slice_sepn_mode", "").Line("").str(), 5, 2.0f,
       true},
      {"equidistant", 5, ParamText().Key("ACQ_slice_sepn_mode", "equidistant").Line("").str(), 5,
       2.0f, false},
      {"contiguous", 5, ParamText().Key("ACQ_slice_sepn_mode", "Contiguous").Line("").str(), 5,
       2.0f, false},
  };
  for (const auto& c : cases) {
    SetUp();
    ws.messages.clear();
    // Stands in for an earlier reco phase. With 1 here, NI=3 after the mode line comes too late
    // for the warning; with 5 the warning is given at once.
    values.slices = c.dim3Before;
    EXPECT_EQ(Acqp(c.acqp), PhaseResult::Completed) << c.name;
    EXPECT_EQ(Hdr().dim[3], c.dim3) << c.name;
    EXPECT_EQ(Hdr().pixdim[3], c.pixdim3) << c.name;
    EXPECT_EQ(ws.messages, c.warns ? Lines{warning} : Lines{}) << c.name;
  }
}

// Since the match is on the start of the line, NIFTY=6 sets the slice count. The volume count ends
// as the 7 of ACQ_nr_completed, not as the 4 of NR before it.
TEST_F(PhaseTest, AcqpCountsArePrefixTests) {
  Acqp(ParamText()
           .Key("ACQ_ns_list_size", "3")
           .Key("NIFTY", "6")  // NI matches any line that starts with it
           .Key("NR", "4")
           .Key("ACQ_nr_completed", "7")
           .str());
  EXPECT_EQ(values.SlicePackages, 3);
  EXPECT_EQ(Hdr().dim[3], 6);
  EXPECT_EQ(Hdr().dim[4], 7);
  EXPECT_TRUE(ws.messages.empty());
}

TEST_F(PhaseTest, KeysMatchOnlyLinesThatBeginWithTwoHashesNeverValues) {
  // Scan and protocol names are stored as lines of values: <Nigra 1> reads NIGRA 1.
  EXPECT_EQ(Acqp(ParamText()
                     .Key("NI", "3")
                     .Array("ACQ_scan_name", "64", "<Nigra 1>")
                     .Array("ACQ_protocol_name", "64", "<ACQ_NR_COMPLETED=9>")
                     .Key("ACQ_method", "NI=7")  // a value taken after '='
                     .str()),
            PhaseResult::Completed);
  // 3 is the value of the real NI line. Had the scan name or the text after ACQ_method= been taken
  // for a key, the slice count would have changed; the volume count of 1 says the same about the
  // protocol name.
  EXPECT_EQ(Hdr().dim[3], 3);
  EXPECT_EQ(Hdr().dim[4], 1);
  // The prefix rule itself stays.
  EXPECT_EQ(Acqp(ParamText().Key("NIGHT", "2").str()), PhaseResult::Completed);
  // The layout is not reset between these calls, so the 2 has replaced the 3 from above.
  EXPECT_EQ(Hdr().dim[3], 2);

  EXPECT_EQ(Reco(ParamText()
                     .Array("RECO_size", "2", "4 3")
                     .Array("RECO_base_image_name", "64", "<RECO_FOV 1>")
                     .Key("RECO_byte_order", "RECO_SIZE")  // the value after '='
                     .str()),
            PhaseResult::Completed);
  EXPECT_EQ(Hdr().dim[1], 4);
  EXPECT_EQ(Hdr().dim[2], 3);

  // Any value the method phase would not produce by itself will do here; it shows that the scan
  // name on the value line did not start a new field of view.
  values.FovX = values.FovY = 3;
  EXPECT_EQ(Method(ParamText().Array("PVM_ScanName", "64", "<PVM_FovCm 2>").str()),
            PhaseResult::Completed);
  EXPECT_EQ(values.FovX, 3.0f);
  EXPECT_TRUE(ws.messages.empty());
}

// Sizes that go into the header are compared with the 16-bit limits before they are narrowed.
// Without that, 65568 would quietly become 32, 65539 would become 3 and -40000 would become 25536,
// all plausible sizes. The count in brackets is checked in full width too: 65538 would wrap to 2
// and pass as a two-dimensional file.
TEST_F(PhaseTest, SizesTheHeaderCannotHoldEndTheRunNamingKeyAndValue) {
  struct Case {
    std::string name;
    std::function<PhaseResult()> read;
    std::string message;  // empty: the phase completes without one
  };
  // These return a function instead of a result, because the table is built before the loop and
  // each phase may run only after the layout has been reset. The text is captured by value since
  // the parameter is gone by the time the function is called.
  auto reco = [this](std::string text) { return [this, text] { return Reco(text); }; };
  auto acqp = [this](std::string text) { return [this, text] { return Acqp(text); }; };
  auto method = [this](std::string text) { return [this, text] { return Method(text); }; };
  auto range = [](const std::string& key, const std::string& value) {
    return "Travic Error: " + key + " is " + value +
           "; an Analyze header holds sizes from -32768 to 32767.";
  };
  const std::vector<Case> cases = {
      {"first size", reco(ParamText().Array("RECO_size", "2", "65568 32").str()),
       range("RECO_SIZE", "65568")},
      {"third size", reco(ParamText().Array("RECO_size", "3", "8 8 -32769").str()),
       range("RECO_SIZE", "-32769")},
      {"a count that would wrap to 2", reco(ParamText().Array("RECO_size", "65538", "8 8").str()),
       "Travic Error: RECO_SIZE specifies a 65538 dimensional file. This software only "
       "converts 2-4D images."},
      {"slices", acqp(ParamText().Key("NI", "65539").str()), range("NI", "65539")},
      {"volumes", acqp(ParamText().Key("ACQ_nr_completed", "32768").str()),
       range("ACQ_NR_COMPLETED", "32768")},
      {"packages in acqp", acqp(ParamText().Key("ACQ_ns_list_size", "100000").str()),
       range("ACQ_NS_LIST_SIZE", "100000")},
      {"packages in method", method(ParamText().Key("PVM_NSPacks", "-40000").str()),
       range("PVM_NSPACKS", "-40000")},
      {"the limits fit",
       acqp(ParamText().Key("NI", "32767").Key("ACQ_nr_completed", "-32768").str()), ""},
  };
  for (const auto& c : cases) {
    SetUp();
    ws.messages.clear();
    const PhaseResult r = c.read();
    EXPECT_EQ(r, c.message.empty() ? PhaseResult::Completed : PhaseResult::Stopped) << c.name;
    EXPECT_EQ(ws.messages, c.message.empty() ? Lines{} : Lines{c.message}) << c.name;
  }
  // Looks at what the last case left behind, as nothing resets the layout after the loop. "the
  // limits fit" must therefore stay the last entry of the table.
  EXPECT_EQ(Hdr().dim[3], 32767);
  EXPECT_EQ(Hdr().dim[4], -32768);
}

// The value after '=' plays no part: a line saying No counts like one saying Yes, and BLIP_EPI_2
// matches by its beginning. With the option on, both lines report, hence the same message twice.
TEST_F(PhaseTest, BlipEpiCountsOnlyWithTheOption) {
  const std::string acqp = ParamText().Key("BLIP_EPI", "Yes").Key("BLIP_EPI_2", "No").str();
  Acqp(acqp);
  EXPECT_FALSE(values.BigEndianData);
  EXPECT_TRUE(ws.messages.empty());

  epiBigEndian = true;
  Acqp(acqp);
  EXPECT_TRUE(values.BigEndianData);
  EXPECT_EQ(ws.messages, (Lines{"blip" + kAcqpPath, "blip" + kAcqpPath}));
}

// The method's field of view is multiplied by 10 before it is stored, so 2.5 and 1.5 give 25 and
// 15. It replaces the one from reco only when its number of values suits the series: one value, or
// three on a series without a third size, leaves the 3 x 3 alone.
TEST_F(PhaseTest, MethodFieldOfViewAndPackages) {
  struct Case {
    std::string name, method;
    float fovX, fovY;
    std::int16_t packages;
  };
  const std::vector<Case> cases = {
      {"count 2 replaces reco x10", ParamText().Array("PVM_FovCm", "2", "2.5 1.5").str(), 25, 15,
       7},
      {"count 3 on a 2D series", ParamText().Array("PVM_FovCm", "3", "2.5 1.5 1").str(), 3, 3, 7},
      {"count 1", ParamText().Array("PVM_FovCm", "1", "2.5").str(), 3, 3, 7},
      {"packages", ParamText().Key("PVM_NSPacks", "1").str(), 3, 3, 1},
  };
  for (const auto& c : cases) {
    SetUp();
    values = {};
    // The starting values differ from the defaults and from the results in the table, so the rows
    // expecting 3 and 7 prove that a key was passed over and not that it happened to give the same
    // number.
    values.FovX = values.FovY = 3;
    values.SlicePackages = 7;
    Method(c.method);
    EXPECT_EQ(values.FovX, c.fovX) << c.name;
    EXPECT_EQ(values.FovY, c.fovY) << c.name;
    EXPECT_EQ(values.SlicePackages, c.packages) << c.name;
    EXPECT_EQ(Hdr().pixdim[3], 2.0f) << c.name;
  }
  EXPECT_TRUE(ws.messages.empty());
}

// Three sizes in RECO_SIZE make the series three-dimensional, and the NI=1 that follows does not
// cut its five slices to one. The third field of view then gives the thickness: 1.0 x 10 / 5
// slices = 2.0. The phases have to run in this order, since the division needs the slice count
// from reco.
TEST_F(PhaseTest, ThreeDimensionalReconstructionTakesSlicesAndThicknessFromRecoAndMethod) {
  EXPECT_EQ(Reco(ParamText().Array("RECO_size", "3", "8 6 5").str()), PhaseResult::Completed);
  EXPECT_EQ(Acqp(ParamText().Key("NI", "1").str()), PhaseResult::Completed);
  Method(ParamText().Array("PVM_FovCm", "3", "1.6 1.2 1.0").str());
  EXPECT_EQ(Hdr().dim[1], 8);
  EXPECT_EQ(Hdr().dim[2], 6);
  EXPECT_EQ(Hdr().dim[3], 5);
  EXPECT_EQ(values.FovX, 16.0f);
  EXPECT_EQ(values.FovY, 12.0f);
  EXPECT_FLOAT_EQ(Hdr().pixdim[3], 2.0f);
  EXPECT_TRUE(ws.messages.empty());
}

// Sets out which source wins for the slice thickness: in a 3D series the field of view divided by
// the slices; otherwise a separation that was read from acqp, then the distance from method, and
// last the default of 2. A separation lost behind its mode line counts as not read, so the
// distance of 0.5 is used.
TEST_F(PhaseTest, SliceDistanceOfMethodStandsInForAMissingSliceSeparation) {
  const std::string distance = ParamText().Array("PVM_SPackArrSliceDistance", "1", "0.5").str();
  struct Case {
    std::string name, acqp, method;
    bool threeD;
    float pixdim3;
  };
  const std::vector<Case> cases = {
      {"no separation, distance", ParamText().Key("NI", "3").str(), distance, false, 0.5f},
      {"no separation, no distance", ParamText().Key("NI", "3").str(),
       ParamText().Array("PVM_FovCm", "2", "2 2").str(), false, 2.0f},
      {"a separation that was read wins",
       ParamText().Array("ACQ_slice_sepn", "1", "1.5").Key("NI", "3").str(), distance, false, 1.5f},
      {"a separation hidden by its mode line does not",
       ParamText()
           .Key("ACQ_slice_sepn_mode", "Equidistant")
           .Array("ACQ_slice_sepn", "1", "1.5")
           .str(),
       distance, false, 0.5f},
      {"the thickness of a 3D field of view wins, after the distance", "",
       distance + ParamText().Array("PVM_FovCm", "3", "1 1 0.8").str(), true, 2.0f},
      {"the thickness of a 3D field of view wins, before the distance", "",
       ParamText().Array("PVM_FovCm", "3", "1 1 0.8").str() + distance, true, 2.0f},
  };
  for (const auto& c : cases) {
    SetUp();
    values = {};
    // The 3D rows need reco for their slice count and skip acqp. 0.8 x 10 / 4 = 2.0 must come out
    // whether the distance line stands before or after the field of view, so neither line may
    // simply overwrite the other.
    if (c.threeD) {
      ASSERT_EQ(Reco(ParamText().Array("RECO_size", "3", "8 8 4").str()), PhaseResult::Completed);
    } else {
      ASSERT_EQ(Acqp(c.acqp), PhaseResult::Completed) << c.name;
    }
    ASSERT_EQ(Method(c.method), PhaseResult::Completed) << c.name;
    EXPECT_FLOAT_EQ(Hdr().pixdim[3], c.pixdim3) << c.name;
  }
  EXPECT_TRUE(ws.messages.empty());
}

// ---------------------------------------------------------------------------------------------
// The intensity scale of visu_pars

TEST(ReadDataScaleFile, OneSlopeAndOffsetForEveryFrameOrOneAndZero) {
  // Builds a file for three frames. An empty argument leaves the whole record out, which is
  // different from a record without values. The "$$" line in the middle names both keys with
  // numbers after them, so each case also checks that comment lines are not searched for values.
  const auto visu = [](const std::string& slope, const std::string& offs) {
    ParamText p;
    p.Key("VisuCoreFrameCount", "3");
    if (!slope.empty()) p.Line("##$VisuCoreDataSlope=( 3 )").Line(slope);
    p.Line("$$ @vis= VisuCoreDataOffs VisuCoreDataSlope 7 7");
    if (!offs.empty()) p.Line("##$VisuCoreDataOffs=( 3 )").Line(offs);
    return p.str();
  };
  struct Case {
    std::string name, text;
    float slope, offset;
    bool notice = false;  // the file does not read as parameter text
  };
  // 1e39 is above the largest 32-bit float, about 3.4e38, and 1e-50 would shrink to 0, so both are
  // treated as unusable slopes. In "no values" the next key follows directly where numbers should
  // be. The record without '=' makes the text as a whole unreadable, and this is the one case that
  // reports it; the others fall back silently.
  const std::vector<Case> cases = {
      {"shared slope and offset", visu("2.5 2.5 2.5", "-3 -3 -3"), 2.5f, -3.0f},
      {"no offset", visu("5.42365815326769 5.42365815326769 5.42365815326769", ""),
       5.42365815326769f, 0.0f},
      {"exponent", visu("1.43984634200482e-08 1.43984634200482e-08 1.43984634200482e-08", ""),
       1.43984634200482e-08f, 0.0f},
      {"run-length form", visu("@3*(34.358978614728045)", "@3*(0)"), 34.358978614728045f, 0.0f},
      {"values over two lines", visu("4 4\n4", "1\n1 1"), 4.0f, 1.0f},
      {"one value after '='",
       ParamText().Key("VisuCoreDataSlope", "7").Key("VisuCoreDataOffs", "2").str(), 7.0f, 2.0f},
      {"CR LF", ReplaceAll(visu("3 3 3", "1 1 1"), "\n", "\r\n"), 3.0f, 1.0f},
      {"slopes differ", visu("2 2 3", ""), 1.0f, 0.0f},
      {"offsets differ", visu("2 2 2", "0 1 0"), 1.0f, 0.0f},
      {"no slope", visu("", "5 5 5"), 1.0f, 0.0f},
      {"slope 0", visu("0 0 0", ""), 1.0f, 0.0f},
      {"slope beyond a 32-bit float", visu("1e39 1e39 1e39", ""), 1.0f, 0.0f},
      {"slope too small for a 32-bit float", visu("1e-50 1e-50 1e-50", ""), 1.0f, 0.0f},
      {"a value that does not convert", visu("2 2 x", ""), 1.0f, 0.0f},
      {"no values", visu("##$Next=1", ""), 1.0f, 0.0f},
      {"no title line", visu("2 2 2", "").substr(24), 1.0f, 0.0f},
      {"a comment after the values", visu("2.5 2.5 2.5 $$ a comment", "1 1 1 $$ zero"), 2.5f, 1.0f},
      {"a record without '='", ReplaceAll(visu("2 2 2", ""), "##END=", "##$Broken 1\n##END="), 1.0f,
       0.0f, true},
      {"a value line that reads like the key",
       ParamText().Array("VisuAcqProtocol", "64", "<VisuCoreDataSlope 9>").str(), 1.0f, 0.0f},
  };
  TempDir tmp;
  const std::string path = tmp.str("visu_pars");
  for (const auto& c : cases) {
    // One path is written again for every case, so the reader has to take the file's present
    // content each time.
    WriteFile(path, c.text);
    RecordingServices ws;
    const DataScale scale = ReadDataScaleFile(ws, path);
    EXPECT_EQ(scale.slope, c.slope) << c.name;
    EXPECT_EQ(scale.offset, c.offset) << c.name;
    ASSERT_EQ(ws.messages.size(), c.notice ? 1u : 0u) << c.name;
    if (c.notice) {
      // rfind with position 0 tests only whether the message begins this way. The line number and
      // the reason after it are left open, so their wording can change without touching this test.
      EXPECT_EQ(
          ws.messages[0].rfind("Travic: The intensity scale is left at 1: " + path + " line ", 0),
          0u)
          << ws.messages[0];
    }
  }
  RecordingServices ws;
  // A missing file is normal and not an error: the slope is 1 and nothing is reported.
  EXPECT_EQ(ReadDataScaleFile(ws, tmp.str("missing")).slope, 1.0f);
  EXPECT_TRUE(ws.messages.empty());
}

// ---------------------------------------------------------------------------------------------
// Study-file locator

class FindStudyFileTest : public ::testing::Test {
 protected:
  // The start folder is passed with its trailing slash, as the file name is added straight to it.
  // The last argument asks for a message when nothing is found.
  std::string Find(const std::string& start, const std::string& name) {
    return FindStudyFile(ws, tmp.str(start), name, true);
  }
  TempDir tmp;
  RecordingServices ws;
};

// The nearest copy wins. acqp is found two levels above the start, and the reco in the
// neighbouring pdata/2 is never considered, because the way up does not look into side folders.
TEST_F(FindStudyFileTest, LooksInTheStartFolderThenUpward) {
  WriteFile(tmp.path() / "S/1/pdata/1/reco", "r");
  WriteFile(tmp.path() / "S/1/acqp", "a");
  WriteFile(tmp.path() / "S/1/pdata/2/reco", "other");
  EXPECT_EQ(Find("S/1/pdata/1/", "reco"), tmp.str("S/1/pdata/1/reco"));
  EXPECT_EQ(Find("S/1/pdata/1/", "acqp"), tmp.str("S/1/acqp"));
  EXPECT_TRUE(ws.messages.empty());
}

// Nothing lies in S itself, so the search goes down. Sorted as text, 10 would come before 2; the
// order by number makes 2 the first folder, and names beginning with a dot are left out. An empty
// file, like the 2dseq here, still counts as found.
TEST_F(FindStudyFileTest, GoesDownTheFirstVisibleSubfolderInNumericOrder) {
  WriteFile(tmp.path() / "S/10/pdata/1/reco", "wrong: 10 sorts after 2");
  WriteFile(tmp.path() / "S/2/pdata/1/reco", "r");
  WriteFile(tmp.path() / "S/2/acqp", "a");
  WriteFile(tmp.path() / "S/.hidden/reco", "wrong: hidden");
  WriteFile(tmp.path() / "S/2/pdata/1/2dseq", "");
  EXPECT_EQ(Find("S/", "reco"), tmp.str("S/2/pdata/1/reco"));
  EXPECT_EQ(Find("S/", "acqp"), tmp.str("S/2/acqp"));
  EXPECT_EQ(Find("S/", "2dseq"), tmp.str("S/2/pdata/1/2dseq"));
  EXPECT_TRUE(ws.messages.empty());
}

// At each level the walk commits to one subfolder. Here it goes through S/1 to S/1/pdata, finds
// nothing and ends, although S/2 holds the file. A study with a damaged first scan is thus
// reported and not silently replaced by data of the next one.
TEST_F(FindStudyFileTest, NeverTriesASecondSubfolderAndReportsTheMiss) {
  fs::create_directories(tmp.path() / "S/1/pdata");
  WriteFile(tmp.path() / "S/2/acqp", "not on the first path");
  fs::create_directories(tmp.path() / "S/reco");  // a folder is not the file
  EXPECT_EQ(Find("S/", "acqp"), "");
  EXPECT_EQ(Find("S/", "reco"), "");
  EXPECT_EQ(
      ws.messages,
      (Lines{"Travic error: Unable to find the file named 'acqp' in the path " + tmp.str("S/"),
             "Travic error: Unable to find the file named 'reco' in the path " + tmp.str("S/")}));
  // With the last argument false the answer is the same empty string, but nothing is reported.
  // This suits files that may well be absent.
  RecordingServices quiet;
  EXPECT_EQ(FindStudyFile(quiet, tmp.str("S/"), "method", false), "");
  EXPECT_TRUE(quiet.messages.empty());
}

// The folder S/1/reco must neither be returned nor end the search; the walk goes on up to the real
// file in S.
TEST_F(FindStudyFileTest, AFolderNamedLikeTheFileIsPassedOver) {
  fs::create_directories(tmp.path() / "S/1/reco");
  WriteFile(tmp.path() / "S/reco", "r");
  EXPECT_EQ(Find("S/1/", "reco"), tmp.str("S/reco"));
}

TEST_F(FindStudyFileTest, ASharedStickyFolderIsNeitherSearchedNorPassedUpward) {
  if (!kPosixFileKinds) GTEST_SKIP() << "Windows folders have no sticky bit";
  // Like /tmp: anyone may plant a file there.
  const fs::path shared = tmp.path() / "shared";
  fs::create_directories(shared / "S/1/pdata/1");
  // Both bits together make the fence: the folder's own files are skipped, and the way up ends
  // here, so acqp one level higher stays out of reach. The method file in S lies below the fence
  // and is found as usual.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  WriteFile(shared / "reco", "planted");
  WriteFile(tmp.path() / "acqp", "planted above");
  WriteFile(shared / "S/method", "the study's own");
  EXPECT_EQ(Find("shared/S/1/pdata/1/", "reco"), "");
  EXPECT_EQ(Find("shared/S/1/pdata/1/", "acqp"), "");
  EXPECT_EQ(Find("shared/S/1/pdata/1/", "method"), tmp.str("shared/S/method"));
  EXPECT_EQ(ws.messages.size(), 2u);
  // World-writable alone, or sticky alone, is searched as before.
  for (const auto perms : {fs::perms::all, fs::perms::owner_all | fs::perms::sticky_bit}) {
    fs::permissions(shared, perms);
    // With either bit alone the folder is an ordinary one again, and the same reco that was
    // refused above is now returned.
    EXPECT_EQ(Find("shared/S/1/pdata/1/", "reco"), tmp.str("shared/reco"));
  }
}

// A thousand levels give a relative path of about 2000 characters, so the walk may not have a
// small limit on its depth. The other half needs an end that does not depend on depth: L/a/0
// points back to L, and following it blindly would go through a/0/a/0 without end.
TEST_F(FindStudyFileTest, TheDownwardWalkReachesADeepFileAndEndsAtALinkBackUp) {
  fs::path deep = tmp.path() / "D";
  std::string relative = "D/";
  fs::create_directory(deep);
  // Windows' calls take paths of up to 260 characters unless the program asks for more.
  for (int i = 0; i < (kPosixFileKinds ? 1000 : 90); ++i) {
    deep /= "d";
    relative += "d/";
    fs::create_directory(deep);
  }
  WriteFile(deep / "reco", "r");
  EXPECT_EQ(Find("D/", "reco"), tmp.str(relative + "reco"));

  if (!kPosixFileKinds) return;
  fs::create_directories(tmp.path() / "L/a");
  fs::create_directory_symlink(tmp.path() / "L", tmp.path() / "L/a/0");
  EXPECT_EQ(Find("L/", "reco"), "");
  EXPECT_EQ(ws.messages, Lines{"Travic error: Unable to find the file named 'reco' in the path " +
                               tmp.str("L/")});
}

// The search as it reads, one look-up at a time: up from the start while no folder is fenced,
// then down the first visible subfolder of each level until a folder comes round again.
std::string SearchByLookUps(const std::string& start, const std::string& name) {
  // A folder whose status cannot be read counts as not fenced. The status is that of a link's
  // target, so a link to a shared folder is fenced like the folder itself.
  const auto fenced = [](const std::string& folder) {
    std::error_code ec;
    const fs::file_status st = fs::status(folder, ec);
    const auto has = [&](fs::perms p) { return (st.permissions() & p) != fs::perms::none; };
    return !ec && fs::is_directory(st) && has(fs::perms::sticky_bit) &&
           has(fs::perms::others_write);
  };
  // The fence is tested before the look-up, so a fenced start folder is not searched at all and
  // control goes straight to the way down, which has no such test.
  for (std::string f = start; !fenced(f);) {
    if (FileExists(f + name)) return f + name;
    if (f == "/" || (f.size() == 3 && f[1] == ':')) break;  // a root, on Windows its drive's
    // The trailing separator has to go first, or FolderPart would have nothing to cut: "S/1/"
    // becomes "S/1" and then "S/". The test for a root stands before this because removing the
    // only character of "/" would leave an empty path.
    f.pop_back();
    f = FolderPart(f);
  }
  std::error_code ec;
  // Real paths are stored, so a folder reached again through a link is recognised although its
  // spelled path is longer each time. The start folder is in the set from the outset.
  std::set<fs::path> seen{fs::canonical(start, ec)};
  for (std::string f = start;;) {
    const Lines subfolders = ListSubfolders(f);
    if (subfolders.empty()) return "";
    f += subfolders.front() + PathSeparator();
    // insert runs before ec is read, so a failed resolution also ends the search. Testing this
    // before the look-up means a folder met for the second time is not searched again.
    if (!seen.insert(fs::canonical(f, ec)).second || ec) return "";
    if (FileExists(f + name)) return f + name;
  }
}

// One finder per run, asked in the run's order (method twice, as the diffusion tables ask
// again), answers as the look-ups one by one do; so do the runs of a batch, which share the
// folders above their start folders.
TEST(StudyFileFinderTest, AnswersAsTheLookUpsOneByOne) {
  struct Layout {
    const char* name;
    std::vector<std::string> files;    // relative to the temporary folder
    std::vector<std::string> folders;  // created empty (a folder named like a file included)
    const char* fenced;                // made world-writable and sticky; "" for none
    const char* start;
    // name -> target (relative to the temporary folder; "" for a dangling link)
    std::vector<std::pair<std::string, std::string>> links{};
    int crowd = 0;  // that many more names in the start folder (more than a listing holds)
  };
  // Every layout aims at one way in which a finder that remembers listings could differ from
  // single look-ups: nearer copies, a fence between start and file, files at different depths on
  // the way down, folders and dangling links that carry a wanted name, and a folder too full to
  // list. The expected answers are not written here; SearchByLookUps works them out.
  const std::vector<Layout> layouts = {
      {"UsualPlaces",
       {"S/1/pdata/1/reco", "S/1/pdata/1/2dseq", "S/1/acqp", "S/1/method", "S/acqp"},
       {},
       "",
       "S/1/pdata/1/"},
      {"NearerCopiesWin",
       {"S/1/pdata/1/reco", "S/1/pdata/1/2dseq", "S/1/pdata/acqp", "S/1/acqp", "S/1/pdata/1/method",
        "S/1/method"},
       {},
       "",
       "S/1/pdata/1/"},
      {"NoMethod", {"S/1/pdata/1/reco", "S/1/pdata/1/2dseq", "S/1/acqp"}, {}, "", "S/1/pdata/1/"},
      {"FenceBetween",
       {"S/1/pdata/1/reco", "S/1/pdata/1/2dseq", "S/1/acqp", "S/1/pdata/method"},
       {},
       "S/1",
       "S/1/pdata/1/"},
      {"FencedStartWalksDown",
       {"S/1/pdata/1/reco", "S/1/pdata/1/2dseq", "S/1/acqp", "S/reco"},
       {},
       "S",
       "S/"},
      {"StudyFolderWalksDown",
       {"S/2/pdata/1/reco", "S/2/pdata/1/2dseq", "S/2/acqp", "S/10/method"},
       {},
       "",
       "S/"},
      {"ScanFolderAsInABatch",
       {"S/3/pdata/1/reco", "S/3/pdata/1/2dseq", "S/3/acqp", "S/3/method", "S/3/pdata/2/reco"},
       {"S/3/pdata/1/x"},
       "",
       "S/3/"},
      {"StudyFilesAboveTheScanFolder",
       {"S/3/pdata/1/reco", "S/2dseq", "S/3/acqp", "method"},
       {},
       "",
       "S/3/"},
      {"DownAtDifferentDepths",
       {"S/1/pdata/1/reco", "S/1/pdata/2dseq", "S/1/pdata/1/x/acqp", "S/2/method"},
       {},
       "",
       "S/"},
      {"WalkLoopsBack", {"S/a/reco", "S/a/b/2dseq"}, {}, "", "S/", {{"S/a/0", "S"}}},
      {"FolderNamedLikeAFile",
       {"S/1/pdata/reco", "S/1/pdata/1/2dseq", "S/1/acqp"},
       {"S/1/pdata/1/reco", "S/1/pdata/acqp"},
       "",
       "S/1/pdata/1/"},
      {"LinkedFilesAndFolders",
       {"data/reco", "data/2dseq", "S/1/pdata/1/acqp"},
       {"data/sub"},
       "",
       "S/1/",
       {{"S/1/reco", "data/reco"},
        {"S/1/2dseq", ""},
        {"S/1/pdata/1/2dseq", "data/2dseq"},
        {"S/1/acqp", "data/sub"},
        {"S/1/0", "data"}}},
      {"CrowdedStartFolder",
       {"S/1/pdata/1/reco", "S/1/pdata/1/2dseq", "S/1/acqp", "S/1/method"},
       {},
       "",
       "S/1/",
       {},
       5000},
  };
  // The flag says whether a miss is reported. method is asked without a report, so neither of its
  // two requests may add a message even where the file is absent.
  const std::vector<std::pair<std::string, bool>> asked = {
      {"reco", true}, {"2dseq", true}, {"acqp", true}, {"method", false}, {"method", false}};
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    TempDir tmp;
    for (const auto& f : l.files) WriteFile(tmp.path() / f, "x");
    for (const auto& f : l.folders) fs::create_directories(tmp.path() / f);
    if (l.crowd > 0) WriteFile(tmp.path() / "crowd", "");
    // Hard links to one empty file fill the folder with names without creating thousands of
    // separate files.
    for (int i = 0; i < l.crowd; ++i)
      fs::create_hard_link(tmp.path() / "crowd", tmp.path() / l.start / ("f" + std::to_string(i)));
#ifndef _WIN32
    for (const auto& [name, target] : l.links) {
      const fs::path to = target.empty() ? tmp.path() / "gone" : tmp.path() / target;
      fs::create_symlink(to, tmp.path() / name);
    }
#else
    if (!l.links.empty()) continue;
#endif
    // The permissions are changed last, once the files and links are in place, and before the
    // expected answers are worked out, so both searches see the same fence.
    if (*l.fenced) fs::permissions(tmp.path() / l.fenced, fs::perms::all | fs::perms::sticky_bit);
    std::vector<std::string> want;
    for (const auto& [name, report] : asked)
      want.push_back(SearchByLookUps(tmp.str(l.start), name));
    // Builds a new finder for each call and puts all five questions to it, so later answers may
    // come from what the earlier ones learned. Paths are returned in the order of the questions,
    // ready to compare with want.
    const auto answers = [&](RecordingServices& ws) {
      StudyFileFinder finder(tmp.str(l.start));
      std::vector<std::string> got;
      for (const auto& [name, report] : asked) got.push_back(finder.Find(ws, name, report));
      return got;
    };
    RecordingServices alone;
    EXPECT_EQ(answers(alone), want);
    Lines missing;
    // The expected messages follow from the expected answers: one for each empty answer whose
    // request asked for a report, in the order of the requests.
    for (std::size_t i = 0; i < asked.size(); ++i)
      if (want[i].empty() && asked[i].second)
        missing.push_back("Travic error: Unable to find the file named '" + asked[i].first +
                          "' in the path " + tmp.str(l.start));
    EXPECT_EQ(alone.messages, missing);
    {
      // The finders are not handed this object; it works by being alive while they run. The inner
      // block ends it with the second run, so nothing is carried over to the next layout.
      const StudySearchScope batch;
      for (int run = 0; run < 2; ++run) {
        // A fresh recorder for each run shows that the second run of a batch reports its own
        // misses in full, even if it learns of them from shared folders.
        RecordingServices ws;
        EXPECT_EQ(answers(ws), want) << "run " << run << " of a batch";
        EXPECT_EQ(ws.messages, missing);
      }
    }
    // Takes the sticky and world-writable bits away again before the temporary folder goes out of
    // scope at the end of this pass.
    if (*l.fenced) fs::permissions(tmp.path() / l.fenced, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace palomir::test
