#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace palomir {

// Which plane of a stack a picture cuts: one stored slice (i across, j down), one row of every
// slice (i across, k down), or one column of every slice (j across, k down).
enum class PreviewAxis { Slice, Row, Column };

// One plane of a reconstruction's first slice package as display values: 0 (black) to 255
// (white) by the scanner's values between the plane's 1st and 99th percentiles, row by row.
struct PreviewPlane {
  int width = 0, height = 0;
  std::vector<std::uint8_t> values;
  // The scanner's values the plane's black and white stand for.
  double low = 0, high = 0;
  // mm between voxel centres across and down the picture.
  double across = 0, down = 0;
};

// What a picture of a reconstruction can show, from its visu_pars, with the plane asked for.
struct SeriesPreview {
  std::string problem;              // why there is no picture; "" when plane holds one
  std::array<int, 3> size{};        // voxels along i, j, k of the first package
  std::array<double, 3> spacing{};  // mm between voxel centres along i, j, k
  int volumes = 0;
  // One voxel step along i, j and k in the subject's coordinates (LPS, mm), and who the subject
  // is (VisuSubjectType), for a picture in the axes of a written file.
  std::array<std::array<double, 3>, 3> axis{};
  std::string subjectType;
  PreviewPlane plane;
};

// Plane index (from 0; the middle one when negative) of volume (from 0) along axis, read from
// the reconstruction folder's visu_pars and 2dseq. At most maxBytes of 2dseq are read for it
// (a plane across the slices reads each slice's part); one past the bound, a file that does not
// read, or one that contradicts its parameters is a problem, never a throw.
SeriesPreview ReadSeriesPreview(const std::string& recoFolder, PreviewAxis axis, int index,
                                int volume, std::uint64_t maxBytes = 64u << 20);

}  // namespace palomir
