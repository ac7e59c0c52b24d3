#pragma once
#include <string>

#include "nifti/nifti_plan.h"
#include "series/series.h"

namespace palomir {

// What the sidecar says about where a file came from and what made it.
struct SidecarContext {
  std::string studyFolder;  // name of the study folder (not the whole path)
  std::string scanFolder;   // name of the scan folder ("5")
  std::string tool = "palomir-convert";
  std::string version = PALOMIR_VERSION;
};

// The JSON text (UTF-8, two-space indent, keys in a fixed order, ending in a newline) written
// beside one NIfTI file as <stem>.json. Times in seconds, angles in degrees, field in tesla;
// a key is left out when its parameter is absent. Values that change over the file's dim-4
// volumes (echo, repetition and inversion times) are lists in dim-4 order. Bytes of ParaVision
// strings that are not UTF-8 become U+FFFD.
std::string NiftiSidecarJson(const SeriesDescription& series, const NiftiFilePlan& file,
                             const SidecarContext& context);

}  // namespace palomir
