// The study listing: what it finds under a study folder, and its two layouts.
#include "series/study_list.h"

#include <gtest/gtest.h>

#include "bruker/jcamp.h"
#include "common/folder_identity.h"
#include "common/paths.h"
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
  // Scan 4: a FIFO where visu_pars should be (opening it would wait for a writer); Windows has
  // none, and a visu_pars too large to be one does not read either.
  fs::create_directories(study / "4" / "pdata" / "1");
  const fs::path fifo = study / "4" / "pdata" / "1" / "visu_pars";
  if (test::kPosixFileKinds) {
    test::MakeFifo(fifo);
  } else {
    test::WriteFile(fifo, "");
    fs::resize_file(fifo, JcampFile::kMaxFileBytes + 1);
  }
  // Hidden folders and a link back up are not walked.
  test::WriteSeries(test::MakeSeries(study / ".trash" / "7"));
  if (test::kPosixFileKinds) {
    fs::create_directory_symlink(study, study / "10" / "pdata" / "loop");
    fs::create_directory_symlink(study / "2", study / "link-to-2");
  }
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

// What converts, by the rule a run follows: by reco, else by visu_pars alone (NIfTI-1 only),
// else nothing, whatever else the folder holds.
TEST(StudyList, WhatConvertsIsWhatARunConverts) {
  test::TempDir tmp;
  const fs::path study = tmp.path() / "study";
  test::WriteSeries(test::MakeSeries(study / "1"));
  test::WriteFile(study / "1" / "pdata" / "2" / "visu_pars", test::VisuText(VisuFields{}));
  test::WriteFile(study / "1" / "pdata" / "2" / "2dseq", std::string(48, '\0'));
  test::WriteSeries(test::MakeSeries(study / "2"));
  fs::remove(study / "2" / "pdata" / "1" / "reco");
  const StudyListing listing = ListStudy(study.string());
  ASSERT_EQ(listing.entries.size(), 3u);
  const std::pair<ImageSource, std::string> expected[] = {
      {ImageSource::StoredLayout, ""},
      {ImageSource::Description, ""},
      {ImageSource::None, "no reco or visu_pars"},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(listing.entries[i].folder);
    EXPECT_EQ(listing.entries[i].source, expected[i].first);
    EXPECT_EQ(listing.entries[i].note, expected[i].second);
  }
  // Counted without reading a file, the same.
  const StudyListing counted = ListStudy(study.string(), false);
  ASSERT_EQ(counted.entries.size(), 3u);
  for (std::size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(counted.entries[i].source, expected[i].first);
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

// The walk enters each folder once by the folder's own identity, which must tell every folder
// apart however its path is spelt (on Windows the C runtime gives every folder the same one).
TEST(StudyList, EachFolderHasAnIdentityOfItsOwn) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "a" / "b");
  fs::create_directories(tmp.path() / "c");
  test::WriteFile(tmp.path() / "file", "");
  const auto id = [&](const fs::path& p) { return FolderIdentity(test::Utf8(p)); };
  ASSERT_TRUE(id(tmp.path() / "a"));
  EXPECT_NE(id(tmp.path() / "a"), id(tmp.path() / "c"));
  EXPECT_NE(id(tmp.path() / "a"), id(tmp.path() / "a" / "b"));
  EXPECT_NE(id(tmp.path() / "a"), id(tmp.path()));
  EXPECT_EQ(id(tmp.path() / "a"), id(tmp.path() / "a" / "b" / ".."));
  EXPECT_EQ(id(tmp.path() / "a"), FolderIdentity(tmp.str("a/")));
  EXPECT_FALSE(id(tmp.path() / "file"));
  EXPECT_FALSE(id(tmp.path() / "none"));
}

// Every study of an archive, at any depth, and none of the folders inside a study.
TEST(StudyList, EveryStudyOfAnArchive) {
  test::TempDir tmp;
  const fs::path archive = tmp.path() / "archive";
  for (const char* study : {"2025/rat01", "2024/rat01", "2024/rat02", "loose"}) {
    test::WriteFile(archive / study / "subject", "");
    test::WriteSeries(test::MakeSeries(archive / study / "1"));
    test::WriteSeries(test::MakeSeries(archive / study / "2"));
  }
  // Studies are often shared without their subject file; a series kept flat (its
  // reconstruction beside its acqp) does not make the folder above it one.
  test::WriteSeries(test::MakeSeries(archive / "2024" / "no-subject" / "1"));
  for (const char* name : {"acqp", "reco", "2dseq"})
    test::WriteFile(archive / "2023" / "flat" / name, "");
  const StudyFolders found = ListStudyFolders(test::Utf8(archive));
  EXPECT_FALSE(found.truncated);
  std::vector<std::string> want;
  for (const char* study : {"2024/no-subject", "2024/rat01", "2024/rat02", "2025/rat01", "loose"})
    want.push_back(test::Utf8(archive / fs::path(study).make_preferred()));
  EXPECT_EQ(found.folders, want);
}

// Names outside any code page, in the folders walked and in the names listed: UTF-8 in, UTF-8
// out, on Windows too.
TEST(StudyList, NamesOutsideTheCodePage) {
  test::TempDir tmp;
  const std::string study = tmp.str() + "s\xc3\xa9r\xe6\x97\xa5";
  const std::string scan = study + PathSeparator() + "caf\xc3\xa9";
  test::WriteFile(test::FromUtf8(study) / "subject", "");
  test::WriteSeries(test::MakeSeries(test::FromUtf8(scan)));
  test::WriteSeries(test::MakeSeries(test::FromUtf8(study) / "2"));
  const StudyListing listing = ListStudy(study);
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[0].scan, "2");
  EXPECT_EQ(listing.entries[1].scan, "caf\xc3\xa9");
  EXPECT_EQ(listing.entries[1].matrix, "4x3");
  EXPECT_EQ(listing.entries[1].path, scan);
  EXPECT_EQ(ListStudyFolders(tmp.str()).folders, std::vector<std::string>{study});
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
  a.repetitionTime = "2500";
  a.echoTime = "11,22";
  a.fieldOfView = "30x30";
  a.voxelSize = "0.1172x0.1172x1";
  a.subjectPosition = "Head_Prone";
  ReconstructionInfo b;
  b.scan = "10";
  b.reco = "2";
  b.protocol = "caf\xc3\xa9";  // one character, two bytes
  b.note = "no 2dseq";
  listing.entries = {a, b};
  EXPECT_EQ(FormatStudyListing(listing, false),
            "SCAN\tRECO\tPROTOCOL\tMETHOD\tMATRIX\tSLICES\tVOLUMES\tTYPE\tVISU_PARS\tTR_MS\tTE_MS\t"
            "FOV_MM\tVOXEL_MM\tPOSITION\tNOTE\n"
            "2\t1\tT2?map\tBruker:RARE\t256x256\t9+9\t1\tint16\tyes\t2500\t11,22\t30x30\t"
            "0.1172x0.1172x1\tHead_Prone\t\n"
            "10\t2\tcaf\xc3\xa9\t\t\t\t\t\tno\t\t\t\t\t\tno 2dseq\n");
  EXPECT_EQ(FormatStudyListing(listing, true),
            "SCAN  RECO  PROTOCOL  METHOD       MATRIX   SLICES  VOLUMES  TYPE   VISU_PARS  TR_MS  "
            "TE_MS  FOV_MM  VOXEL_MM         POSITION    NOTE\n"
            "2     1     T2?map    Bruker:RARE  256x256  9+9     1        int16  yes        2500   "
            "11,22  30x30   0.1172x0.1172x1  Head_Prone  -\n"
            "10    2     caf\xc3\xa9      -            -        -       -        -      no         "
            "-      "
            "-      -       -                -           no 2dseq\n");
}

// Into a pipe SCAN is the whole path, however long, so a line can be given back as INPUT; on a
// terminal it keeps its end. JSON has the same entries, with the whole path.
TEST(StudyList, WholePathIntoAPipeAndJson) {
  StudyListing listing;
  ReconstructionInfo e;
  const std::string tail(70, 'd');
  e.scan = "a/" + tail;
  e.path = "/studies/" + std::string(100, 'p') + "/a/" + tail;
  e.reco = "1";
  e.hasVisuPars = true;
  e.echoTime = "4";
  listing.entries = {e};
  const std::string piped = FormatStudyListing(listing, false);
  EXPECT_EQ(piped.substr(piped.find('\n') + 1, e.path.size() + 3), e.path + "\t1\t");
  const std::string aligned = FormatStudyListing(listing, true);
  EXPECT_NE(aligned.find("\n..." + tail.substr(tail.size() - 60)), std::string::npos) << aligned;
  EXPECT_EQ(FormatStudyListingJson(listing),
            "[\n  {\n    \"scan\": \"" + e.path +
                "\",\n    \"reco\": \"1\",\n    \"protocol\": null,\n    \"method\": null,\n"
                "    \"matrix\": null,\n    \"slices\": null,\n    \"volumes\": null,\n"
                "    \"type\": null,\n    \"visu_pars\": true,\n    \"tr_ms\": null,\n"
                "    \"te_ms\": \"4\",\n    \"fov_mm\": null,\n    \"voxel_mm\": null,\n"
                "    \"position\": null,\n    \"note\": null\n  }\n]\n");
}

// The columns a user looks at before converting, from visu_pars or from acqp and reco, and
// which reconstructions hold a reco (those the command line takes as candidates).
TEST(StudyList, TimesSizesAndPosition) {
  test::TempDir tmp;
  MakeStudy(tmp.path() / "study");
  const fs::path acqp = tmp.path() / "study" / "2" / "acqp";
  std::string text = test::ReadFile(acqp);
  text.insert(text.find("##END="),
              "##$ACQ_repetition_time=( 1 )\n2500\n##$ACQ_echo_time=( 2 )\n11 22\n"
              "##$ACQ_patient_pos=Head_Supine\n");
  test::WriteFile(acqp, text);
  const StudyListing listing = ListStudy((tmp.path() / "study").string());
  ASSERT_EQ(listing.entries.size(), 5u);
  const auto& plain = listing.entries[0];
  EXPECT_EQ(plain.path, (tmp.path() / "study" / "2").string());
  EXPECT_EQ(plain.folder, (tmp.path() / "study" / "2" / "pdata" / "1").string());
  EXPECT_TRUE(plain.hasReco);
  EXPECT_FALSE(listing.entries[3].hasReco);  // scan 10 has visu_pars and 2dseq only
  EXPECT_EQ(plain.source, ImageSource::StoredLayout);
  EXPECT_EQ(listing.entries[3].source, ImageSource::Description);
  EXPECT_EQ(listing.entries[3].note, "");
  EXPECT_EQ(plain.repetitionTime, "2500");
  EXPECT_EQ(plain.echoTime, "11,22");
  EXPECT_EQ(plain.fieldOfView, "30x30");
  EXPECT_EQ(plain.subjectPosition, "Head_Supine");
  const auto& visu = listing.entries[3];
  EXPECT_EQ(visu.fieldOfView, "4x6");
  EXPECT_EQ(visu.voxelSize, "1x2x1");  // the slice step of its two slices
  EXPECT_EQ(visu.subjectPosition, "Head_Prone");
}

// The level of a folder given as a study, by what it and its subfolders hold.
TEST(StudyList, KindOfFolderTellsTheLevels) {
  test::TempDir tmp;
  const fs::path archive = tmp.path() / "archive";
  const fs::path study = archive / "2024" / "rat01";
  test::WriteFile(study / "subject", "##TITLE=Parameter List\n##END=\n");
  test::WriteSeries(test::MakeSeries(study / "5"));
  test::WriteSeries(test::MakeSeries(archive / "2025" / "cohort B" / "rat02" / "1"));
  // A study without scans yet: its subject file says what it is.
  test::WriteFile(tmp.path() / "new" / "subject", "##TITLE=Parameter List\n##END=\n");
  fs::create_directories(tmp.path() / "empty" / "a");
  struct Case {
    fs::path folder;
    FolderLevel level;
    std::string study;
    std::vector<std::string> studies;
  };
  const Case cases[] = {
      {study / "5" / "pdata" / "1", FolderLevel::Reconstruction, study.string(), {}},
      {study / "5" / "pdata", FolderLevel::Scan, study.string(), {}},
      {study / "5", FolderLevel::Scan, study.string(), {}},
      {study, FolderLevel::Study, "", {}},
      {tmp.path() / "new", FolderLevel::Study, "", {}},
      {archive / "2024", FolderLevel::Studies, "", {"rat01"}},
      // Named below the folder in the system's own separators.
      {archive,
       FolderLevel::Studies,
       "",
       {(fs::path("2024") / "rat01").string(), (fs::path("2025") / "cohort B" / "rat02").string()}},
      {tmp.path() / "empty", FolderLevel::None, "", {}},
      {tmp.path() / "none", FolderLevel::None, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const FolderKind kind = KindOfFolder(c.folder.string() + "/");
    EXPECT_EQ(kind.level, c.level);
    EXPECT_EQ(kind.study, c.study);
    EXPECT_EQ(kind.studies, c.studies);
  }
}

// The work list says where it could not look: the folders in the last level walked.
TEST(StudyList, StudyFoldersPastTheDepthBoundAreNamed) {
  test::TempDir tmp;
  fs::path deep = tmp.path() / "deep";
  for (int i = 0; i < 12; ++i) deep /= "d" + std::to_string(i);
  test::WriteFile(deep / "subject", "##TITLE=Parameter List\n##END=\n");
  test::WriteSeries(test::MakeSeries(deep / "1"));
  test::WriteFile(tmp.path() / "found" / "subject", "##TITLE=Parameter List\n##END=\n");
  test::WriteSeries(test::MakeSeries(tmp.path() / "found" / "1"));
  const StudyFolders found = ListStudyFolders(tmp.str());
  EXPECT_EQ(found.folders, std::vector<std::string>{(tmp.path() / "found").string()});
  EXPECT_FALSE(found.Complete());
  fs::path last = tmp.path() / "deep";
  for (int i = 0; i < 9; ++i) last /= "d" + std::to_string(i);
  EXPECT_EQ(found.tooDeep, std::vector<std::string>{last.string()});
  EXPECT_TRUE(found.tooMany.empty());
  EXPECT_TRUE(found.unreadable.empty());
}

TEST(StudyList, TaskLines) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string study, problem;
  };
  const Case cases[] = {
      {"/a\n/b\n", 2, "/b", ""},
      {"/a\n/b", 2, "/b", ""},
      {"\xEF\xBB\xBF/a\r\n", 1, "/a", ""},
      {"/a\n\n", 2, "", "line 2 of the task list L is empty"},
      {"/a\n\r\n", 2, "", "line 2 of the task list L is empty"},
      {std::string("/a\n\0\0\n", 6), 2, "", "line 2 of the task list L holds a NUL byte"},
      {std::string("/a\0/b\n", 6), 1, "", "line 1 of the task list L holds a NUL byte"},
      {"/a\n/" + std::string(131071, 'b') + "\n", 2, "/" + std::string(131071, 'b'), ""},
      {"/a\n/" + std::string(131072, 'b') + "\n", 2, "",
       "line 2 of the task list L is longer than any path (131073 bytes)"},
      {"", 1, "", "the task list L lists no studies"},
      {"\xEF\xBB\xBF", 1, "", "the task list L lists no studies"},
      {"/a\n", 2, "", "line 2 is past the end of the task list L (1 study)"},
      {"/a\n/b\n", 3, "", "line 3 is past the end of the task list L (2 studies)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const TaskLine line = TaskLineOf(c.text, c.n, "L");
    EXPECT_EQ(line.study, c.study);
    EXPECT_EQ(line.problem, c.problem);
  }
}

}  // namespace
}  // namespace palomir
