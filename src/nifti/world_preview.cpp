#include "nifti/world_preview.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/convert_options.h"
#include "nifti/nifti_plan.h"

namespace palomir {

namespace {

// The picture turned about its diagonal: rows become columns.
void Transpose(PreviewPlane& p) {
  std::vector<std::uint8_t> t(p.values.size());
  for (int r = 0; r < p.height; ++r)
    for (int c = 0; c < p.width; ++c)
      t[static_cast<std::size_t>(c) * static_cast<std::size_t>(p.height) +
        static_cast<std::size_t>(r)] =
          p.values[static_cast<std::size_t>(r) * static_cast<std::size_t>(p.width) +
                   static_cast<std::size_t>(c)];
  p.values = std::move(t);
  std::swap(p.width, p.height);
  std::swap(p.across, p.down);
}

void FlipAcross(PreviewPlane& p) {
  for (int r = 0; r < p.height; ++r) {
    auto row = p.values.begin() + static_cast<std::ptrdiff_t>(r) * p.width;
    std::reverse(row, row + p.width);
  }
}

void FlipDown(PreviewPlane& p) {
  for (int r = 0; r < p.height / 2; ++r)
    std::swap_ranges(p.values.begin() + static_cast<std::ptrdiff_t>(r) * p.width,
                     p.values.begin() + static_cast<std::ptrdiff_t>(r + 1) * p.width,
                     p.values.begin() + static_cast<std::ptrdiff_t>(p.height - 1 - r) * p.width);
}

}  // namespace

WorldPreview ReadWorldPreview(const std::string& recoFolder, int normal, int index, int volume,
                              bool animalAxes, std::uint64_t maxBytes) {
  WorldPreview out;
  normal = std::clamp(normal, 0, 2);
  // The frame first, from the middle slice's description (its reading is cheap).
  const SeriesPreview look =
      ReadSeriesPreview(recoFolder, PreviewAxis::Slice, -1, volume, maxBytes);
  if (!look.problem.empty()) {
    out.preview = look;
    return out;
  }
  // World coordinates of each stored axis: LPS to RAS, then the animal's turn where it applies,
  // as the files' affine is made.
  std::array<std::array<double, 3>, 3> m{};  // m[world][stored]
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r][c] = (r < 2 ? -1.0 : 1.0) * look.axis[c][r];
  SeriesDescription who;
  who.subjectType = look.subjectType;
  who.usedSubjectType = look.subjectType;
  ConvertOptions options;
  options.animalAxes = animalAxes;
  if (AnimalFrameApplies(who, options)) {
    std::array<std::array<double, 3>, 3> turned{};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) turned[r][c] += kPatientToAnimal[r][k] * m[k][c];
    m = turned;
  }
  int worldOf[3], sign[3], storedOf[3] = {-1, -1, -1};
  for (int c = 0; c < 3; ++c) {
    int best = 0;
    for (int r = 1; r < 3; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[best][c])) best = r;
    worldOf[c] = best;
    sign[c] = m[best][c] < 0 ? -1 : 1;
    if (storedOf[best] < 0) storedOf[best] = c;
  }
  if (storedOf[0] < 0 || storedOf[1] < 0 || storedOf[2] < 0) {
    // No stored axis to each world axis (an oblique series): its own slices.
    out.stored = true;
    out.planes = look.size[2];
    out.preview = ReadSeriesPreview(recoFolder, PreviewAxis::Slice, index, volume, maxBytes);
    return out;
  }
  out.worldOfSlices = worldOf[2];
  const int fixed = storedOf[normal];
  out.planes = look.size[static_cast<std::size_t>(fixed)];
  if (index < 0) index = out.planes / 2;
  index = std::min(index, out.planes - 1);
  const int storedIndex = sign[fixed] > 0 ? index : out.planes - 1 - index;
  const PreviewAxis axis = fixed == 2   ? PreviewAxis::Slice
                           : fixed == 1 ? PreviewAxis::Row
                                        : PreviewAxis::Column;
  out.preview = ReadSeriesPreview(recoFolder, axis, storedIndex, volume, maxBytes);
  if (!out.preview.problem.empty()) return out;
  PreviewPlane& p = out.preview.plane;
  // Which stored axis runs across and down the stored picture, and whether its index grows
  // to the right and downwards (the stack's slices are drawn top slice first).
  int acrossAxis = fixed == 0 ? 1 : 0, downAxis = fixed == 2 ? 1 : 2;
  int acrossDir = 1, downDir = fixed == 2 ? 1 : -1;
  const int u = normal == 0 ? 1 : 0;  // to the right; the last world axis is up
  if (worldOf[acrossAxis] != u) {
    Transpose(p);
    std::swap(acrossAxis, downAxis);
    std::swap(acrossDir, downDir);
  }
  if (sign[acrossAxis] * acrossDir < 0) FlipAcross(p);
  if (sign[downAxis] * downDir > 0) FlipDown(p);
  return out;
}

}  // namespace palomir
