#pragma once
#include <string>

#include "series/series_preview.h"

namespace palomir {

// A plane of a reconstruction in the world axes its NIfTI-1 files are written in: the scanner's
// (RAS) or, with animalAxes where they apply, the animal's (x right, y rostral, z dorsal).
// normal is the world axis the plane is at right angles to (0: x, 1: y, 2: z), index its place
// along it from the low end (the middle when negative); the plane is drawn with the next world
// axis increasing to the right and the last increasing upwards. Each stored axis is taken as the
// world axis nearest to it; a series whose stored axes do not each lie nearest a different one
// is drawn in its stored axes (as ReadSeriesPreview draws its slices), and stored says so.
struct WorldPreview {
  SeriesPreview preview;  // planes: how many there are along normal
  int planes = 0;
  int worldOfSlices = 2;  // the world axis nearest to the slice normal (stored k)
  bool stored = false;
};
WorldPreview ReadWorldPreview(const std::string& recoFolder, int normal, int index, int volume,
                              bool animalAxes, std::uint64_t maxBytes = 64u << 20);

}  // namespace palomir
