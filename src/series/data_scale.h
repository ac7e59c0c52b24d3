#pragma once
#include <string>

namespace palomir {

class WindowServices;

// The intensity scale of a reconstruction: stored value x slope + offset is the scanner's value.
struct DataScale {
  float slope = 1.0f;
  float offset = 0.0f;
};

// The scale of the visu_pars at path: VisuCoreDataSlope and VisuCoreDataOffs when each gives
// one value shared by every frame (no offset counts as 0), the slope finite and not 0 as a
// 32-bit float; in every other case 1 and 0. The file and its arrays are read as the series
// description reads them (JcampFile, ReadFrameValues), so the .hdr and the .nii of a series
// carry the same scale. A missing file, text that does not begin with a parameter list's title
// line, or text that does not give a scale, gives 1 and 0 silently; a file that cannot be read
// (not regular, too large, a value too long, malformed after its title) also gives 1 and 0,
// after one notice naming it. Never throws FileError.
DataScale ReadDataScaleFile(WindowServices& ws, const std::string& path);

}  // namespace palomir
