#pragma once
#include <string>
#include <vector>

#include "nifti/nifti_plan.h"
#include "series/series.h"

namespace palomir {

// What the sidecar says about where a file came from and what made it.
struct SidecarContext {
  std::string studyFolder;  // name of the study folder (not the whole path)
  std::string scanFolder;   // name of the scan folder ("5")
  std::string tool = "palomir-convert";
  std::string version = PALOMIR_VERSION;
  // The factor the image's affine has over true millimetres (the x10 option); 1 leaves the
  // key out, as the sizes in the sidecar are always true millimetres.
  int voxelSizeScaleFactor = 1;
};

// The notice lines of the sidecars of one series: one per parameter that did not read (see
// LeftOutValue), whichever file of the series met it first.
class SidecarNotices {
 public:
  // Once per parameter: what the sidecar leaves out for it is `keys` ("EchoTime").
  void Add(const LeftOutValue& value, const std::string& keys);
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> params_, lines_;
};

// The JSON text (UTF-8, two-space indent, keys in a fixed order, ending in a newline) written
// beside one NIfTI file as <stem>.json. Times in seconds, angles in degrees, field in tesla;
// a key is left out when its parameter is absent. Values that change over the file's dim-4
// volumes (echo, repetition and inversion times) are lists in dim-4 order. Bytes of ParaVision
// strings that are not UTF-8 become U+FFFD. A parameter that does not read as its key needs
// leaves the key out and goes into notices (when given); it never stops the run.
std::string NiftiSidecarJson(const SeriesDescription& series, const NiftiFilePlan& file,
                             const SidecarContext& context, SidecarNotices* notices = nullptr);

}  // namespace palomir
