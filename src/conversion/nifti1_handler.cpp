/*
 * Turns a series into NIfTI-1 output in two stages. Plan first obtains a run plan, from visu_pars
 * or from the Analyze reading, and keeps it in the series. It then binds that plan to a stem and
 * namer as an OutputPlan. Compression affects only the names and this second stage, so both forms
 * can share one run plan.
 */
#include "conversion/nifti1_handler.h"

#include <memory>
#include <utility>

#include "common/paths.h"
#include "common/window_services.h"
#include "conversion/nifti_run.h"
#include "nifti/nifti_names.h"

namespace palomir {

namespace {

// A NIfTI-1 plan from visu_pars when it is there; else from what the Analyze reading worked
// out. The message of a stop is shown here.
SeriesResult<std::shared_ptr<const NiftiRunPlan>> PlanNiftiRun(RunSeries& series) {
  WindowServices& ws = series.ws;
  const auto stop = [&](const std::string& reason) {
    const std::string message = "Travic Error: " + reason;
    ws.ShowMessage(message);
    return Stopped{message};
  };
  // Without a description the layout must already be set, which NeedsStoredLayout asks for; a
  // described series may have none, so described is tested first.
  if (!series.described && series.layout->packages)
    return stop(
        "The transposed slice packages of this series lie side by side in every row and no "
        "visu_pars describes them; convert it to Analyze instead.");
  SeriesResult<NiftiRunPlan> run = Stopped{};
  if (series.described) {
    run = PlanNiftiFromDescription(ws, series.visuPath, series.methodPath, series.seqPath,
                                   series.options);
  } else {
    const BrukerLayout& l = *series.layout;
    PlainLayout plain;
    plain.dim = {l.columns, l.rows, l.slices, l.volumes};
    plain.voxelSize = {l.voxelX, l.voxelY, l.sliceSeparation};
    plain.type = l.type;
    plain.bigEndian = l.BigEndianData;
    run = PlanNiftiFromLayout(ws, plain, FolderPart(series.recoPath), series.methodPath,
                              series.options);
  }
  if (!run) return stop(run.reason());
  return std::make_shared<const NiftiRunPlan>(std::move(*run));
}

}  // namespace

bool Nifti1Handler::Claims(const std::string& fileName) const {
  // Excluding gzip names keeps the two forms' claims disjoint, so their order in the format table
  // does not matter.
  return compressed_ ? IsNiftiGzName(fileName) : IsNiftiName(fileName) && !IsNiftiGzName(fileName);
}

std::string Nifti1Handler::Extension() const {
  return compressed_ ? kNiftiGzExt : kNiftiExt;
}

std::string Nifti1Handler::Stem(const std::string& name, NameSource) const {
  return NiftiStem(name);
}

Namer Nifti1Handler::Names() const {
  return [extension = Extension()](const std::string& stem, const FileSlot& slot) {
    return NiftiFileName(stem, slot, extension);
  };
}

SeriesResult<OutputPlan> Nifti1Handler::Plan(RunSeries& series, const OutputChoice& output) const {
  // A save chooser may ask for another name and plan again; the kept run spares a second reading
  // and repeated notices. A stop keeps nothing, so the next call starts afresh.
  if (!series.nifti) {
    auto run = PlanNiftiRun(series);
    if (!run) return run.stop();
    series.nifti = *run;
  }
  OutputPlan plan = NiftiOutputPlan(series.nifti, output.stem, output.namer, compressed_);
  // Without a description nothing has checked the size of 2dseq against the layout.
  if (!series.nifti->geometryKnown)
    plan.requiredSourceBytes = static_cast<std::uint64_t>(series.layout->ExpectedBytes());
  return plan;
}

}  // namespace palomir
