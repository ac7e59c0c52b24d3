#pragma once
#include <optional>
#include <vector>

#include "nifti/nifti1.h"

namespace palomir {

// NIFTI_SLICE_* of a slice order: the code whose pattern acquires the slices (k = 0 .. n-1) in
// the order of their start times; 0 (unknown) when none does.
char NiftiSliceCode(const std::vector<double>& startTimes);

// The slice timing of a 2D time series in its header: slice_code, slice_start / slice_end (every
// slice), slice_duration (seconds) and dim_info (read, phase and slice axes, 0-based; phase
// and read left 0 when the phase axis is not known).
void SetNiftiSliceTiming(Nifti1Header& h, const std::vector<double>& startTimes,
                         double sliceDuration, std::optional<int> phaseAxis);

}  // namespace palomir
