/*
 * Matches visu_pars arrays to the volumes of one output file. VolumeFirstFrames picks a frame for
 * each volume, and ValuesOfFrames looks up the array entry for such frames, asking
 * GroupOfDependentValue which frame group the array follows. Unreadable or unexplained arrays come
 * back as "no value", not as an exception.
 */
#include "nifti/volume_params.h"

#include <cmath>

namespace palomir {

std::vector<int> VolumeFirstFrames(const SeriesDescription& s, const NiftiFilePlan& file) {
  std::vector<int> out;
  if (file.frames.empty()) return out;
  if (file.package < 0 || static_cast<std::size_t>(file.package) >= s.packages.size())
    return file.frames;
  // A split file covers one volume, so volume 2 gives the range 2 to 3; otherwise the range is all
  // volumes of the package.
  const int v0 = file.volume >= 0 ? file.volume : 0;
  const int v1 = file.volume >= 0 ? file.volume + 1 : s.VolumeCount();
  for (int v = v0; v < v1; ++v) out.push_back(s.PackageVolumeFrames(file.package, v).front());
  return out;
}

int GroupOfDependentValue(const SeriesDescription& s, std::string_view key) {
  if (!s.visuPars) return -1;
  std::optional<std::vector<JcampItem>> deps;
  try {
    deps = s.visuPars->Items("VisuGroupDepVals");
  } catch (const JcampError&) {
    return -1;
  }
  if (!deps) return -1;
  // Each group owns depCount entries of the list from depStart on: start 2 and count 1 means entry
  // 2. The first field of an entry is the parameter name.
  for (int g = 0; g < static_cast<int>(s.frameGroups.size()); ++g) {
    const FrameGroup& group = s.frameGroups[g];
    for (int i = group.depStart; i < group.depStart + group.depCount; ++i) {
      if (i < 0 || static_cast<std::size_t>(i) >= deps->size()) break;
      const JcampItem& item = (*deps)[static_cast<std::size_t>(i)];
      if (item.kind == JcampItem::Kind::Struct && !item.fields.empty() &&
          item.fields[0].text == key)
        return g;
    }
  }
  return -1;
}

std::optional<std::vector<double>> ValuesOfFrames(const SeriesDescription& s, std::string_view key,
                                                  const std::vector<int>& frames) {
  if (!s.visuPars) return std::nullopt;
  std::optional<std::vector<double>> values;
  try {
    values = s.visuPars->Numbers(key);
  } catch (const JcampError&) {
    return std::nullopt;
  }
  if (!values || values->empty()) return std::nullopt;
  for (double v : *values)
    if (!std::isfinite(v)) return std::nullopt;
  std::vector<double> out;
  if (values->size() == 1) {
    out.assign(frames.size(), values->front());
    return out;
  }
  int group = GroupOfDependentValue(s, key);
  if (group < 0) {
    // Files without VisuGroupDepVals: the one group of that length other than the slices.
    for (int g = 0; g < static_cast<int>(s.frameGroups.size()); ++g)
      if (g != s.sliceGroup && values->size() == static_cast<std::size_t>(s.frameGroups[g].count))
        group = group == -1 ? g : -2;
    // A second match sets -2 and a third keeps it, so groups of equal length count as no match
    // rather than as a guess.
    if (group < 0) group = -1;
  }
  // With 3 echoes varying fastest and 5 slices, frame 4 takes entry 4 % 3 = 1, the second echo
  // time.
  if (group >= 0 && values->size() == static_cast<std::size_t>(s.frameGroups[group].count)) {
    for (int f : frames) out.push_back((*values)[s.GroupIndexOfFrame(group, f)]);
    return out;
  }
  if (values->size() == static_cast<std::size_t>(s.frameCount)) {
    // A frame out of range is skipped, which leaves out too short and ends in nullopt.
    for (int f : frames)
      if (f >= 0 && f < s.frameCount) out.push_back((*values)[static_cast<std::size_t>(f)]);
    if (out.size() == frames.size()) return out;
  }
  return std::nullopt;
}

}  // namespace palomir
