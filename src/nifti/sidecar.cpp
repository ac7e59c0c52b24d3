#include "nifti/sidecar.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "common/numbers.h"
#include "nifti/volume_params.h"

namespace palomir {

namespace {

using Json = nlohmann::ordered_json;

// MHz per tesla for 1H.
constexpr double kProtonGyromagnetic = 42.577478518;

// What the sidecar has for a parameter that did not read; null when no one takes notices.
struct Reading {
  // Not owned and may be null: the caller's object has to outlive the Reading.
  SidecarNotices* notices;
  void LeftOut(const JcampFile& file, const char* key, const std::string& expected,
               const std::string& keys) const {
    if (notices) notices->Add(LeftOutOf(file, key, expected), keys);
  }
};

// Blanks and tabs are cut from both ends. A text of nothing else counts as absent, so no empty
// string reaches the JSON.
std::optional<std::string> TextOf(const Reading& r, const JcampFile* file, const char* key,
                                  const char* name) {
  if (!file) return std::nullopt;
  try {
    auto t = file->Text(key);
    if (t) {
      // ParaVision pads some names ("Biospec ").
      const auto first = t->find_first_not_of(" \t");
      // Without this test substr would be handed npos and throw std::out_of_range.
      if (first == std::string::npos) return std::nullopt;
      return t->substr(first, t->find_last_not_of(" \t") - first + 1);
    }
  } catch (const JcampError&) {
    r.LeftOut(*file, key, "one word or string", name);
  }
  return std::nullopt;
}

// All the numbers of a present key; nullopt when absent or when they do not read.
std::optional<std::vector<double>> NumbersOf(const Reading& r, const JcampFile* file,
                                             const char* key, const char* expected,
                                             const char* name) {
  if (!file) return std::nullopt;
  try {
    return file->Numbers(key);
  } catch (const JcampError&) {
    r.LeftOut(*file, key, expected, name);
  }
  return std::nullopt;
}

// Takes the first value of a list and ignores the rest. An empty list or a value that is not
// finite drops the key without a notice.
std::optional<double> NumberOf(const Reading& r, const JcampFile* file, const char* key,
                               const char* name) {
  const auto v = NumbersOf(r, file, key, "a number", name);
  if (v && !v->empty() && std::isfinite(v->front())) return v->front();
  return std::nullopt;
}

// A per-volume time (ms in visu_pars) as seconds: one number when every volume of the file
// shares it, else a list in dim-4 order.
void PutTime(const Reading& r, Json& out, const char* name, const SeriesDescription& s,
             const char* key, const std::vector<int>& volumeFrames) {
  const auto all = NumbersOf(r, s.visuPars.get(), key, "a number list", name);
  if (!all) return;
  auto values = ValuesOfFrames(s, key, volumeFrames);
  if (!values || values->empty()) {
    // A length that no frame group explains: only a value shared by all is still true.
    if (all->empty() || !std::isfinite(all->front())) return;
    for (double x : *all)
      if (x != all->front()) return;
    values = std::vector<double>{all->front()};
  }
  bool same = true;
  for (double v : *values) same = same && v == values->front();
  if (same) {
    out[name] = GeneralValue(values->front() / 1000.0);
    return;
  }
  Json list = Json::array();
  for (double v : *values) list.push_back(GeneralValue(v / 1000.0));
  out[name] = std::move(list);
}

void PutText(const Reading& r, Json& out, const char* name, const JcampFile* file,
             const char* key) {
  if (const auto t = TextOf(r, file, key, name)) out[name] = *t;
}

void PutNumber(const Reading& r, Json& out, const char* name, const JcampFile* file,
               const char* key, double scale = 1.0) {
  if (const auto v = NumberOf(r, file, key, name)) out[name] = GeneralValue(*v * scale);
}

// A count: an integer in the JSON when the file has a whole number.
void PutCount(const Reading& r, Json& out, const char* name, const JcampFile* file,
              const char* key) {
  if (const auto v = NumberOf(r, file, key, name)) {
    if (*v == std::floor(*v) && std::fabs(*v) < 1e15)
      out[name] = static_cast<std::int64_t>(*v);
    else
      out[name] = GeneralValue(*v);
  }
}

// The sidecar keys of the description's own descriptive values.
const char* SidecarKeyOf(const std::string& param) {
  // These are the five parameters Describe records in leftOut, so the fallback text below is for a
  // name added there but not here.
  static constexpr std::pair<const char*, const char*> kKeys[] = {
      {"VisuSubjectType", "SubjectType"},        {"VisuSubjectPosition", "SubjectPosition"},
      {"VisuAcqEchoTime", "EchoTime"},           {"VisuAcqRepetitionTime", "RepetitionTime"},
      {"VisuAcqInversionTime", "InversionTime"},
  };
  for (const auto& [p, k] : kKeys)
    if (param == p) return k;
  return "its key";
}

}  // namespace

// The first call for a parameter decides the wording; later ones return before either list grows,
// so params_ and lines_ stay the same length.
void SidecarNotices::Add(const LeftOutValue& value, const std::string& keys) {
  for (const std::string& p : params_)
    if (p == value.key) return;
  params_.push_back(value.key);
  // The verb follows the text of keys: "MagneticFieldStrength and ImagingFrequency" gets "are",
  // "EchoTime" gets "is".
  lines_.push_back("Travic: " + value.key + " is not " + value.expected + " ('" + value.text +
                   "'); " + keys + (keys.find(" and ") == std::string::npos ? " is" : " are") +
                   " left out of the sidecar.");
}

std::string NiftiSidecarJson(const SeriesDescription& s, const NiftiFilePlan& file,
                             const SidecarContext& context, SidecarNotices* notices) {
  const JcampFile* visu = s.visuPars.get();
  const JcampFile* method = s.method.get();
  const std::vector<int> volumeFrames = VolumeFirstFrames(s, file);
  const Reading r{notices};
  if (notices)
    for (const LeftOutValue& v : s.leftOut) notices->Add(v, SidecarKeyOf(v.key));
  Json out = Json::object();

  PutText(r, out, "Manufacturer", visu, "VisuManufacturer");
  PutText(r, out, "ManufacturersModelName", visu, "VisuStation");
  PutText(r, out, "SoftwareVersions", visu, "VisuAcqSoftwareVersion");
  if (const auto f = NumbersOf(r, visu, "VisuAcqImagingFrequency", "a number",
                               "MagneticFieldStrength and ImagingFrequency");
      f && !f->empty() && std::isfinite(f->front()) && f->front() > 0) {
    out["MagneticFieldStrength"] = std::round(f->front() / kProtonGyromagnetic * 1000.0) / 1000.0;
    out["ImagingFrequency"] = GeneralValue(f->front());
  }
  PutText(r, out, "ProtocolName", visu, "VisuAcquisitionProtocol");
  PutText(r, out, "SequenceName", visu, "VisuAcqSequenceName");
  PutText(r, out, "PulseSequenceName", method, "Method");
  PutText(r, out, "ScanningSequence", visu, "VisuAcqEchoSequenceType");
  PutTime(r, out, "RepetitionTime", s, "VisuAcqRepetitionTime", volumeFrames);
  PutTime(r, out, "EchoTime", s, "VisuAcqEchoTime", volumeFrames);
  PutTime(r, out, "InversionTime", s, "VisuAcqInversionTime", volumeFrames);
  PutNumber(r, out, "FlipAngle", visu, "VisuAcqFlipAngle");
  PutCount(r, out, "NumberOfAverages", visu, "VisuAcqNumberOfAverages");
  PutNumber(r, out, "AcquisitionDuration", visu, "VisuAcqScanTime", 1.0 / 1000.0);
  if (s.frameThickness > 0) out["SliceThickness"] = GeneralValue(s.frameThickness);
  if (context.voxelSizeScaleFactor != 1) out["VoxelSizeScaleFactor"] = context.voxelSizeScaleFactor;

  // What the field has no key for.
  out["SlicePackage"] = file.package + 1;
  if (file.volume >= 0) out["Volume"] = file.volume + 1;
  if (!s.subjectType.empty()) out["SubjectType"] = s.subjectType;
  if (!s.subjectPosition.empty()) out["SubjectPosition"] = s.subjectPosition;
  // A pose given in place of the recorded one: the recorded values above stay, these say what
  // the geometry was written for.
  if (s.usedSubjectType != s.subjectType) out["SubjectTypeUsed"] = s.usedSubjectType;
  if (s.usedSubjectPosition != s.subjectPosition)
    out["SubjectPositionUsed"] = s.usedSubjectPosition;
  // Without visu_pars there are no world axes to name.
  if (visu) out["AnatomicalOrientation"] = file.animalFrame ? "animal" : "scanner";
  if (!context.studyFolder.empty()) out["StudyFolder"] = context.studyFolder;
  if (!context.scanFolder.empty()) out["ScanFolder"] = context.scanFolder;
  out["ConversionSoftware"] = context.tool;
  out["ConversionSoftwareVersion"] = context.version;

  return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace palomir
