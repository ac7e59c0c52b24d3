#include "conversion/nifti_run.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/numbers.h"
#include "common/paths.h"
#include "common/window_services.h"
#include "nifti/nifti_names.h"
#include "nifti/plan_executor.h"
#include "nifti/sidecar.h"
#include "series/series.h"

namespace palomir {

namespace {

NiftiOptions PlanOptions(const ConvertOptions& options) {
  NiftiOptions o;
  o.split = options.split;
  o.scaleX10 = options.scaleX10;
  o.animalFrame = options.animalAxes;
  return o;
}

std::optional<NiftiRunPlan> Planned(WindowServices& ws, NiftiPlanResult result, bool geometry) {
  if (!result.plan) {
    ws.ShowMessage("Travic Error: " + result.message);
    return std::nullopt;
  }
  NiftiRunPlan run;
  run.plan = std::move(*result.plan);
  run.geometryKnown = geometry;
  return run;
}

// The study and scan folder names of a reconstruction folder laid out the scanner's way
// (<study>/<scan>/pdata/<reco>/); elsewhere the folder itself stands for the scan.
SidecarContext ContextOf(const std::string& recoFolder) {
  std::vector<std::string> parts;  // innermost first
  std::string path = recoFolder;
  while (!path.empty() && IsPathSeparator(path.back())) path.pop_back();
  for (int i = 0; i < 4 && !path.empty(); ++i) {
    parts.push_back(FileNamePart(path));
    path = FolderPart(path);
    while (!path.empty() && IsPathSeparator(path.back())) path.pop_back();
  }
  SidecarContext context;
  const std::size_t scan = parts.size() >= 3 && parts[1] == "pdata" ? 2 : 0;
  if (scan < parts.size()) context.scanFolder = parts[scan];
  if (scan + 1 < parts.size()) context.studyFolder = parts[scan + 1];
  return context;
}

// Sidecars and tables of every file; the first reason of a file without tables is kept, and
// each parameter a sidecar leaves out goes into notices once.
void AddCompanions(NiftiRunPlan& run, const SeriesDescription& series,
                   const SidecarContext& context, bool tables, SidecarNotices* notices = nullptr) {
  for (const NiftiFilePlan& file : run.plan.files) {
    run.sidecars.push_back(NiftiSidecarJson(series, file, context, notices));
    FslTablesResult t;
    if (tables) t = FslDiffusionTables(series, file);
    if (!t.tables && !t.reason.empty() && run.tablesReason.empty()) run.tablesReason = t.reason;
    run.tables.push_back(std::move(t.tables));
  }
}

// Source bytes of one output slice (an x-y plane): what progress counts in.
std::uint64_t SliceSourceBytes(const NiftiFilePlan& file) {
  return static_cast<std::uint64_t>(file.header.dim[1]) *
         static_cast<std::uint64_t>(file.header.dim[2]) *
         static_cast<std::uint64_t>(InfoOf(file.storedType).bytes);
}

std::uint64_t SourceBytes(const NiftiFilePlan& file) {
  std::uint64_t n = 0;
  for (const PlanPiece& piece : file.pieces) n += piece.sourceBytes;
  return n;
}

}  // namespace

std::optional<NiftiRunPlan> PlanNiftiFromDescription(WindowServices& ws,
                                                     const std::string& visuParsPath,
                                                     const std::string& methodPath,
                                                     const std::string& seqPath,
                                                     const ConvertOptions& options) {
  const SeriesLoad load = LoadSeries(visuParsPath, methodPath, seqPath);
  if (!load.series) {
    ws.ShowMessage("Travic Error: " + load.message);
    return std::nullopt;
  }
  const NiftiOptions planOptions = PlanOptions(options);
  std::optional<NiftiRunPlan> run = Planned(ws, PlanNifti(*load.series, planOptions), true);
  if (run && planOptions.animalFrame && !AnimalFrameApplies(*load.series, planOptions))
    ws.ShowMessage(
        "Travic: VisuSubjectType is Biped, so the animal axes do not apply: the NIfTI-1 files "
        "keep the scanner's frame.");
  if (run) {
    // A descriptive value that does not read leaves its key out: a notice, never a stop.
    SidecarNotices notices;
    AddCompanions(*run, *load.series, ContextOf(FolderPart(visuParsPath)), true, &notices);
    for (const std::string& line : notices.lines()) ws.ShowMessage(line);
  }
  return run;
}

std::optional<NiftiRunPlan> PlanNiftiFromLayout(WindowServices& ws, const PlainLayout& layout,
                                                const std::string& recoFolder,
                                                const std::string& methodPath,
                                                const ConvertOptions& options) {
  std::optional<NiftiRunPlan> run =
      Planned(ws, PlanNiftiWithoutGeometry(layout, PlanOptions(options)), false);
  if (!run) return run;
  AddCompanions(*run, SeriesDescription{}, ContextOf(recoFolder), false);
  if (!methodPath.empty() && FileExists(methodPath)) {
    try {
      const JcampFile method = JcampFile::Read(methodPath, "method");
      if (method.Has("PVM_DwGradVec") || method.Has("PVM_DwEffBval"))
        run->tablesReason = "no visu_pars gives the orientation to put the gradients in";
    } catch (const JcampError&) {
      // The Analyze reading has taken what it needs of method; its diffusion keys are unknown.
    }
  }
  return run;
}

std::vector<NiftiFileNames> NiftiOutputFiles(const NiftiRunPlan& run,
                                             const std::string& imageName) {
  std::vector<NiftiFileNames> out;
  for (std::size_t i = 0; i < run.plan.files.size(); ++i) {
    const NiftiFilePlan& file = run.plan.files[i];
    NiftiFileNames names;
    names.image = NiftiFileName(imageName, file.package, run.plan.packageCount, file.volume);
    const std::string stem = NiftiStem(names.image);
    names.sidecar = stem + ".json";
    if (i < run.tables.size() && run.tables[i]) {
      names.bval = stem + ".bval";
      names.bvec = stem + ".bvec";
    }
    out.push_back(std::move(names));
  }
  return out;
}

OutputPlan NiftiOutputPlan(std::shared_ptr<const NiftiRunPlan> run, const std::string& imageName) {
  OutputPlan out;
  const std::vector<NiftiFileNames> names = NiftiOutputFiles(*run, imageName);
  const bool gz = IsNiftiGzName(imageName);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < run->plan.files.size(); ++i) {
    const NiftiFilePlan& file = run->plan.files[i];
    PlannedFile planned;
    planned.name = names[i].image;
    const std::string sidecar = i < run->sidecars.size() ? run->sidecars[i] : std::string();
    planned.companions.push_back({names[i].sidecar, sidecar, OutputKind::Table, {}});
    if (!names[i].bval.empty()) {
      planned.companions.push_back({names[i].bval, run->tables[i]->bval, OutputKind::Table, {}});
      planned.companions.push_back({names[i].bvec, run->tables[i]->bvec, OutputKind::Table, {}});
    }
    planned.shape = SourceShape::Stream;
    planned.write = [run, i](ByteSource& source, ByteSink& sink, const StreamProgress& progress) {
      ExecuteNiftiFile(run->plan.files[i], source, sink, progress);
    };
    planned.compressed = gz;
    planned.valuesConverted = std::any_of(file.pieces.begin(), file.pieces.end(),
                                          [](const PlanPiece& p) { return p.toFloat; });
    planned.sourceBytes = SourceBytes(file);
    planned.fileBytes = file.FileBytes();
    planned.sliceBytes = std::max<std::uint64_t>(SliceSourceBytes(file), 1);
    planned.slices = planned.sourceBytes / planned.sliceBytes;
    total += planned.NeededBytes();
    out.files.push_back(std::move(planned));
  }
  // The uncompressed size bounds a compressed file too.
  out.neededBytes = total;
  out.noSpaceDetail = "Files = " + IntToStr(static_cast<std::int64_t>(out.files.size())) +
                      " Mb in all = " + FormatGeneral(static_cast<double>(total) / 1048576.0);
  if (!run->geometryKnown)
    out.notices.push_back(
        "Travic: No visu_pars beside reco, so the orientation is unknown: the NIfTI-1 "
        "file has voxel sizes only (qform and sform code 0).");
  if (!run->tablesReason.empty())
    out.notices.push_back(
        "Travic: No .bval and .bvec beside the NIfTI-1 files: " + run->tablesReason + ".");
  return out;
}

}  // namespace palomir
