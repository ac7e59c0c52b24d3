#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analyze/diffusion_tables.h"
#include "bruker/bruker_params.h"
#include "common/output_plan.h"
#include "conversion/convert_options.h"
#include "series/data_scale.h"

namespace palomir {

class WindowServices;
struct NiftiRunPlan;

// One series as the run has found and read it, for the formats to plan from.
struct RunSeries {
  RunSeries(WindowServices& services, const ConvertOptions& convertOptions)
      : ws(services), options(convertOptions) {}
  WindowServices& ws;
  ConvertOptions options;
  std::string recoPath, seqPath, acqpPath, methodPath;  // method: empty when there is none
  std::string visuPath;                                 // beside reco
  bool described = false;                               // visu_pars is there
  std::optional<BrukerLayout> layout;         // the reading of reco, acqp and method, when made
  DataScale scale;                            // from visu_pars; 1 and 0 without one
  std::int64_t sourceBytes = -1;              // of 2dseq, once the reading measured it
  ParamFile paramFile;                        // the run's one open parameter file
  std::shared_ptr<const NiftiRunPlan> nifti;  // the NIfTI-1 plan, once made
  std::optional<std::vector<AnalyzeTable>> analyzeTables;  // of method, once read
};

// One output format as the run and the front ends see it: its image-name rule, how a save
// chooser offers it, and its plan of the files a series gives; one executor writes every plan.
class FormatHandler {
 public:
  virtual ~FormatHandler() = default;
  // What an image name of the format ends with: ".img", ".nii" or ".nii.gz".
  virtual std::string Extension() const = 0;
  // The name without its extension: the start of every name the run derives from it.
  virtual std::string Stem(const std::string& name) const = 0;
  // The save chooser's filter ("Description|pattern").
  virtual std::string ChooserFilter() const = 0;
  // Every file the series gives under ImageName; empty after the message that ends the run.
  virtual std::optional<OutputPlan> Plan(RunSeries& series, const std::string& ImageName) const = 0;

  // The image name a given or chosen name stands for.
  std::string ImageName(const std::string& name) const { return Stem(name) + Extension(); }
};

// The one place the format is chosen: ".nii" and ".nii.gz" names are NIfTI-1, every other name
// Analyze.
const FormatHandler& FormatOfName(const std::string& name);
// Every format in the order a save chooser lists them (Analyze first: the default).
std::vector<const FormatHandler*> OutputFormats();

}  // namespace palomir
