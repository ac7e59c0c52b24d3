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

// The study and scan folder names of a reconstruction folder laid out the scanner's way
// (<study>/<scan>/pdata/<reco>/); elsewhere the folder itself stands for the scan.
SidecarContext ContextOf(const std::string& recoFolder, const ConvertOptions& options) {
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
  if (options.scaleX10) context.voxelSizeScaleFactor = 10;
  return context;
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

// What making a file tells the check of every file, beside the file itself.
struct MakeNotes {
  SidecarNotices* notices = nullptr;  // each parameter a sidecar leaves out
  FslTablesResult* tables = nullptr;  // why a file has no tables
  std::string* problem = nullptr;     // why the file cannot be planned
};

// Makes the run's file i: plan, sidecar and tables; empty when it cannot be planned.
using FileMaker = std::function<std::optional<NiftiRunFile>(std::size_t, const MakeNotes&)>;

// The sizes and progress positions of one more file of the run.
void AddSizes(NiftiRunPlan& run, const NiftiRunFile& file) {
  run.neededBytes += file.plan.FileBytes() + file.sidecar.size();
  if (file.tables) run.neededBytes += file.tables->bval.size() + file.tables->bvec.size();
  run.totalSlices +=
      SourceBytes(file.plan) / std::max<std::uint64_t>(SliceSourceBytes(file.plan), 1);
}

// Checks every file once, in order, keeping only what the run needs of them all: the first
// reason of a file without tables, its sizes, and each parameter a sidecar leaves out (a
// notice, never a stop). The problem of a file that cannot be planned stops it.
SeriesResult<NiftiRunPlan> CheckedRun(WindowServices& ws, std::size_t count, int packages,
                                      bool geometry, const FileMaker& make) {
  NiftiRunPlan run;
  run.fileCount = count;
  run.packageCount = packages;
  run.geometryKnown = geometry;
  SidecarNotices notices;
  for (std::size_t i = 0; i < count; ++i) {
    FslTablesResult tables;
    std::string problem;
    const std::optional<NiftiRunFile> file = make(i, {&notices, &tables, &problem});
    if (!file) return Stopped{problem};
    if (!tables.tables && !tables.reason.empty() && run.tablesReason.empty())
      run.tablesReason = tables.reason;
    AddSizes(run, *file);
  }
  for (const std::string& line : notices.lines()) ws.ShowMessage(line);
  run.fileAt = [make](std::size_t i) { return *make(i, {}); };
  return run;
}

// The plan of one file, or its message for the check.
template <typename Planned>
std::optional<NiftiFilePlan> PlanOf(Planned planned, const MakeNotes& notes) {
  if (!planned.file && notes.problem) *notes.problem = std::move(planned.message);
  return std::move(planned.file);
}

}  // namespace

void KeepFirstFiles(NiftiRunPlan& run, std::size_t count) {
  run.fileCount = std::min(run.fileCount, count);
  run.neededBytes = run.totalSlices = 0;
  for (std::size_t i = 0; i < run.fileCount; ++i) AddSizes(run, run.fileAt(i));
}

SeriesResult<NiftiRunPlan> PlanNiftiFromDescription(WindowServices& ws,
                                                    const std::string& visuParsPath,
                                                    const std::string& methodPath,
                                                    const std::string& seqPath,
                                                    const ConvertOptions& options) {
  SeriesLoad load = LoadSeries(visuParsPath, methodPath, seqPath);
  if (!load.series) return Stopped{load.message};
  if (std::string problem = UsePose(*load.series, options.position, options.subjectType);
      !problem.empty())
    return Stopped{problem};
  const auto series = std::make_shared<const SeriesDescription>(std::move(*load.series));
  if (options.animalAxes && !AnimalFrameApplies(*series, options))
    ws.ShowMessage(std::string("Travic: ") +
                   (series->subjectType == "Biped" ? "VisuSubjectType is Biped"
                                                   : "the subject type given is Biped") +
                   ", so the animal axes do not apply: the NIfTI-1 files keep the scanner's "
                   "frame.");
  const SidecarContext context = ContextOf(FolderPart(visuParsPath), options);
  const FileMaker make = [series, options, context](
                             std::size_t i, const MakeNotes& notes) -> std::optional<NiftiRunFile> {
    std::optional<NiftiFilePlan> plan =
        PlanOf(PlanNiftiFile(*series, options, static_cast<int>(i)), notes);
    if (!plan) return std::nullopt;
    NiftiRunFile file;
    file.plan = std::move(*plan);
    file.sidecar = NiftiSidecarJson(*series, file.plan, context, notes.notices);
    FslTablesResult t = FslDiffusionTables(*series, file.plan);
    file.tables = t.tables;
    if (notes.tables) *notes.tables = std::move(t);
    return file;
  };
  return CheckedRun(ws, static_cast<std::size_t>(NiftiFileCount(*series, options)),
                    static_cast<int>(series->packages.size()), true, make);
}

SeriesResult<NiftiRunPlan> PlanNiftiFromLayout(WindowServices& ws, const PlainLayout& layout,
                                               const std::string& recoFolder,
                                               const std::string& methodPath,
                                               const ConvertOptions& options) {
  const SidecarContext context = ContextOf(recoFolder, options);
  const FileMaker make = [layout, options, context](
                             std::size_t i, const MakeNotes& notes) -> std::optional<NiftiRunFile> {
    std::optional<NiftiFilePlan> plan =
        PlanOf(PlanNiftiWithoutGeometryFile(layout, options, static_cast<int>(i)), notes);
    if (!plan) return std::nullopt;
    NiftiRunFile file;
    file.plan = std::move(*plan);
    file.sidecar = NiftiSidecarJson(SeriesDescription{}, file.plan, context);
    return file;
  };
  SeriesResult<NiftiRunPlan> run = CheckedRun(
      ws, static_cast<std::size_t>(NiftiWithoutGeometryFileCount(layout, options)), 1, false, make);
  if (!run) return run;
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

namespace {

PlannedFile NiftiPlannedFile(const NiftiRunPlan& run, std::size_t i, const std::string& stem,
                             const Namer& names, bool compressed) {
  auto file = std::make_shared<const NiftiRunFile>(run.fileAt(i));
  FileSlot slot{file->plan.package, run.packageCount, file->plan.volume, FileRole::Image};
  const auto name = [&](FileRole role) {
    slot.role = role;
    return names(stem, slot);
  };
  PlannedFile planned;
  planned.name = name(FileRole::Image);
  planned.companions.push_back({name(FileRole::Sidecar), file->sidecar, OutputKind::Table, {}});
  if (file->tables) {
    planned.companions.push_back({name(FileRole::Bval), file->tables->bval, OutputKind::Table, {}});
    planned.companions.push_back({name(FileRole::Bvec), file->tables->bvec, OutputKind::Table, {}});
  }
  planned.shape = SourceShape::Stream;
  planned.compressed = compressed;
  const bool converted = std::any_of(file->plan.pieces.begin(), file->plan.pieces.end(),
                                     [](const PlanPiece& p) { return p.toFloat; });
  const bool aligned =
      !planned.compressed && !converted && file->plan.DataBytes() >= kNiftiAlignedDataBytes;
  if (aligned) {
    // A large file's stored voxels start where the kernel copies them fastest.
    auto moved = std::make_shared<NiftiRunFile>(*file);
    moved->plan.header.vox_offset = static_cast<float>(kNiftiAlignedVoxOffset);
    file = std::move(moved);
  }
  const NiftiFilePlan& plan = file->plan;
  planned.valuesConverted = converted;
  planned.pageAlignedRanges = aligned;
  planned.sourceBytes = SourceBytes(plan);
  planned.fileBytes = plan.FileBytes();
  planned.sliceBytes = std::max<std::uint64_t>(SliceSourceBytes(plan), 1);
  planned.slices = planned.sourceBytes / planned.sliceBytes;
  planned.write = [file](ByteSource& source, ByteSink& sink, const StreamProgress& progress) {
    ExecuteNiftiFile(file->plan, source, sink, progress);
  };
  return planned;
}

}  // namespace

OutputPlan NiftiOutputPlan(std::shared_ptr<const NiftiRunPlan> run, const std::string& stem,
                           const Namer& names, bool compressed) {
  OutputPlan out;
  out.fileCount = run->fileCount;
  out.totalSlices = run->totalSlices;
  out.fileAt = [run, stem, names, compressed](std::size_t i) {
    return NiftiPlannedFile(*run, i, stem, names, compressed);
  };
  // The uncompressed size bounds a compressed file too.
  out.neededBytes = run->neededBytes;
  out.noSpaceDetail =
      "Files = " + IntToStr(static_cast<std::int64_t>(out.fileCount)) +
      " Mb in all = " + FormatGeneral(static_cast<double>(run->neededBytes) / 1048576.0);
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
