/*
 * Checks how a scan gets its place in a BIDS dataset, from the wildcard patterns of a map's rules
 * to the file name at the end. A map is parsed from text or is the built-in one; its Match gives
 * the rule for a method and protocol, or null, and BidsPlaceOfKind then places the scan by its
 * facts, taking an EPI's task from the map. An anat/auto place is settled by BidsChosenSuffix from
 * the protocol and times. Most tests run a table of cases through one such step and name the
 * failing case. The tests pass nothing to each other, so their order does not matter.
 */
#include "bids/bids_map.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bids/bids_dataset.h"
#include "bids/bids_labels.h"
#include "bids/bids_names.h"
#include "bids/bids_sidecar.h"

namespace palomir {
namespace {

// A pattern has to cover the whole text: RARE does not take RAREVTR, and a word in the middle
// needs a * on both sides. A ? needs a character to stand for, so B0Map? fails on B0Map, while *
// also takes none. In a*b*c on aXXbYY nothing is left for the c.
TEST(BidsMap, PatternsIgnoreCaseAndTakeAlternatives) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"RARE", "rare", true},
      {"RARE", "RAREVTR", false},
      {"*Localizer*", "1_localizer_multi", true},
      {"Dti*|Dwi*", "DwiEpi", true},
      {"Dti*|Dwi*", "EPI", false},
      {"B0Map?", "B0MapX", true},
      {"B0Map?", "B0Map", false},
      {"*", "", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BidsPatternMatches(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
}

// The method may come with a prefix or bare, as TurboRARE does. The protocol counts too: the same
// Bruker:FLASH is skipped as 1_Localizer but is anat/auto as T1_FLASH_3D, so the localizer has to
// win over the method's own place.
TEST(BidsMap, TheBuiltInTablePlacesEachKind) {
  struct Case {
    const char* method;
    const char* protocol;
    const char* place;  // "skip: reason" or "datatype/suffix"
  } cases[] = {
      {"Bruker:TriPilot", "1_TriPilot", "skip: localizer"},
      {"Bruker:FLASH", "1_Localizer", "skip: localizer"},
      {"Bruker:RARE", "T2_TurboRARE", "anat/auto"},
      {"TurboRARE", "x", "anat/auto"},
      {"Bruker:FLASH", "T1_FLASH_3D", "anat/auto"},
      {"Bruker:FISP", "x", "anat/auto"},
      {"Bruker:MDEFT", "x", "anat/auto"},
      {"Bruker:MSME", "T2map_MSME", "anat/MESE"},
      {"Bruker:MGE", "T2star", "anat/MEGRE"},
      {"Bruker:DtiEpi", "DTI", "dwi/dwi"},
      {"Bruker:DtiStandard", "DTI", "dwi/dwi"},
      {"User:DwiSpiral", "x", "dwi/dwi"},
      {"Bruker:EPI", "fMRI", "func/bold"},
      {"Bruker:FieldMap", "x", "fmap/fieldmap"},
      {"User:adjust", "B0Map-ADJ_B0MAP", "fmap/fieldmap"},
  };
  for (const Case& c : cases) {
    const BidsRule* rule = BidsMap::BuiltIn().Match(c.method, c.protocol);
    // A null here would be dereferenced on the next line, so the test stops at the first method
    // without a rule and the later rows are not run.
    ASSERT_NE(rule, nullptr) << c.method;
    const BidsPlace& p = rule->place;
    // The reason is part of the comparison, so a scan skipped for the wrong reason fails too.
    EXPECT_EQ(p.skip ? "skip: " + p.reason : p.datatype + "/" + p.suffix, c.place) << c.method;
    if (p.datatype == "func") {
      EXPECT_EQ(p.task, "rest");
    }
  }
  // Methods whose names contain RARE but are not plain anatomy must stay without a rule. The null
  // leaves them to be placed by their facts, as the next test does.
  EXPECT_EQ(BidsMap::BuiltIn().Match("Bruker:RAREVTR", "T1map"), nullptr);
  EXPECT_EQ(BidsMap::BuiltIn().Match("Bruker:FAIR_RARE", "Perfusion"), nullptr);
}

// Each row of the placement by kind, with the facts that would also meet a later row, so that
// rows swapped or a condition dropped fail a case.
TEST(BidsMap, ASeriesNoRuleNamesIsPlacedByWhatItIs) {
  // Each case starts from default facts and sets only what it is about. The parameter is auto
  // because every lambda passed in has a type of its own.
  const auto facts = [](auto set) {
    BidsScanFacts f;
    set(f);
    return f;
  };
  struct Case {
    const char* what;
    BidsScanFacts facts;
    const char* place;
  } cases[] = {
      {"three orthogonal views", facts([](BidsScanFacts& f) { f.orthogonalPackages = true; }),
       "skip: localizer"},
      {"localizer EPI", facts([](BidsScanFacts& f) {
         // The orthogonal views have to be asked about before epi, or these three volumes would be
         // taken for a func/bold series.
         f.orthogonalPackages = true;
         f.epi = true;
         f.volumes = 3;
       }),
       "skip: localizer"},
      {"FAIR", facts([](BidsScanFacts& f) {
         // Without the FAIR mode, six volumes with no echo count would be skipped, as the variable
         // TR case below is.
         f.fairMode = "INTERLEAVED2";
         f.volumes = 6;
         f.echoSequence = "Both";
       }),
       "perf/asl"},
      {"diffusion EPI", facts([](BidsScanFacts& f) {
         // Diffusion comes before epi, or these seven volumes would go to func/bold. It takes more
         // than one experiment: the next case has a single one and is plain anatomy.
         f.diffusionExperiments = 7;
         f.epi = true;
         f.volumes = 7;
       }),
       "dwi/dwi"},
      {"one b-value", facts([](BidsScanFacts& f) { f.diffusionExperiments = 1; }), "anat/auto"},
      {"EPI series", facts([](BidsScanFacts& f) {
         f.epi = true;
         f.volumes = 300;
         f.echoSequence = "GradientEcho";
       }),
       "func/bold"},
      // The func/bold row then says why one volume is no time series.
      {"EPI volume", facts([](BidsScanFacts& f) { f.epi = true; }), "func/bold"},
      {"multi-echo gradient echo", facts([](BidsScanFacts& f) {
         // The echo count makes the series multi-echo and the sequence then picks the suffix:
         // GradientEcho gives MEGRE, SpinEcho and Both give MESE.
         f.echoes = 4;
         f.volumes = 4;
         f.echoSequence = "GradientEcho";
       }),
       "anat/MEGRE"},
      {"multi-echo spin echo", facts([](BidsScanFacts& f) {
         f.echoes = 4;
         f.volumes = 4;
         f.echoSequence = "SpinEcho";
       }),
       "anat/MESE"},
      {"multi-echo, ParaVision's Both", facts([](BidsScanFacts& f) {
         f.echoes = 7;
         f.volumes = 7;
         f.echoSequence = "Both";
       }),
       "anat/MESE"},
      {"variable TR", facts([](BidsScanFacts& f) {
         // No echo count is set, so a known sequence alone must not turn three volumes into MESE.
         f.volumes = 3;
         f.echoSequence = "Both";
       }),
       "skip: several volumes of no kind BIDS names (not echoes, inversions, diffusion "
       "experiments or an EPI time series)"},
      {"multi-echo of no known sequence", facts([](BidsScanFacts& f) {
         // Without a sequence nothing tells MEGRE from MESE, and the series is skipped rather than
         // given either.
         f.echoes = 2;
         f.volumes = 2;
       }),
       "skip: several volumes of no kind BIDS names (not echoes, inversions, diffusion "
       "experiments or an EPI time series)"},
      {"one volume (PV 5.1: no sequence type)", BidsScanFacts{}, "anat/auto"},
  };
  for (const Case& c : cases) {
    const BidsPlace p = BidsPlaceOfKind(c.facts, BidsMap::BuiltIn());
    EXPECT_EQ(p.skip ? "skip: " + p.reason : p.datatype + "/" + p.suffix, c.place) << c.what;
    if (!p.skip) {
      // A place found from facts has to be one the suffix table knows, anat/auto included.
      EXPECT_NE(BidsSuffixRuleOf(p.datatype, p.suffix), nullptr) << c.what;
    }
    // The task must be empty outside func, the same rule that makes Parse refuse task= there.
    EXPECT_EQ(p.task, p.datatype == "func" ? "rest" : "") << c.what;
  }
  // An EPI takes the task of the map's first func/bold rule.
  BidsScanFacts epi;
  epi.epi = true;
  epi.volumes = 10;
  // The func/cbv rule stands first on purpose: a search by datatype alone would return its task,
  // a.
  const BidsMap lab = BidsMap::Parse("X * func/cbv task=a\nEPI * func/bold task=whisker\n", "m");
  EXPECT_EQ(BidsPlaceOfKind(epi, lab).task, "whisker");
}

TEST(BidsMap, AnInvalidLineIsAnErrorNamingIt) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"RARE *\n", "The BIDS map m line 1: a rule is METHOD PROTOCOL PLACE [OPTIONS]: RARE *"},
      {"# c\n\nRARE * anat\n", "The BIDS map m line 3: PLACE is skip or DATATYPE/SUFFIX"},
      {"RARE * anat/bold\n", "The BIDS map m line 1: no suffix bold for anat"},
      {"RARE * pet/pet\n", "The BIDS map m line 1: the datatype is anat, dwi, func, fmap or perf"},
      {"RARE * anat/T2w run=1\n",
       "The BIDS map m line 1: an option is task=LABEL, acq=LABEL or b0=LABEL"},
      {"RARE * anat/T2w b0=shim\n", "The BIDS map m line 1: b0= is for fmap, func and dwi"},
      {"FieldMap * fmap/fieldmap b0=a_b\n",
       "The BIDS map m line 1: b0 takes letters and digits only"},
      {"RARE * anat/T2w task=x\n", "The BIDS map m line 1: task= is for func only"},
      {"EPI * func/bold acq=a_b\n", "The BIDS map m line 1: acq takes letters and digits only"},
      {"RARE * pose study=a*\n",
       "The BIDS map m line 1: a pose rule gives position=POS, subject-type=TYPE or both"},
      {"RARE * pose subject-type=Rat\n", "The BIDS map m line 1: subject-type= takes one of "},
      {"RARE * pose position=Head_Supine study=\n", "The BIDS map m line 1: study= needs a value"},
  };
  for (const Case& c : cases) {
    try {
      BidsMap::Parse(c.text, "m");
      // Reached only when Parse took the line; without it, a case that throws nothing would pass
      // unnoticed.
      ADD_FAILURE() << c.text;
    } catch (const BidsMapError& e) {
      // Only the start of the message is compared: rfind from position 0 can match nowhere else,
      // so a message may go on, as with the subject types listed after "takes one of".
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // The # comment and the Windows line end must be cut off before the options are read, or acq
  // would not be plain hr.
  const BidsMap map = BidsMap::Parse("EPI * func/bold task=nback acq=hr # fast\r\n", "m");
  ASSERT_EQ(map.rules().size(), 1u);
  EXPECT_EQ(map.rules()[0].place.task, "nback");
  EXPECT_EQ(map.rules()[0].place.acq, "hr");
}

// A pose rule sets the pose of what it matches, the first match winning, and places nothing:
// the placement rules around it are matched as without it.
TEST(BidsMap, PoseRulesMatchMethodProtocolStudyAndScanAndPlaceNothing) {
  // The options may come in either order, as the third line shows. The first and third lines both
  // fit a T2 RARE of a 2024 study, which tells whether the first one wins.
  const BidsMap map = BidsMap::Parse(
      "RARE|FLASH  T2*  pose  position=Foot_Prone  study=2024_*\n"
      "EPI         *    pose  position=Head_Right  scan=1?|3\n"
      "RARE        *    pose  subject-type=Phantom position=Head_Left\n"
      "*           *    anat/T1w\n",
      "m");
  // Three of the four lines are pose rules, and rules() holds only the placement.
  ASSERT_EQ(map.rules().size(), 1u);
  struct Case {
    const char* method;
    const char* protocol;
    const char* study;
    const char* scan;
    const char* position;  // nullptr: no rule
    const char* subjectType;
  } cases[] = {
      {"Bruker:RARE", "T2_TurboRARE", "2024_rat1", "5", "Foot_Prone", ""},
      {"Bruker:flash", "t2_flash", "2024_rat1", "5", "Foot_Prone", ""},
      {"Bruker:RARE", "T2_TurboRARE", "2023_rat1", "5", "Head_Left", "Phantom"},
      {"Bruker:RARE", "T1_RARE", "2024_rat1", "5", "Head_Left", "Phantom"},
      {"Bruker:FLASH", "T1_FLASH", "2024_rat1", "5", nullptr, nullptr},
      {"Bruker:EPI", "fMRI", "2023_rat1", "12", "Head_Right", ""},
      {"Bruker:EPI", "fMRI", "2023_rat1", "3", "Head_Right", ""},
      {"Bruker:EPI", "fMRI", "2023_rat1", "4", nullptr, nullptr},
      {"Bruker:EPI", "fMRI", "2023_rat1", "123", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.protocol + " " + c.study + " " + c.scan);
    // The study 2023_rat1 misses 2024_* and so falls through to the third line. Scan 12 fits 1?,
    // but 123 does not, as the pattern must cover the whole number.
    const BidsPoseRule* rule = map.PoseOf(c.method, c.protocol, c.study, c.scan);
    // Stops unless both are null or both are set, so a null position is never compared with a
    // string below.
    ASSERT_EQ(rule != nullptr, c.position != nullptr);
    if (rule) {
      EXPECT_EQ(rule->position, c.position);
      EXPECT_EQ(rule->subjectType, c.subjectType);
    }
    const BidsRule* placed = map.Match(c.method, c.protocol);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->place.suffix, "T1w");
  }
}

// Each choice of anat/auto with the neighbours on either side of its bound, so that a choice
// removed, moved or given another bound fails a case.
TEST(BidsMap, AutoChoosesBySayingThenEchoThenRepetitionTime) {
  // The rows decided by name have times that would choose another suffix: t1_flash with an echo
  // time of 40 ms would be T2w if its name were not read first.
  struct Case {
    const char* protocol;
    double te, tr;  // ms
    const char* suffix;
  } cases[] = {
      // The protocol's name first, T2 before T1 before PD, whatever the times.
      {"T2_TurboRARE", 3, 250, "T2w"},
      {"t1_flash", 40, 3000, "T1w"},
      {"Pd_RARE", 40, 250, "PDw"},
      {"T1_T2_mix", 3, 250, "T2w"},
      {"PD_T1", 40, 3000, "T1w"},
      // Else an echo time of 30 ms or more is T2w, before the repetition time.
      {"anatomy", 30, 250, "T2w"},
      {"anatomy", 29.9, 250, "T1w"},
      {"anatomy", 30, 3000, "T2w"},
      // Then a repetition time of 1500 ms or more is PDw.
      {"anatomy", 8, 1500, "PDw"},
      {"anatomy", 8, 1499.9, "T1w"},
      // No times recorded (0) and nothing said: T1w.
      {"", 0, 0, "T1w"},
  };
  const BidsSuffixRule* automatic = BidsSuffixRuleOf("anat", "auto");
  ASSERT_NE(automatic, nullptr);
  for (const Case& c : cases) {
    const BidsSuffixRule& chosen = BidsChosenSuffix(*automatic, c.protocol, c.te, c.tr);
    EXPECT_EQ(chosen.datatype, "anat");
    EXPECT_EQ(chosen.suffix, c.suffix) << c.protocol << " TE " << c.te << " TR " << c.tr;
  }
  // A row without choices is its own.
  const BidsSuffixRule* mese = BidsSuffixRuleOf("anat", "MESE");
  ASSERT_NE(mese, nullptr);
  // Compares addresses, not contents: the very same row has to come back, although the name and
  // times given would make a choice for anat/auto.
  EXPECT_EQ(&BidsChosenSuffix(*mese, "T1", 40, 3000), mese);
}

TEST(BidsMap, AMapNamesEverySuffixButTheMagnitude) {
  for (const char* place :
       {"anat/T1map", "anat/MEGRE", "anat/IRT1", "func/cbv", "fmap/fieldmap", "perf/asl"})
    EXPECT_NO_THROW(BidsMap::Parse(std::string("X * ") + place + "\n", "m")) << place;
  // A field map scan's reconstruction without units goes there; no rule does.
  EXPECT_THROW(BidsMap::Parse("X * fmap/magnitude\n", "m"), BidsMapError);
}

TEST(BidsNames, EntitiesStandInTheirOrderWhateverOrderTheyAreGiven) {
  BidsEntities e;
  // Set returns the entities so that calls chain, and takes numbers as well as text. Here chunk is
  // set first and sub last, the reverse of where they stand in the name.
  e.Set("chunk", 2).Set("echo", 1).Set("run", 3).Set("rec", "2").Set("acq", "fast");
  e.Set("task", "rest").Set("ses", "base").Set("sub", "rat01");
  EXPECT_EQ(BidsFileName(e, "bold", ".nii.gz"),
            "sub-rat01_ses-base_task-rest_acq-fast_rec-2_run-3_echo-1_chunk-2_bold.nii.gz");
  // The schema's order beyond what is written here: ce after acq, dir before run, inv after echo.
  BidsEntities more;
  more.Set("inv", 2).Set("dir", "AP").Set("ce", "gd").Set("sub", "1").Set("echo", 1);
  // The path begins at the datatype folder, inside the session's own, and an entity that was not
  // set, such as ses, leaves no gap in the name.
  EXPECT_EQ(BidsSessionPath("anat", more, "MP2RAGE", ".json"),
            "anat/sub-1_ce-gd_dir-AP_echo-1_inv-2_MP2RAGE.json");
  // Setting an entity again replaces its value where it stands, so AP becomes PA and dir is not
  // written twice.
  EXPECT_EQ(more.Set("dir", "PA").Text(), "sub-1_ce-gd_dir-PA_echo-1_inv-2");
  // An unknown entity has no position in the order, so it is refused rather than added at the end.
  EXPECT_THROW(e.Set("bogus", "x"), std::invalid_argument);
}

TEST(BidsDataset, TheReadmeListsOurOwnSidecarKeysInLinesOfAtMost100Columns) {
  // The whole text is compared, so a key added to the list or a moved line break fails here. The
  // version is a macro joined to the literals, so a new version needs no change.
  EXPECT_EQ(BidsReadme("ds"),
            "ds\n\nMRI series converted from ParaVision studies by palomir-convert " PALOMIR_VERSION
            ".\nEach session folder holds one study; sub-*_scans.tsv gives each file's acquisition "
            "time.\nSidecar keys that BIDS does not define (SlicePackage, Volume, SubjectType, "
            "SubjectPosition,\nSubjectSex, SubjectWeight, StudyFolder, ScanFolder, "
            "ReconstructionNumber, ConversionSoftware,\nConversionSoftwareVersion, Source) say "
            "where each "
            "file came from.\n");
}

TEST(BidsLabels, LettersDigitsTimesAndWords) {
  // Other characters are dropped, not replaced, so different names can give the same label: Rat_01
  // and Rat01 both become Rat01.
  EXPECT_EQ(BidsLabel("Rat_01-b (left)"), "Rat01bleft");
  // Bytes outside ASCII are dropped as well, not turned into a similar plain letter.
  EXPECT_EQ(BidsLabel("\xc3\xa9t\xc3\xa9 2"), "t2");
  // The fraction and the zone offset are cut off without shifting the clock: 10:09 at +0300 stays
  // 10:09.
  EXPECT_EQ(BidsAcqTime("2021-09-08T10:09:28,879+0300"), "2021-09-08T10:09:28");
  // The other form has the time first, angle brackets and a day padded with a blank; the day 4
  // becomes 04.
  EXPECT_EQ(BidsAcqTime("<16:10:12  4 May 2016>"), "2016-05-04T16:10:12");
  // A month that is not known gives no time at all, rather than a date with a part missing.
  EXPECT_EQ(BidsAcqTime("16:10:12 14 Foo 2016"), "");
  EXPECT_EQ(BidsAcqTime("yesterday"), "");
  EXPECT_EQ(DicomScanningSequence("SpinEcho"), "SE");
  EXPECT_EQ(DicomScanningSequence("GradientEcho"), "GR");
  // DICOM separates several values with a backslash, written twice here for the C++ literal.
  EXPECT_EQ(DicomScanningSequence("Both"), "SE\\GR");
  EXPECT_EQ(DicomScanningSequence("Other"), "");
  EXPECT_EQ(BidsSex("FEMALE"), "F");
  EXPECT_EQ(BidsSex("MALE"), "M");
  // An empty text stands for not known, as with the times and sequences above.
  EXPECT_EQ(BidsSex("UNDEFINED"), "");
}

}  // namespace
}  // namespace palomir
