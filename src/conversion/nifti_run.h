#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/convert_options.h"
#include "common/output_plan.h"
#include "common/series_result.h"
#include "nifti/fsl_tables.h"
#include "nifti/nifti_plan.h"

namespace palomir {

class WindowServices;

// The NIfTI-1 steps of a run: check the series and plan its files, name and check every file,
// then write them. The Analyze reading is not needed when visu_pars describes the series.
// Beside each file its JSON sidecar and, for a diffusion scan, its FSL tables; all worked out
// with the plan, so their names are checked with the images' and nothing is left to fail late.
// Every file is checked when the plan is made, then made again only when it is asked for, so
// that a run of thousands of files holds one at a time.
struct NiftiRunFile {
  NiftiFilePlan plan;
  std::string sidecar;              // the .json text
  std::optional<FslTables> tables;  // empty when it has none
};
struct NiftiRunPlan {
  std::size_t fileCount = 0;
  int packageCount = 1;
  std::function<NiftiRunFile(std::size_t)> fileAt;  // file i, packages outermost
  bool geometryKnown = true;                        // false: no visu_pars, voxel sizes only
  std::string tablesReason;       // why a diffusion scan has no tables (a warning); empty otherwise
  std::uint64_t neededBytes = 0;  // every file with its sidecar and tables, uncompressed
  std::uint64_t totalSlices = 0;  // source slices of every file: progress positions
};

// Keeps only the first count files of the run (a series of which only the first volumes are
// wanted), its sizes and progress with them.
void KeepFirstFiles(NiftiRunPlan& run, std::size_t count);

// From the visu_pars beside reco (and method, when there is one). Stopped, the reason naming the
// parameter at fault, when the series is not a spatial image or contradicts 2dseq; the reason
// is not shown (a run shows it after "Travic Error: "). Notices go through ws.
SeriesResult<NiftiRunPlan> PlanNiftiFromDescription(WindowServices& ws,
                                                    const std::string& visuParsPath,
                                                    const std::string& methodPath,
                                                    const std::string& seqPath,
                                                    const ConvertOptions& options);

// From what the Analyze reading worked out, for a series without visu_pars. The sidecars hold
// the tool's keys only; a method that describes a diffusion scan gives a tables reason, as
// without the orientation the gradients cannot be put in the image's axes.
SeriesResult<NiftiRunPlan> PlanNiftiFromLayout(WindowServices& ws, const PlainLayout& layout,
                                               const std::string& recoFolder,
                                               const std::string& methodPath,
                                               const ConvertOptions& options);

// Every file of the run under stem, named by names (NIfTI-1's own: NiftiFileName), each written
// as a stream (header, then its pieces; compressed with compressed) with its sidecar and tables
// beside it. Progress moves once per slice. A tables reason, and a series without orientation,
// are one notice each when the copy starts; they do not fail the run (the images are right).
OutputPlan NiftiOutputPlan(std::shared_ptr<const NiftiRunPlan> run, const std::string& stem,
                           const Namer& names, bool compressed);

}  // namespace palomir
