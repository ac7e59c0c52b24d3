// The JSON written beside a NIfTI file: keys, units, absent parameters, dim-4 lists, bytes.
#include "nifti/sidecar.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nifti/visu_fixture.h"

namespace palomir {
namespace {

using test::VisuFields;
using Json = nlohmann::ordered_json;

constexpr std::uint64_t kSeqBytes = 1u << 20;  // enough for every fixture here

// Runs a fixture through describe, plan and write, and returns one JSON text per planned file, in
// plan order. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value. A failed load gives an empty vector, so a caller's at(0) throws instead of
// reading past the end.
std::vector<std::string> Sidecars(const VisuFields& visu, const std::string& method = "",
                                  ConvertOptions options = {}, SidecarContext context = {}) {
  const auto load = test::Describe(visu, kSeqBytes, method);
  EXPECT_TRUE(load.series) << load.message;
  // EXPECT_TRUE records the failure but carries on, so this return is what keeps the dereference
  // below off an empty series.
  if (!load.series) return {};
  const auto planned = test::PlanEveryFile(*load.series, options);
  EXPECT_TRUE(planned.ok()) << planned.message;
  std::vector<std::string> out;
  for (const auto& file : planned.files)
    out.push_back(NiftiSidecarJson(*load.series, file, context));
  return out;
}

// Each row sets one parameter and looks at one key. Times go in as milliseconds and come out as
// seconds: 2500 becomes 2.5 and 60000 becomes 60.0. The field strength is derived: 300.3338 MHz
// over about 42.577 MHz per tesla for protons is 7.0538, rounded to 7.054.
TEST(Sidecar, ParametersBecomeKeysInTheFieldsUnits) {
  struct Case {
    std::string key, value;  // a visu_pars record ("" key: method's Method)
    std::string jsonKey;
    // Holds a number or a string, so one table serves both. Whether the literal is an integer
    // matters too: 15 asks for an integer in the output, 30.0 does not.
    Json expected;
  };
  // Numbers are compared exactly, without a tolerance, so a change in how a unit is converted or
  // rounded shows up here. The station row also checks that the trailing blank in "Biospec " is
  // dropped.
  const Case cases[] = {
      {"VisuAcqRepetitionTime", "( 1 )\n2500", "RepetitionTime", 2.5},
      {"VisuAcqEchoTime", "( 1 )\n2.2", "EchoTime", 0.0022},
      {"VisuAcqInversionTime", "( 1 )\n14.8", "InversionTime", 0.0148},
      {"VisuAcqFlipAngle", "30", "FlipAngle", 30.0},
      {"VisuAcqImagingFrequency", "300.333853795717", "MagneticFieldStrength", 7.054},
      {"VisuAcqImagingFrequency", "300.333853795717", "ImagingFrequency", 300.333853795717},
      {"VisuManufacturer", "( 65 )\n<Bruker BioSpin MRI GmbH>", "Manufacturer",
       "Bruker BioSpin MRI GmbH"},
      {"VisuStation", "( 65 )\n<Biospec >", "ManufacturersModelName", "Biospec"},
      {"VisuAcqSoftwareVersion", "( 65 )\n<6.0.1>", "SoftwareVersions", "6.0.1"},
      {"VisuAcquisitionProtocol", "( 65 )\n<T2_TurboRARE>", "ProtocolName", "T2_TurboRARE"},
      {"VisuAcqSequenceName", "( 40 )\n<Bruker:RARE>", "SequenceName", "Bruker:RARE"},
      {"", "<Bruker:DtiEpi>", "PulseSequenceName", "Bruker:DtiEpi"},
      {"VisuAcqEchoSequenceType", "SpinEcho", "ScanningSequence", "SpinEcho"},
      {"VisuAcqNumberOfAverages", "15", "NumberOfAverages", 15},
      {"VisuAcqScanTime", "60000", "AcquisitionDuration", 60.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jsonKey);
    VisuFields visu;
    std::string method;
    // A row without a key tests the method file, so its value becomes a small parameter file of
    // its own and the visu_pars stays the plain fixture.
    if (c.key.empty())
      method = "##TITLE=Parameter List\n##$Method=" + c.value + "\n##END=\n";
    else
      visu.extra.push_back({c.key, c.value});
    const auto json = Json::parse(Sidecars(visu, method).at(0));
    // Has to stop the test: json is const, and operator[] on a const object with a missing key is
    // undefined in nlohmann::json.
    ASSERT_TRUE(json.contains(c.jsonKey)) << json.dump();
    EXPECT_EQ(json[c.jsonKey], c.expected);
    // The library treats 15 and 15.0 as equal, so the comparison above would also accept a count
    // written as a float. This checks the stored type.
    if (c.expected.is_number_integer()) {
      EXPECT_TRUE(json[c.jsonKey].is_number_integer());
    }
  }
}

// Uses the bare fixture with no method file, then pins down the complete set of keys that remain.
// A key newly written for such a series must be added to the list here.
TEST(Sidecar, AbsentParametersLeaveKeysOutAndTheToolsKeysStay) {
  SidecarContext context;
  context.studyFolder = "20160718_study";
  context.scanFolder = "21";
  const auto json = Json::parse(Sidecars(VisuFields{}, "", {}, context).at(0));
  for (const char* key :
       {"RepetitionTime", "EchoTime", "InversionTime", "FlipAngle", "MagneticFieldStrength",
        "ImagingFrequency", "Manufacturer", "ManufacturersModelName", "SoftwareVersions",
        "ProtocolName", "SequenceName", "PulseSequenceName", "ScanningSequence", "NumberOfAverages",
        "AcquisitionDuration", "Volume"})
    EXPECT_FALSE(json.contains(key)) << key;
  // The fixture's visu_pars has a slice thickness, subject type and position.
  std::vector<std::string> keys;
  // ordered_json keeps the order of the text, so the comparison below fixes the order of the keys
  // as well as their names.
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"SliceThickness", "SlicePackage", "SubjectType",
                                            "SubjectPosition", "AnatomicalOrientation",
                                            "StudyFolder", "ScanFolder", "ConversionSoftware",
                                            "ConversionSoftwareVersion"}));
  EXPECT_EQ(json["AnatomicalOrientation"], "scanner");
  EXPECT_EQ(json["SlicePackage"], 1);
  EXPECT_EQ(json["SubjectType"], "Quadruped");
  EXPECT_EQ(json["SubjectPosition"], "Head_Prone");
  EXPECT_EQ(json["StudyFolder"], "20160718_study");
  EXPECT_EQ(json["ScanFolder"], "21");
  EXPECT_EQ(json["ConversionSoftware"], "palomir-convert");
  // Compared with the build's own constant, so a new version number needs no edit here.
  EXPECT_EQ(json["ConversionSoftwareVersion"], PALOMIR_VERSION);
}

// The value is "animal" only when animal axes are asked for and the type is not Biped; a missing
// type still counts as relabelled. Without the request a Quadruped stays "scanner".
TEST(Sidecar, AnatomicalOrientationNamesTheFrameTheFileIsIn) {
  struct Case {
    std::string subjectType;
    bool animal;
    std::string expected;
  };
  const Case cases[] = {
      {"Quadruped", false, "scanner"},
      {"Quadruped", true, "animal"},
      {"", true, "animal"},
      {"Biped", true, "scanner"},  // a Biped is not relabelled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.subjectType.empty() ? "no type" : c.subjectType) +
                 (c.animal ? ", animal asked" : ""));
    VisuFields visu;
    visu.subjectType = c.subjectType;
    ConvertOptions options;
    options.animalAxes = c.animal;
    const auto json = Json::parse(Sidecars(visu, "", options).at(0));
    EXPECT_EQ(json["AnatomicalOrientation"], c.expected);
    // The row with no type must also leave SubjectType out, rather than write it as an empty
    // string.
    EXPECT_EQ(json.contains("SubjectType"), !c.subjectType.empty());
  }
}

// A value that does not parse costs only the keys made from it; the rest of the sidecar is still
// written. The notice quotes the value without its array size, so "( 2 )\n2500 @2*(" is reported
// as '2500 @2*('.
TEST(Sidecar, AParameterThatDoesNotReadLeavesItsKeysOutWithOneNotice) {
  struct Case {
    std::string key, value;  // a visu_pars record ("" key: method's Method)
    // Every key fed by the parameter. The imaging frequency feeds two, and both must go while a
    // single notice names them together.
    std::vector<std::string> jsonKeys;
    std::string notice;
  };
  const std::string start = "Travic: ";
  const Case cases[] = {
      {"VisuAcqEchoTime",
       "4 n/a",
       {"EchoTime"},
       "VisuAcqEchoTime is not a number list ('4 n/a'); EchoTime is left out of the sidecar."},
      {"VisuAcqRepetitionTime",
       "( 2 )\n2500 @2*(",
       {"RepetitionTime"},
       "VisuAcqRepetitionTime is not a number list ('2500 @2*('); RepetitionTime is left out of "
       "the sidecar."},
      {"VisuAcqInversionTime",
       "<none>",
       {"InversionTime"},
       "VisuAcqInversionTime is not a number list ('<none>'); InversionTime is left out of the "
       "sidecar."},
      {"VisuAcqFlipAngle",
       "ninety",
       {"FlipAngle"},
       "VisuAcqFlipAngle is not a number ('ninety'); FlipAngle is left out of the sidecar."},
      {"VisuAcqImagingFrequency",
       "300 MHz",
       {"MagneticFieldStrength", "ImagingFrequency"},
       "VisuAcqImagingFrequency is not a number ('300 MHz'); MagneticFieldStrength and "
       "ImagingFrequency are left out of the sidecar."},
      {"VisuAcqNumberOfAverages",
       "1 x",
       {"NumberOfAverages"},
       "VisuAcqNumberOfAverages is not a number ('1 x'); NumberOfAverages is left out of the "
       "sidecar."},
      {"VisuAcqScanTime",
       "1e",
       {"AcquisitionDuration"},
       "VisuAcqScanTime is not a number ('1e'); AcquisitionDuration is left out of the sidecar."},
      {"VisuManufacturer",
       "(a, b)",
       {"Manufacturer"},
       "VisuManufacturer is not one word or string ('(a, b)'); Manufacturer is left out of the "
       "sidecar."},
      {"VisuStation",
       "two words",
       {"ManufacturersModelName"},
       "VisuStation is not one word or string ('two words'); ManufacturersModelName is left out "
       "of the sidecar."},
      {"VisuAcqSoftwareVersion",
       "<6> <0>",
       {"SoftwareVersions"},
       "VisuAcqSoftwareVersion is not one word or string ('<6> <0>'); SoftwareVersions is left "
       "out of the sidecar."},
      {"VisuAcquisitionProtocol",
       "a b",
       {"ProtocolName"},
       "VisuAcquisitionProtocol is not one word or string ('a b'); ProtocolName is left out of "
       "the sidecar."},
      {"VisuAcqSequenceName",
       "a b",
       {"SequenceName"},
       "VisuAcqSequenceName is not one word or string ('a b'); SequenceName is left out of the "
       "sidecar."},
      {"VisuAcqEchoSequenceType",
       "a b",
       {"ScanningSequence"},
       "VisuAcqEchoSequenceType is not one word or string ('a b'); ScanningSequence is left out "
       "of the sidecar."},
      {"",
       "<a> <b>",
       {"PulseSequenceName"},
       "Method is not one word or string ('<a> <b>'); PulseSequenceName is left out of the "
       "sidecar."},
      {"VisuSubjectType",
       "(a, b)",
       {"SubjectType"},
       "VisuSubjectType is not one word or string ('(a, b)'); SubjectType is left out of the "
       "sidecar."},
      {"VisuSubjectPosition",
       "Head Prone",
       {"SubjectPosition"},
       "VisuSubjectPosition is not one word or string ('Head Prone'); SubjectPosition is left "
       "out of the sidecar."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    // Edited as text, not through VisuFields, because some rows must overwrite records that the
    // fixture itself writes. That, and the need to pass notices, is why this test does not use
    // Sidecars.
    std::string visu = test::VisuText(VisuFields{}), method;
    if (c.key.empty()) {
      method = "##TITLE=Parameter List\n##$Method=" + c.value + "\n##END=\n";
    } else if (visu.find("##$" + c.key + "=") != std::string::npos) {
      // The fixture's own subject records: their values replaced.
      const std::size_t at = visu.find("##$" + c.key + "=") + c.key.size() + 4;
      // The offset above skips "##$", the key and "=", 3 + 1 characters besides the name, so at is
      // the first character of the value. Only the rest of that line is replaced, which suits
      // values that fit on one line.
      visu.replace(at, visu.find('\n', at) - at, c.value);
    } else {
      // Replacing zero characters is an insertion: the record goes in just ahead of the end
      // marker.
      visu.replace(visu.find("##END="), 0, "##$" + c.key + "=" + c.value + "\n");
    }
    const auto load =
        DescribeSeries(test::Jcamp(visu, "visu_pars"),
                       method.empty() ? nullptr : test::Jcamp(method, "method"), kSeqBytes);
    ASSERT_TRUE(load.series) << load.message;
    const auto planned = test::PlanEveryFile(*load.series, {});
    ASSERT_TRUE(planned.ok()) << planned.message;
    // Declared outside the loop on purpose: both writes share it, and that is how a repeated
    // notice can be recognised.
    SidecarNotices notices;
    // Every file of a series meets the parameter; the notice is one for the series.
    for (int i = 0; i < 2; ++i) {
      const auto json =
          Json::parse(NiftiSidecarJson(*load.series, planned.files.at(0), {}, &notices));
      for (const std::string& key : c.jsonKeys) EXPECT_FALSE(json.contains(key)) << key;
      EXPECT_TRUE(json.contains("ConversionSoftware"));
    }
    // Comparing the whole list proves that two writes left exactly one line and that no other
    // parameter raised a notice.
    EXPECT_EQ(notices.lines(), std::vector<std::string>{start + c.notice});
  }
}

// Echoes innermost (as MSME stores them): 3 echoes x 2 slices.
VisuFields MultiEcho() {
  // The last two numbers of a group are the start and count of its entries in VisuGroupDepVals.
  // Echoes own entry 0, the echo time; slices own entries 1 and 2, orientation and position.
  // VisuAcqRepetitionTime is not listed, so it does not vary with either group.
  VisuFields visu;
  visu.frames = 6;
  visu.groupCount = 2;
  visu.groups = "(3, <FG_ECHO>, <>, 0, 1) (2, <FG_SLICE>, <>, 1, 2)";
  visu.extra = {{"VisuGroupDepVals",
                 "( 3 )\n(<VisuAcqEchoTime>, 0) (<VisuCoreOrientation>, 0) "
                 "(<VisuCorePosition>, 0)"},
                {"VisuAcqEchoTime", "( 3 )\n7.7 15.4 23.1"},
                {"VisuAcqRepetitionTime", "( 1 )\n1500"}};
  return visu;
}

// Covers the ways echo times can be matched to volumes: by VisuGroupDepVals, by one value per
// frame, or by one value per echo. An unsplit file gets a list, a split file its own single
// number.
TEST(Sidecar, EchoTimesFollowDimFour) {
  struct Case {
    std::string name;
    VisuFields visu;
    bool split;
    // A null entry means that the file must have no EchoTime at all.
    std::vector<Json> echoTimes;  // per file
  };
  // With slices innermost the frames run echo 1 twice, then echo 2 twice, so 5 5 10 10 must shrink
  // to 0.005 and 0.01.
  VisuFields perFrame;  // no VisuGroupDepVals: one value per frame, slices innermost
  perFrame.frames = 4;
  perFrame.groupCount = 2;
  perFrame.groups = "(2, <FG_SLICE>, <>, 0, 2) (2, <FG_ECHO>, <>, 2, 0)";
  perFrame.extra = {{"VisuAcqEchoTime", "( 4 )\n5 5 10 10"}};
  VisuFields byGroupLength = perFrame;  // no VisuGroupDepVals, one value per echo
  byGroupLength.extra = {{"VisuAcqEchoTime", "( 2 )\n5 10"}};
  // Three fits neither the 4 frames nor the 2 echoes, so no value can be assigned to a volume.
  VisuFields unexplained = perFrame;  // three values for two echoes: left out
  unexplained.extra = {{"VisuAcqEchoTime", "( 3 )\n5 10 20"}};
  // The braces matter: an inner Json{...} is one file holding a list, while the split row's bare
  // numbers are three files with one value each.
  const Case cases[] = {
      {"echoes innermost", MultiEcho(), false, {Json{0.0077, 0.0154, 0.0231}}},
      {"split", MultiEcho(), true, {0.0077, 0.0154, 0.0231}},
      {"per frame", perFrame, false, {Json{0.005, 0.01}}},
      {"one per echo", byGroupLength, false, {Json{0.005, 0.01}}},
      {"unexplained length", unexplained, false, {Json()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConvertOptions options;
    options.split = c.split;
    const auto texts = Sidecars(c.visu, "", options);
    // Stops on a mismatch, since the loop indexes echoTimes by the number of texts.
    ASSERT_EQ(texts.size(), c.echoTimes.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto json = Json::parse(texts[i]);
      if (c.echoTimes[i].is_null()) {
        EXPECT_FALSE(json.contains("EchoTime"));
      } else {
        EXPECT_EQ(json["EchoTime"], c.echoTimes[i]);
      }
      if (c.split) {
        // Volume counts from 1, so this also checks that split files come in echo order.
        EXPECT_EQ(json["Volume"], i + 1);
      }
    }
  }
  // One repetition time for all echoes stays one number.
  EXPECT_EQ(Json::parse(Sidecars(MultiEcho()).at(0))["RepetitionTime"], 1.5);
}

// The lone byte e9 is not valid UTF-8 and becomes U+FFFD, bytes ef bf bd, while the valid pair c3
// a9 passes through. The control character and the tab are valid and must survive. The text itself
// is two-space indented JSON with a final newline.
TEST(Sidecar, BytesThatAreNotUtf8AreReplacedAndTheTextRoundTrips) {
  VisuFields visu;
  visu.extra = {{"VisuAcquisitionProtocol", "( 65 )\n<caf\xe9 \x01tab\there \xc3\xa9>"},
                {"VisuAcqRepetitionTime", "( 1 )\n0.1"}};
  const std::string text = Sidecars(visu).at(0);
  Json json;
  ASSERT_NO_THROW(json = Json::parse(text));
  EXPECT_EQ(json["ProtocolName"], "caf\xef\xbf\xbd \x01tab\there \xc3\xa9");
  // Looks at the raw text because parsing has already undone the escape; JSON does not allow a
  // bare control character inside a string.
  EXPECT_NE(text.find("\\u0001"), std::string::npos);
  EXPECT_EQ(json["RepetitionTime"], 0.0001);
  // Written and read again, nothing changes.
  EXPECT_EQ(json.dump(2) + "\n", text);
  EXPECT_EQ(Json::parse(json.dump()), json);
}

}  // namespace
}  // namespace palomir
