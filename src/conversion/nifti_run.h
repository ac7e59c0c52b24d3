#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/outputs.h"
#include "conversion/convert_options.h"
#include "nifti/nifti_plan.h"

namespace palomir {

class WindowServices;

// The NIfTI-1 steps of a run: check the series and plan its files, name and check every file,
// then write them. The Analyze reading is not needed when visu_pars describes the series.
struct NiftiRunPlan {
  NiftiPlan plan;
  bool geometryKnown = true;  // false: no visu_pars, voxel sizes only
};

// From the visu_pars beside reco (and method, when there is one). Empty after a message
// ("Travic Error: " + the parameter at fault) when the series is not a spatial image or
// contradicts 2dseq.
std::optional<NiftiRunPlan> PlanNiftiFromDescription(WindowServices& ws,
                                                     const std::string& visuParsPath,
                                                     const std::string& methodPath,
                                                     const std::string& seqPath,
                                                     const ConvertOptions& options);

// From what the Analyze reading worked out, for a series without visu_pars.
std::optional<NiftiRunPlan> PlanNiftiFromLayout(WindowServices& ws, const PlainLayout& layout,
                                                const ConvertOptions& options);

// Every file of the plan, in plan order, named from imageName (a ".nii" or ".nii.gz" name).
std::vector<std::string> NiftiOutputNames(const NiftiPlan& plan, const std::string& imageName);

// Checks the free space for the whole plan, then writes each file to its temporary and puts it
// in place once complete (compressed for a ".nii.gz" name). Progress moves once per slice.
// False after a message; the files already complete stay (each is whole on its own).
bool WriteNiftiFiles(WindowServices& ws, const NiftiRunPlan& run, const std::string& imageName,
                     const std::string& seqPath, OutputSet& outputs);

}  // namespace palomir
