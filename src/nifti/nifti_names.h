#pragma once
#include <string>

#include "common/output_plan.h"

namespace palomir {

inline constexpr const char* kNiftiExt = ".nii";
inline constexpr const char* kNiftiGzExt = ".nii.gz";

// The name ends in ".nii" or ".nii.gz", in any case. Names derived from it (NiftiFileName, the
// handler's image name) end in the lower-case form, as the formats' readers name them.
bool IsNiftiName(const std::string& name);
bool IsNiftiGzName(const std::string& name);
// The name without ".nii" or ".nii.gz" (any case); any other name unchanged.
std::string NiftiStem(const std::string& name);

// The file of one package and volume (slot), from the stem and the image extension: "_p" +
// package (from 1) only when the series has more than one package, then the volume number
// (from 1) of a split run, after "_" when a package number stands before it:
//   rat -> rat.nii | rat3.nii (split) | rat_p2.nii (packages) | rat_p2_3.nii (both).
// Beside each image its sidecar (image stem + ".json") and FSL tables (+ ".bval", ".bvec").
std::string NiftiFileName(const std::string& stem, const FileSlot& slot,
                          const std::string& extension);

}  // namespace palomir
