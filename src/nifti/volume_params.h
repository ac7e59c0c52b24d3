#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "nifti/nifti_plan.h"
#include "series/series.h"

namespace palomir {

// The 2dseq frame that opens each dim-4 volume of one file, in dim-4 order.
std::vector<int> VolumeFirstFrames(const SeriesDescription& series, const NiftiFilePlan& file);

// The frame group whose dependent values (VisuGroupDepVals) include key; -1 when none does.
int GroupOfDependentValue(const SeriesDescription& series, std::string_view key);

// The value of a visu_pars number array for each of the given frames: one value for all, one
// per entry of the frame group the array depends on (or, without VisuGroupDepVals, of the
// only non-slice group of that length), or one per frame. nullopt when the array
// is absent, malformed, or has a length none of these explain.
std::optional<std::vector<double>> ValuesOfFrames(const SeriesDescription& series,
                                                  std::string_view key,
                                                  const std::vector<int>& frames);

}  // namespace palomir
