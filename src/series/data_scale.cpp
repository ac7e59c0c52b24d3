#include "series/data_scale.h"

#include <cmath>
#include <optional>

#include "bruker/bruker_params.h"
#include "bruker/jcamp.h"
#include "common/fileio.h"
#include "common/paths.h"
#include "common/window_services.h"
#include "series/series.h"

namespace palomir {

namespace {

// The one value every frame shares, as a 32-bit float, when the array gives one.
std::optional<float> SharedValue(const JcampFile& visu, const char* key, double fallback,
                                 int frameCount) {
  FrameValues v;
  try {
    v = ReadFrameValues(visu, key, fallback, frameCount);
  } catch (const JcampError&) {
    return std::nullopt;  // a value that is not a number gives no scale
  }
  if (!v.problem.empty() || v.values.empty()) return std::nullopt;
  for (double x : v.values)
    if (x != v.values.front()) return std::nullopt;
  const auto f = static_cast<float>(v.values.front());
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

// The scale as ReadDataScaleFile documents it.
DataScale ReadDataScale(const JcampFile& visu) {
  // The frame count the series description checks the arrays against, when visu_pars has one.
  int frameCount = 0;
  try {
    const auto n = visu.Numbers("VisuCoreFrameCount");
    if (n && !n->empty() && n->front() >= 1 && n->front() <= (1 << 24) &&
        n->front() == std::floor(n->front()))
      frameCount = static_cast<int>(n->front());
  } catch (const JcampError&) {
  }
  if (!visu.Has("VisuCoreDataSlope")) return {};
  const auto s = SharedValue(visu, "VisuCoreDataSlope", 1.0, frameCount);
  const auto o = SharedValue(visu, "VisuCoreDataOffs", 0.0, frameCount);
  if (!s || *s == 0.0f || !o) return {};
  return {*s, *o};
}

}  // namespace

DataScale ReadDataScaleFile(WindowServices& ws, const std::string& path) {
  if (!FileExists(path)) return {};
  const std::string notice = "Travic: The intensity scale is left at 1: ";
  try {
    InFile in(path);
    const std::string bytes = in.ReadAll(kMaxParamFileBytes);
    in.Close();
    // Text that is not a parameter file at all gives no scale, silently, as it always has.
    ParamFile title;
    title.OpenText(bytes.substr(0, bytes.find_first_of("\r\n")));
    if (!IsTitleLine(ReadParamLine(title))) return {};
    return ReadDataScale(JcampFile::Parse(bytes, path));
  } catch (const FileError& e) {
    ws.ShowMessage(notice + e.what());
  } catch (const JcampError& e) {
    ws.ShowMessage(notice + e.what() + ".");
  }
  return {};
}

}  // namespace palomir
