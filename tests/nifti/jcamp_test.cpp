/*
 * Checks how a JCAMP-DX parameter text becomes typed values in two stages. JcampFile::Parse splits
 * the text into records, and Numbers, Items and Text then interpret one record's value when asked.
 * A broken record layout therefore throws from Parse, while a bad number, run length or struct
 * throws only once that record is read; both raise JcampError with the file label given by the
 * caller. JcampFile::Read puts checks of the file itself in front of the same parsing.
 */
#include "bruker/jcamp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fixture.h"

namespace palomir {
namespace {

const std::string kTitle = "##TITLE=Parameter List, ParaVision 6.0.1\n";

TEST(Jcamp, ReadsTheScannerLayout) {
  // CR LF and LF line ends are mixed on purpose. The matrix is spread over two lines and ends at a
  // '$$' comment, and '@2*(2.25) 7' is a run length that expands to 2.25 2.25 7.
  const std::string text = kTitle +
                           "##JCAMPDX=4.24\r\n"
                           "$$ /opt/PV6/data/visu_pars\r\n"
                           "##$VisuCoreOrientation=( 2, 3 )\r\n"
                           "1 0 -0.5 \r\n"
                           "2.5e-1 +3 4\r\n"
                           "$$ @vis= VisuCoreOrientation\r\n"
                           "##$VisuCoreDataSlope=( 3 )\r\n"
                           "@2*(2.25) 7\r\n"
                           "##$VisuCoreSlicePacksDef=(0, 2)\n"
                           "##$VisuFGOrderDesc=( 2 )\n"
                           "(7, <FG_ECHO>, <>, 0, 1) (9, <FG_SLICE>, <a, b (c)>, 1, 2)\n"
                           "##$VisuSubjectComment=( 2048 )\n"
                           "<line one\\\n##not a record $$ nor a comment\\\n>\n"
                           "##$VisuCoreWordType=_16BIT_SGN_INT\n"
                           "##$VisuCoreTransposition=( 4 )\n@4*(0)\n"
                           "##$Empty=( 0 )\n"
                           "##END=\n##$After=1\n";
  const JcampFile f = JcampFile::Parse(text, "visu_pars");
  // The title is the first record; its text keeps the line end, joined as a space.
  EXPECT_EQ(f.Find("TITLE")->text, "Parameter List, ParaVision 6.0.1 ");
  EXPECT_EQ(f.Find("VisuCoreOrientation")->shape, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(*f.Numbers("VisuCoreOrientation"), (std::vector<double>{1, 0, -0.5, 0.25, 3, 4}));
  EXPECT_EQ(*f.Numbers("VisuCoreDataSlope"), (std::vector<double>{2.25, 2.25, 7}));
  EXPECT_EQ(*f.Numbers("VisuCoreTransposition"), (std::vector<double>(4, 0)));
  // A record of declared size 0 is present and gives an empty list, whereas a missing record gives
  // no list at all.
  EXPECT_TRUE(f.Numbers("Empty")->empty());
  EXPECT_FALSE(f.Has("After"));  // past ##END=
  EXPECT_FALSE(f.Numbers("Missing"));

  const auto def = *f.Items("VisuCoreSlicePacksDef");  // a struct, not a shape
  ASSERT_EQ(def.size(), 1u);
  EXPECT_EQ(def[0].kind, JcampItem::Kind::Struct);
  EXPECT_TRUE(f.Find("VisuCoreSlicePacksDef")->shape.empty());
  const auto groups = *f.Items("VisuFGOrderDesc");
  ASSERT_EQ(groups.size(), 2u);
  // The comma and the parentheses inside <a, b (c)> belong to the string; splitting there would
  // give more than five fields.
  ASSERT_EQ(groups[1].fields.size(), 5u);
  EXPECT_EQ(groups[1].fields[1].text, "FG_SLICE");
  EXPECT_EQ(groups[1].fields[2].kind, JcampItem::Kind::String);
  EXPECT_EQ(groups[1].fields[2].text, "a, b (c)");
  EXPECT_EQ(groups[0].fields[2].text, "");
  // Inside <...> a backslash at a line end is dropped and the line end kept, and neither '##' nor
  // '$$' starts anything new.
  EXPECT_EQ(*f.Text("VisuSubjectComment"), "line one\n##not a record $$ nor a comment\n");
  EXPECT_EQ(*f.Text("VisuCoreWordType"), "_16BIT_SGN_INT");
}

// A value that only describes reads as its text, or as "" whatever keeps it from reading.
TEST(TextIfReadable, IsTheTextOrEmptyAndNeverThrows) {
  const JcampFile f = JcampFile::Parse(kTitle +
                                           "##$Method=<User:rare>\n"
                                           "##$Word=FLASH\n"
                                           "##$List=( 2 )\n1 2\n"
                                           "##$Struct=(a, b)\n"
                                           "##END=\n",
                                       "method");
  EXPECT_EQ(TextIfReadable(&f, "Method"), "User:rare");
  EXPECT_EQ(TextIfReadable(&f, "Word"), "FLASH");
  EXPECT_EQ(TextIfReadable(&f, "List"), "");
  EXPECT_EQ(TextIfReadable(&f, "Struct"), "");
  EXPECT_EQ(TextIfReadable(&f, "Absent"), "");
  EXPECT_EQ(TextIfReadable(nullptr, "Method"), "");
}

TEST(Jcamp, MalformedInputNamesWhatIsWrong) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // part of the message
  };
  const Case cases[] = {
      {"no title", "##$A=1\n", "visu_pars line 1: the file does not start with a '##TITLE=' line"},
      {"text before the title", "junk\n" + kTitle, "does not start with a '##TITLE='"},
      {"record without '='", kTitle + "##$A 1\n", "visu_pars line 2: '##' record without '='"},
      {"string not closed", kTitle + "##$A=( 65 )\n<open\n##$B=1\n",
       "line 3: A: string without '>'"},
  };
  for (const auto& c : cases) {
    try {
      // The result is dropped because only the throw matters; the next line is reached when the
      // text was accepted.
      JcampFile::Parse(c.text, "visu_pars");
      ADD_FAILURE() << c.name << ": parsed";
    } catch (const JcampError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
  struct ValueCase {
    std::string record;
    bool numbers;
    std::string expected;
  };
  // Numbers allows 1048576 values and Items 65536, so 70000 copies are refused only by Items. The
  // long string is repeated exactly 65536 times, which is within the count limit, so that the
  // limit on expanded bytes has to stop it.
  const ValueCase values[] = {
      {"##$A=( 2 )\n1 x2\n", true, "visu_pars line 2: A: 'x2' is not a number"},
      {"##$A=( 2 )\n@3*(1\n", true, "A: malformed run length"},
      {"##$A=( 2 )\n@99999999999*(1)\n", true, "A: more than 1048576 values"},
      {"##$A=( 2 )\n@1e30*(1)\n", true, "A: more than 1048576 values"},  // no integer value
      {"##$A=( 2 )\n@nan*(1)\n", true, "A: malformed run length"},
      // Few items, but each copy of the long string would be held: 64 GiB.
      {"##$A=( 2 )\n@65536*(<" + std::string(1 << 20, 'a') + ">)\n", false,
       "A: run lengths expand to more than 16 MiB"},
      {"##$A=( 2 )\n(1, 2\n", false, "A: struct without ')'"},
      {"##$A=( 2 )\n@70000*(1)\n", false, "A: more than 65536 values"},
      {"##$A=( 2 )\n1 ) 2\n", false, "A: unexpected ')'"},
  };
  for (const auto& v : values) {
    // Parse stands outside the try: these records are well formed as records, and an exception
    // here would fail the test.
    const JcampFile f = JcampFile::Parse(kTitle + v.record, "visu_pars");
    try {
      if (v.numbers)
        f.Numbers("A");
      else
        f.Items("A");
      ADD_FAILURE() << v.record << ": parsed";
    } catch (const JcampError& e) {
      EXPECT_NE(std::string(e.what()).find(v.expected), std::string::npos) << e.what();
    }
  }
}

TEST(Jcamp, ReadRefusesFilesThatAreNotSmallRegularFiles) {
  test::TempDir dir;
  // A path that cannot be read as a file is a FileError, while a file that is too large is a
  // JcampError carrying the label.
  EXPECT_THROW(JcampFile::Read(dir.str("missing"), "visu_pars"), FileError);
  EXPECT_THROW(JcampFile::Read(dir.str(), "visu_pars"), FileError);  // a folder
  const auto big = dir.path() / "visu_pars";
  { std::ofstream(big) << kTitle; }
  std::filesystem::resize_file(big, JcampFile::kMaxFileBytes + 1);  // sparse: nothing is read
  try {
    JcampFile::Read(big.string(), "visu_pars");
    ADD_FAILURE() << "read";
  } catch (const JcampError& e) {
    EXPECT_STREQ(e.what(), "visu_pars: larger than 64 MiB");
  }
  // Replaces the oversized file at the same path, which shows that the size alone caused the
  // refusal.
  test::WriteFile(big, kTitle + "##$A=1\n");
  EXPECT_EQ(*JcampFile::Read(big.string(), "visu_pars").Numbers("A"), std::vector<double>{1});
}

}  // namespace
}  // namespace palomir
