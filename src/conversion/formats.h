#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analyze/diffusion_tables.h"
#include "bruker/bruker_params.h"
#include "common/convert_options.h"
#include "common/output_plan.h"
#include "common/series_result.h"
#include "series/data_scale.h"

namespace palomir {

class WindowServices;
class FormatHandler;
struct NiftiRunPlan;

// The output of a run, resolved once from the name the user gave or chose: the format that
// plans its files, and how they are named. Every later step asks this value; none looks at the
// name again.
struct OutputChoice {
  const FormatHandler* format = nullptr;
  std::string stem;  // the start of every name (of a given name: it without its extension)
  Namer namer;

  // The name the run is known by: its one image, or the name a split run's files number.
  std::string ImageName() const { return namer(stem, {}); }
  std::string Name(const FileSlot& slot) const { return namer(stem, slot); }
  // The same format and names under another stem (a batch's scan folder).
  OutputChoice WithStem(std::string other) const { return {format, std::move(other), namer}; }
};

// One series as the run has found and read it, for the formats to plan from.
struct RunSeries {
  RunSeries(WindowServices& services, const ConvertOptions& convertOptions)
      : ws(services), options(convertOptions) {}
  WindowServices& ws;
  ConvertOptions options;
  std::string recoPath, seqPath, acqpPath, methodPath;  // method: empty when there is none
  std::string visuPath;                                 // beside reco, or 2dseq without it
  bool described = false;                               // visu_pars is there
  std::optional<BrukerLayout> layout;         // the reading of reco, acqp and method, when made
                                              // (never without reco: recoPath empty)
  DataScale scale;                            // from visu_pars; 1 and 0 without one
  std::int64_t sourceBytes = -1;              // of 2dseq, once the reading measured it
  ParamFile paramFile;                        // the run's one open parameter file
  std::shared_ptr<const NiftiRunPlan> nifti;  // the NIfTI-1 plan, once made
  std::optional<std::vector<AnalyzeTable>> analyzeTables;  // of method, once read
};

// How a name given on the command line differs from one the save chooser settles on: the
// chooser replaces any extension by the format's, the command line keeps one that no format
// takes, as a dot in a study's name is common (rat.v1 gives rat.v1.img).
enum class NameSource { Chooser, CommandLine };

// One output format: the names it takes, how a save chooser offers it, and its plan of the files
// a series gives; one executor writes every plan.
class FormatHandler {
 public:
  virtual ~FormatHandler() = default;
  // The file name (no folder) is one of this format's.
  virtual bool Claims(const std::string& fileName) const = 0;
  // What its image names end with: ".img", ".nii" or ".nii.gz".
  virtual std::string Extension() const = 0;
  // The name without its extension: the stem of every name the run derives from it.
  virtual std::string Stem(const std::string& name, NameSource source) const = 0;
  // The save chooser's filter ("Description|pattern").
  virtual std::string ChooserFilter() const = 0;
  // The format places its images in world coordinates (an orientation to relabel), in
  // millimetres: the command line leaves voxel sizes unscaled for it by default.
  virtual bool HasOrientation() const = 0;
  // Whether the plan needs the Analyze reading of reco, acqp and method (described: visu_pars
  // is there).
  virtual bool NeedsStoredLayout(bool described) const = 0;
  // The names of this format's files.
  virtual Namer Names() const = 0;
  // Every file the series gives under output; the reason when the series cannot be written so
  // (its message already shown).
  virtual SeriesResult<OutputPlan> Plan(RunSeries& series, const OutputChoice& output) const = 0;

  // The output of this format under stem, named its own way.
  OutputChoice Output(std::string stem) const { return {this, std::move(stem), Names()}; }
};

// The formats, each in its own file; the table of them is formats.cpp.
const FormatHandler& AnalyzeFormat();
const FormatHandler& Nifti1Format();
const FormatHandler& Nifti1GzFormat();

// The one place a name becomes an output: the first format of the table that claims its file
// name, else Analyze (the default, which takes every name), with the stem that source gives.
OutputChoice ChooseOutput(const std::string& name, NameSource source = NameSource::Chooser);
// Every format in the order a save chooser lists them (Analyze first: the default).
std::vector<const FormatHandler*> OutputFormats();

}  // namespace palomir
