// The study listing: what it finds under a study folder, and its two layouts.
#include "series/study_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "nifti/visu_fixture.h"
#include "support/fixture.h"

namespace palomir {
namespace {

using test::VisuFields;
namespace fs = std::filesystem;

// A study with the scanner's layout and the things a real folder holds besides series.
void MakeStudy(const fs::path& study) {
  test::WriteFile(study / "subject", "##TITLE=Parameter List\n##END=\n");
  // Scan 10 (natural order puts it after 2): a 2D series with visu_pars, two volumes.
  VisuFields two;
  two.frames = 4;
  two.groupCount = 2;
  two.groups = "(2, <FG_SLICE>, <>, 0, 2) (2, <FG_ECHO>, <>, 2, 0)";
  two.extra = {{"VisuAcquisitionProtocol", "( 65 )\n<T2\tmap\x01>"}};
  test::WriteFile(study / "10" / "pdata" / "1" / "visu_pars", test::VisuText(two));
  test::WriteFile(study / "10" / "pdata" / "1" / "2dseq", std::string(4 * 24, '\0'));
  test::WriteFile(study / "10" / "method",
                  "##TITLE=Parameter List\n##$Method=<Bruker:MSME>\n##END=\n");
  // Reco 2 of scan 10: visu_pars but its 2dseq is empty.
  test::WriteFile(study / "10" / "pdata" / "2" / "visu_pars", test::VisuText(VisuFields{}));
  test::WriteFile(study / "10" / "pdata" / "2" / "2dseq", "");
  // Scan 2: the plain layout without visu_pars (reco, acqp, method).
  test::WriteSeries(test::MakeSeries(study / "2"));
  // Scan 3: a visu_pars that does not describe a series.
  test::WriteFile(study / "3" / "pdata" / "1" / "visu_pars", "##TITLE=x\n##$VisuCoreSize=( 2 \n");
  test::WriteFile(study / "3" / "pdata" / "1" / "2dseq", "xx");
  // Scan 4: a FIFO where visu_pars should be (opening it would wait for a writer).
  fs::create_directories(study / "4" / "pdata" / "1");
  ASSERT_EQ(::mkfifo((study / "4" / "pdata" / "1" / "visu_pars").c_str(), 0600), 0);
  // Hidden folders and a link back up are not walked.
  test::WriteSeries(test::MakeSeries(study / ".trash" / "7"));
  fs::create_directory_symlink(study, study / "10" / "pdata" / "loop");
  fs::create_directory_symlink(study / "2", study / "link-to-2");
}

TEST(StudyList, EveryReconstructionOnceInNaturalOrder) {
  test::TempDir tmp;
  const fs::path study = tmp.path() / "study";
  MakeStudy(study);
  const StudyListing listing = ListStudy(study.string());
  EXPECT_FALSE(listing.truncated);
  struct Row {
    std::string scan, reco, protocol, method, matrix, slices, volumes, type;
    bool visu;
    std::string note;
  };
  const Row expected[] = {
      {"2", "1", "", "", "4x3", "2", "1", "int16", false, ""},
      {"3", "1", "", "", "", "", "", "", true, "visu_pars: VisuCoreDim is missing"},
      {"4", "1", "", "", "", "", "", "", true, "visu_pars does not read"},
      {"10", "1", "T2\tmap\x01", "Bruker:MSME", "4x3", "2", "2", "int16", true, ""},
      {"10", "2", "", "Bruker:MSME", "4x3", "2", "1", "int16", true, "2dseq is empty"},
  };
  ASSERT_EQ(listing.entries.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = listing.entries[i];
    const auto& x = expected[i];
    SCOPED_TRACE(x.scan + "/" + x.reco);
    EXPECT_EQ(e.scan, x.scan);
    EXPECT_EQ(e.reco, x.reco);
    EXPECT_EQ(e.protocol, x.protocol);
    EXPECT_EQ(e.method, x.method);
    EXPECT_EQ(e.matrix, x.matrix);
    EXPECT_EQ(e.slices, x.slices);
    EXPECT_EQ(e.volumes, x.volumes);
    EXPECT_EQ(e.wordType, x.type);
    EXPECT_EQ(e.hasVisuPars, x.visu);
    EXPECT_EQ(e.note, x.note);
  }
}

TEST(StudyList, ScanFolderOrOneSeriesFolderGiven) {
  test::TempDir tmp;
  MakeStudy(tmp.path() / "study");
  // A scan folder names itself; a reconstruction folder names its scan.
  auto scan = ListStudy((tmp.path() / "study" / "2").string());
  ASSERT_EQ(scan.entries.size(), 1u);
  EXPECT_EQ(scan.entries[0].scan, "2");
  EXPECT_EQ(scan.entries[0].reco, "1");
  auto reco = ListStudy((tmp.path() / "study" / "10" / "pdata" / "2").string() + "/");
  ASSERT_EQ(reco.entries.size(), 1u);
  EXPECT_EQ(reco.entries[0].scan, "10");
  EXPECT_EQ(reco.entries[0].reco, "2");
  // A folder with nothing in it, or none at all: an empty listing.
  EXPECT_TRUE(ListStudy((tmp.path() / "none").string()).entries.empty());
  fs::create_directory(tmp.path() / "empty");
  EXPECT_TRUE(ListStudy((tmp.path() / "empty").string()).entries.empty());
}

TEST(StudyList, DeepFoldersStopTheWalkWithANote) {
  test::TempDir tmp;
  fs::path deep = tmp.path();
  for (int i = 0; i < 14; ++i) deep /= "d";
  fs::create_directories(deep);
  const auto listing = ListStudy(tmp.str());
  EXPECT_TRUE(listing.truncated);
  EXPECT_NE(FormatStudyListing(listing, false).find("listing stopped"), std::string::npos);
}

TEST(StudyList, AlignedColumnsOrTabs) {
  StudyListing listing;
  ReconstructionInfo a;
  a.scan = "2";
  a.reco = "1";
  a.protocol = "T2\tmap";
  a.method = "Bruker:RARE";
  a.matrix = "256x256";
  a.slices = "9+9";
  a.volumes = "1";
  a.wordType = "int16";
  a.hasVisuPars = true;
  ReconstructionInfo b;
  b.scan = "10";
  b.reco = "2";
  b.protocol = "caf\xc3\xa9";  // one character, two bytes
  b.note = "no 2dseq";
  listing.entries = {a, b};
  EXPECT_EQ(FormatStudyListing(listing, false),
            "SCAN\tRECO\tPROTOCOL\tMETHOD\tMATRIX\tSLICES\tVOLUMES\tTYPE\tVISU_PARS\tNOTE\n"
            "2\t1\tT2?map\tBruker:RARE\t256x256\t9+9\t1\tint16\tyes\t\n"
            "10\t2\tcaf\xc3\xa9\t\t\t\t\t\tno\tno 2dseq\n");
  EXPECT_EQ(FormatStudyListing(listing, true),
            "SCAN  RECO  PROTOCOL  METHOD       MATRIX   SLICES  VOLUMES  TYPE   VISU_PARS  NOTE\n"
            "2     1     T2?map    Bruker:RARE  256x256  9+9     1        int16  yes        -\n"
            "10    2     caf\xc3\xa9      -            -        -       -        -      no         "
            "no 2dseq\n");
}

}  // namespace
}  // namespace palomir
