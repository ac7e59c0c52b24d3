#include "nifti/sidecar.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "common/numbers.h"
#include "nifti/volume_params.h"

namespace palomir {

namespace {

using Json = nlohmann::ordered_json;

// MHz per tesla for 1H.
constexpr double kProtonGyromagnetic = 42.577478518;

// 15 significant digits, so ms / 1000 gives 0.0022, not 0.0022000000000000001.
double Clean(double v) {
  return ParseListToken(FormatGeneral(v)).value_or(v);
}

std::optional<std::string> TextOf(const JcampFile* file, const char* key) {
  if (!file) return std::nullopt;
  try {
    auto t = file->Text(key);
    if (t) {
      // ParaVision pads some names ("Biospec ").
      const auto first = t->find_first_not_of(" \t");
      if (first == std::string::npos) return std::nullopt;
      return t->substr(first, t->find_last_not_of(" \t") - first + 1);
    }
  } catch (const JcampError&) {
    // A value that is not one word or string: a descriptive key is left out.
  }
  return std::nullopt;
}

std::optional<double> NumberOf(const JcampFile* file, const char* key) {
  if (!file) return std::nullopt;
  try {
    const auto v = file->Numbers(key);
    if (v && !v->empty() && std::isfinite(v->front())) return v->front();
  } catch (const JcampError&) {
  }
  return std::nullopt;
}

// A per-volume time (ms in visu_pars) as seconds: one number when every volume of the file
// shares it, else a list in dim-4 order.
void PutTime(Json& out, const char* name, const SeriesDescription& s, const char* key,
             const std::vector<int>& volumeFrames) {
  auto values = ValuesOfFrames(s, key, volumeFrames);
  if (!values || values->empty()) {
    // A length that no frame group explains: only a value shared by all is still true.
    const auto v = NumberOf(s.visuPars.get(), key);
    const auto all = s.visuPars ? s.visuPars->Numbers(key) : std::nullopt;
    if (!v || !all) return;
    for (double x : *all)
      if (x != *v) return;
    values = std::vector<double>{*v};
  }
  bool same = true;
  for (double v : *values) same = same && v == values->front();
  if (same) {
    out[name] = Clean(values->front() / 1000.0);
    return;
  }
  Json list = Json::array();
  for (double v : *values) list.push_back(Clean(v / 1000.0));
  out[name] = std::move(list);
}

void PutText(Json& out, const char* name, const JcampFile* file, const char* key) {
  if (const auto t = TextOf(file, key)) out[name] = *t;
}

void PutNumber(Json& out, const char* name, const JcampFile* file, const char* key,
               double scale = 1.0) {
  if (const auto v = NumberOf(file, key)) out[name] = Clean(*v * scale);
}

// A count: an integer in the JSON when the file has a whole number.
void PutCount(Json& out, const char* name, const JcampFile* file, const char* key) {
  if (const auto v = NumberOf(file, key)) {
    if (*v == std::floor(*v) && std::fabs(*v) < 1e15)
      out[name] = static_cast<std::int64_t>(*v);
    else
      out[name] = Clean(*v);
  }
}

}  // namespace

std::string NiftiSidecarJson(const SeriesDescription& s, const NiftiFilePlan& file,
                             const SidecarContext& context) {
  const JcampFile* visu = s.visuPars.get();
  const JcampFile* method = s.method.get();
  const std::vector<int> volumeFrames = VolumeFirstFrames(s, file);
  Json out = Json::object();

  PutText(out, "Manufacturer", visu, "VisuManufacturer");
  PutText(out, "ManufacturersModelName", visu, "VisuStation");
  PutText(out, "SoftwareVersions", visu, "VisuAcqSoftwareVersion");
  if (const auto f = NumberOf(visu, "VisuAcqImagingFrequency"); f && *f > 0) {
    out["MagneticFieldStrength"] = std::round(*f / kProtonGyromagnetic * 1000.0) / 1000.0;
    out["ImagingFrequency"] = Clean(*f);
  }
  PutText(out, "ProtocolName", visu, "VisuAcquisitionProtocol");
  PutText(out, "SequenceName", visu, "VisuAcqSequenceName");
  PutText(out, "PulseSequenceName", method, "Method");
  PutText(out, "ScanningSequence", visu, "VisuAcqEchoSequenceType");
  PutTime(out, "RepetitionTime", s, "VisuAcqRepetitionTime", volumeFrames);
  PutTime(out, "EchoTime", s, "VisuAcqEchoTime", volumeFrames);
  PutTime(out, "InversionTime", s, "VisuAcqInversionTime", volumeFrames);
  PutNumber(out, "FlipAngle", visu, "VisuAcqFlipAngle");
  PutCount(out, "NumberOfAverages", visu, "VisuAcqNumberOfAverages");
  PutNumber(out, "AcquisitionDuration", visu, "VisuAcqScanTime", 1.0 / 1000.0);
  if (s.frameThickness > 0) out["SliceThickness"] = Clean(s.frameThickness);

  // What the field has no key for.
  out["SlicePackage"] = file.package + 1;
  if (file.volume >= 0) out["Volume"] = file.volume + 1;
  if (!s.subjectType.empty()) out["SubjectType"] = s.subjectType;
  if (!s.subjectPosition.empty()) out["SubjectPosition"] = s.subjectPosition;
  if (!context.studyFolder.empty()) out["StudyFolder"] = context.studyFolder;
  if (!context.scanFolder.empty()) out["ScanFolder"] = context.scanFolder;
  out["ConversionSoftware"] = context.tool;
  out["ConversionSoftwareVersion"] = context.version;

  return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace palomir
