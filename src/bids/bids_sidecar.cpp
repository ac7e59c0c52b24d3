/*
 * Turns the JSON sidecar of a NIfTI file into the one a BIDS dataset holds, and reads back from
 * such a sidecar which study, scan and reconstruction it came from. The rewrite fills in scanner
 * details from the ParaVision parameter files, then adapts keys to the datatype, adds subject and
 * acquisition keys, and ends with a Source object. Keys are placed beside related ones, so later
 * steps often use a key that an earlier step inserted as their anchor. Writing and reading share
 * the kSourceKeys table, which keeps the two in step.
 */
#include "bids/bids_sidecar.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "bids/bids_acquisition_json.h"
#include "bids/bids_labels.h"
#include "common/numbers.h"

namespace palomir {

namespace {

using Json = nlohmann::ordered_json;

// A text parameter or label of file ("ORIGIN", "ACQ_sw_version"); "" when absent or unreadable.
std::string TextOf(const JcampFile* file, const char* key) {
  if (!file) return "";
  try {
    if (auto t = file->Text(key)) return TrimBlanks(*t);
  } catch (const JcampError&) {
  }
  // Labels such as ORIGIN are header entries, not parameters, and are looked up here once the
  // parameter lookup gave nothing or threw.
  if (const JcampParam* p = file->Find(key); p && !p->isParameter) return TrimBlanks(p->text);
  return "";
}

// "Parameter List, ParaVision 6.0.1" -> "ParaVision 6.0.1".
std::string VersionOfTitle(const JcampFile* file) {
  const std::string title = TextOf(file, "TITLE");
  const std::size_t comma = title.find(',');
  return comma == std::string::npos ? "" : TrimBlanks(title.substr(comma + 1));
}

// Rebuilds j with key inserted after `after` (or at the end).
void PutAfter(Json& j, const char* after, const char* key, Json value) {
  // A key already there keeps its position and only its value changes; `after` is then ignored.
  if (j.contains(key)) {
    j[key] = std::move(value);
    return;
  }
  // ordered_json keeps insertion order, so a key gets into the middle by copying the object around
  // it.
  Json out = Json::object();
  bool placed = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    out[it.key()] = it.value();
    if (!placed && it.key() == after) {
      out[key] = value;
      placed = true;
    }
  }
  if (!placed) out[key] = std::move(value);
  j = std::move(out);
}

// The shortest decimal that reads back as the same float: a value written in a NIfTI header
// (pixdim) as the sidecar states it.
double ShortestOfFloat(float v) {
  // Nine significant digits are enough to tell any two floats apart, so a finite value returns
  // from the loop. For 0.1f, which widens to about 0.10000000149, one digit already reads back as
  // the same float and 0.1 is returned; 2.5f needs two digits. NaN equals nothing and falls
  // through to the plain cast.
  for (int digits = 1; digits <= 9; ++digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(v));
    const double back = std::strtod(text, nullptr);
    if (static_cast<float>(back) == v) return back;
  }
  return static_cast<double>(v);
}

// The Source object's keys, each with its field.
constexpr std::pair<const char*, std::string BidsSource::*> kSourceKeys[] = {
    {"Study", &BidsSource::study},
    {"StudyDate", &BidsSource::studyDate},
    {"StudyUid", &BidsSource::studyUid},
    {"Uid", &BidsSource::uid},
    {"AcquisitionDate", &BidsSource::acquired},
    {"Scan", &BidsSource::scan},
    {"Reconstruction", &BidsSource::reco},
};

// A FAIR series as BIDS describes pulsed ASL. The inversion time of each volume is its
// post-labeling delay, and the time between inversions the preparation's repetition time (the
// NIfTI sidecar's InversionTime and RepetitionTime, renamed). ParaVision's FAIR applies no
// background suppression, no bolus cut-off and acquires no M0 image in the series.
void PutAslKeys(Json& j, const BidsSidecarFacts& f) {
  // Puts the new key right behind the old one before erasing it, so the value keeps its place in
  // the object. PutAfter takes the value by copy, which matters because it replaces j while
  // j[from] is its source.
  const auto rename = [&](const char* from, const char* to) {
    if (!j.contains(from)) return;
    PutAfter(j, from, to, j[from]);
    j.erase(from);
  };
  rename("RepetitionTime", "RepetitionTimePreparation");
  rename("InversionTime", "PostLabelingDelay");
  if (!j.contains("MRAcquisitionType") && !f.acquisitionType.empty())
    PutAfter(j, "PulseSequenceName", "MRAcquisitionType", f.acquisitionType);
  // From here each key is anchored on the one before it, so the labeling keys stay together;
  // `after` moves on only when the optional slab thickness is written.
  const char* after = j.contains("PostLabelingDelay") ? "PostLabelingDelay" : "EchoTime";
  PutAfter(j, after, "ArterialSpinLabelingType", "PASL");
  PutAfter(j, "ArterialSpinLabelingType", "PASLType", "FAIR");
  after = "PASLType";
  if (f.labelingSlabThickness > 0) {
    PutAfter(j, after, "LabelingSlabThickness", GeneralValue(f.labelingSlabThickness));
    after = "LabelingSlabThickness";
  }
  PutAfter(j, after, "M0Type", "Absent");
  PutAfter(j, "M0Type", "TotalAcquiredPairs", f.totalAcquiredPairs);
  PutAfter(j, "TotalAcquiredPairs", "BackgroundSuppression", false);
  PutAfter(j, "BackgroundSuppression", "BolusCutOffFlag", false);
  // A 2D ASL series needs its slice times; one slice is acquired as its volume begins.
  if (!j.contains("SliceTiming") && f.acquisitionType == "2D" && f.slices == 1)
    PutAfter(j, "MRAcquisitionType", "SliceTiming", Json::array({0}));
}

}  // namespace

// A recorded UID decides alone, so the study keeps its key when its folder is renamed. Without
// one, folder name and date stand in; the different first words keep the two kinds of key from
// colliding.
std::string BidsSource::StudyKey() const {
  if (!studyUid.empty()) return "uid " + studyUid;
  return "folder " + study + "\n" + studyDate;
}

// Like StudyKey, but the fallback also holds scan and reconstruction, so two reconstructions of
// one scan get different keys.
std::string BidsSource::SeriesKey() const {
  if (!uid.empty()) return "uid " + uid;
  return "acquired " + acquired + "\n" + study + "\n" + scan + "\n" + reco;
}

// For messages: the UID in brackets when there is one, else the date, else the folder name alone.
std::string BidsSource::StudyText() const {
  const std::string& when = studyUid.empty() ? studyDate : studyUid;
  return when.empty() ? study : study + " (" + when + ")";
}

std::optional<BidsSource> BidsSourceOfSidecar(const std::string& sidecar) {
  // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
  // object and so ends in nullopt.
  const Json j = Json::parse(sidecar, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto text = [&](const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  // Without a Source object the folder keys serve instead, and both must be non-empty strings. The
  // result is marked as not recorded, and its UIDs and dates stay empty.
  if (!j.contains("Source") || !j["Source"].is_object()) {
    if (text("StudyFolder").empty() || text("ScanFolder").empty()) return std::nullopt;
    BidsSource older;
    older.recorded = false;
    older.study = text("StudyFolder");
    older.scan = text("ScanFolder");
    if (j.contains("ReconstructionNumber"))
      older.reco = j["ReconstructionNumber"].is_string()
                       ? j["ReconstructionNumber"].get<std::string>()
                       : j["ReconstructionNumber"].dump();
    return older;
  }
  BidsSource source;
  // Keys that are missing or not strings are passed over without failing the whole read.
  for (const auto& [key, field] : kSourceKeys)
    if (j["Source"].contains(key) && j["Source"][key].is_string())
      source.*field = j["Source"][key].get<std::string>();
  return source;
}

// "Both" gives SE\GR, the backslash being DICOM's separator between values. Other text gives "",
// on which BidsSidecarJson drops the key.
std::string DicomScanningSequence(const std::string& type) {
  if (type == "SpinEcho") return "SE";
  if (type == "GradientEcho") return "GR";
  if (type == "Both") return "SE\\GR";
  return "";
}

std::string BidsSidecarJson(const std::string& niftiSidecar, const BidsSidecarFacts& f) {
  // Unlike BidsSourceOfSidecar, this throws on text that is not JSON.
  Json j = Json::parse(niftiSidecar);
  const JcampFile* visu = f.visuPars.get();
  const JcampFile* acqp = f.acqp.get();
  if (!j.contains("Manufacturer")) {
    std::string origin = TextOf(visu, "ORIGIN");
    if (origin.empty()) origin = TextOf(acqp, "ORIGIN");
    if (!origin.empty()) {
      // PutAfter cannot put a key first, so the object is rebuilt behind Manufacturer.
      Json out = Json::object();
      out["Manufacturer"] = origin;
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value();
      j = std::move(out);
    }
  }
  if (!j.contains("SoftwareVersions")) {
    // Tried in order: the version parameter in acqp, the title of acqp, the title of visu_pars.
    // The key is left out when all three are empty.
    std::string version = TextOf(acqp, "ACQ_sw_version");
    if (version.empty()) version = VersionOfTitle(acqp);
    if (version.empty()) version = VersionOfTitle(visu);
    if (!version.empty())
      PutAfter(j, j.contains("ManufacturersModelName") ? "ManufacturersModelName" : "Manufacturer",
               "SoftwareVersions", version);
  }
  if (j.contains("ScanningSequence")) {
    const std::string code = DicomScanningSequence(
        j["ScanningSequence"].is_string() ? j["ScanningSequence"].get<std::string>() : "");
    if (code.empty())
      j.erase("ScanningSequence");
    else
      j["ScanningSequence"] = code;
  }
  if (f.datatype == "func") {
    // ParaVision's scan time is the whole series, not one volume as BIDS means it.
    j.erase("AcquisitionDuration");
    // Going through float gives the value as a NIfTI header's pixdim can hold it, so image and
    // sidecar agree on the repetition time.
    if (f.repetitionTime)
      PutAfter(j, "ScanningSequence", "RepetitionTime",
               ShortestOfFloat(static_cast<float>(*f.repetitionTime)));
    Json out = Json::object();
    out["TaskName"] = f.task;
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value();
    j = std::move(out);
  }
  if (f.datatype == "perf") PutAslKeys(j, f);
  if (f.datatype == "fmap" && !f.units.empty()) PutAfter(j, "SliceThickness", "Units", f.units);
  if (!f.reco.empty()) {
    // Text that reads as a number is written as a JSON number, "2" as 2, and other text as a
    // string; BidsSourceOfSidecar accepts either form.
    const auto n = ParseValueToken(f.reco);
    PutAfter(j, "ScanFolder", "ReconstructionNumber",
             n ? Json(static_cast<std::int64_t>(*n)) : Json(f.reco));
  }
  // Sex goes in before weight, because the weight is placed behind SubjectSex when that key
  // exists.
  if (!f.sex.empty()) PutAfter(j, "SubjectPosition", "SubjectSex", f.sex);
  if (f.weight)
    PutAfter(j, j.contains("SubjectSex") ? "SubjectSex" : "SubjectPosition", "SubjectWeight",
             GeneralValue(*f.weight));
  PutBidsAcquisitionKeys(j, f.keys);
  // Built afresh from f.source, replacing any Source the NIfTI sidecar had; empty fields are left
  // out.
  Json source = Json::object();
  for (const auto& [key, field] : kSourceKeys)
    if (!(f.source.*field).empty()) source[key] = f.source.*field;
  j["Source"] = std::move(source);
  // The replace handler writes bytes that are not valid UTF-8 as the replacement character, where
  // dump would otherwise throw on them.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace palomir
