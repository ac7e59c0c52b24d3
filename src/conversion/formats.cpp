/*
 * Chooses the output format from an image name and turns a run's series into the plan of files
 * that the executor writes. FormatOfName or OutputFormats hands out a shared handler, whose Plan
 * fills a RunSeries cache on first use and builds an OutputPlan for the name given. The handlers
 * keep no run state, so what a run has worked out lives in RunSeries and serves a further name
 * too.
 */
#include "conversion/formats.h"

#include <utility>

#include "analyze/convert.h"
#include "analyze/diffusion_tables.h"
#include "common/paths.h"
#include "common/window_services.h"
#include "conversion/nifti_run.h"
#include "nifti/nifti_names.h"

namespace palomir {

namespace {

class AnalyzeFormat final : public FormatHandler {
 public:
  std::string Extension() const override { return kAnalyzeImageExt; }
  std::string Stem(const std::string& name) const override { return StripPathExt(name); }
  std::string ChooserFilter() const override { return "Analyze (*.hdr)|*.hdr"; }
  // The pairs, and the diffusion tables of method beside the last image, in its group.
  std::optional<OutputPlan> Plan(RunSeries& series, const std::string& ImageName) const override {
    // An empty string means the voxel sizes can be used. The layout is dereferenced unchecked, so
    // it must have been read before Plan is called.
    if (const std::string problem =
            AnalyzeVoxelSizeProblem(*series.layout, series.options.scaleX10);
        !problem.empty()) {
      series.ws.ShowMessage("Travic Error: " + problem);
      return std::nullopt;
    }
    // The optional itself marks method as read, so an empty list of tables counts as read too and
    // is not fetched again for another name.
    if (!series.analyzeTables)
      series.analyzeTables =
          ReadMethodDiffusionTables(series.ws, series.methodPath, series.paramFile);
    OutputPlan plan = PlanAnalyzeFiles(*series.layout, series.scale, series.options.split,
                                       series.options.scaleX10, ImageName);
    AddAnalyzeTables(plan, *series.analyzeTables);
    return plan;
  }
};

// A NIfTI-1 plan from visu_pars when it is there; else from what the Analyze reading worked out.
std::shared_ptr<const NiftiRunPlan> PlanNiftiRun(RunSeries& series) {
  WindowServices& ws = series.ws;
  std::optional<NiftiRunPlan> run;
  if (series.described) {
    run = PlanNiftiFromDescription(ws, series.visuPath, series.methodPath, series.seqPath,
                                   series.options);
  } else if (series.layout->packages) {
    ws.ShowMessage(
        "Travic Error: The transposed slice packages of this series lie side by side in "
        "every row and no visu_pars describes them; convert it to Analyze instead.");
  } else {
    const BrukerLayout& l = *series.layout;
    PlainLayout plain;
    plain.dim = {l.columns, l.rows, l.slices, l.volumes};
    plain.voxelSize = {l.voxelX, l.voxelY, l.sliceSeparation};
    plain.type = l.type;
    plain.bigEndian = l.BigEndianData;
    // The reco folder supplies the sidecar's folder names: for study1/5/pdata/1/reco the scan is
    // "5" and the study "study1".
    run = PlanNiftiFromLayout(ws, plain, FolderPart(series.recoPath), series.methodPath,
                              series.options);
  }
  if (!run) return nullptr;
  return std::make_shared<const NiftiRunPlan>(std::move(*run));
}

class NiftiFormat final : public FormatHandler {
 public:
  explicit NiftiFormat(bool gz) : gz_(gz) {}
  std::string Extension() const override { return gz_ ? kNiftiGzExt : kNiftiExt; }
  std::string Stem(const std::string& name) const override { return NiftiStem(name); }
  std::string ChooserFilter() const override {
    return gz_ ? "NIfTI-1 compressed (*.nii.gz)|*.nii.gz" : "NIfTI-1 (*.nii)|*.nii";
  }
  std::optional<OutputPlan> Plan(RunSeries& series, const std::string& ImageName) const override {
    // The cached plan does not depend on the image name, so .nii and .nii.gz names can share it. A
    // failed attempt leaves it null and ends this call.
    if (!series.nifti) series.nifti = PlanNiftiRun(series);
    if (!series.nifti) return std::nullopt;
    OutputPlan plan = NiftiOutputPlan(series.nifti, ImageName);
    // Without a description nothing has checked the size of 2dseq against the layout.
    if (!series.nifti->geometryKnown)
      plan.requiredSourceBytes = static_cast<std::uint64_t>(series.layout->ExpectedBytes());
    return plan;
  }

 private:
  // Sets only the extension and the chooser filter; whether the files are compressed follows from
  // the image name passed to NiftiOutputPlan.
  bool gz_;
};

const AnalyzeFormat kAnalyze;
const NiftiFormat kNifti(false);
const NiftiFormat kNiftiGz(true);

}  // namespace

const FormatHandler& FormatOfName(const std::string& name) {
  // Only the last path component is tested, so a folder called "x.nii" does not make its files
  // NIfTI-1.
  const std::string file = FileNamePart(name);
  if (IsNiftiGzName(file)) return kNiftiGz;
  if (IsNiftiName(file)) return kNifti;
  return kAnalyze;
}

// The pointers refer to this file's static handlers; callers must not delete them.
std::vector<const FormatHandler*> OutputFormats() {
  return {&kAnalyze, &kNifti, &kNiftiGz};
}

}  // namespace palomir
