#include "conversion/nifti_run.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/gzip_writer.h"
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

// Stored voxels repeat little beyond runs, which are found in half the time of a full search;
// floats converted from integers keep the full search (see GzipMatching).
GzipOptions GzipOptionsFor(const NiftiFilePlan& file) {
  const bool converted = std::any_of(file.pieces.begin(), file.pieces.end(),
                                     [](const PlanPiece& p) { return p.toFloat; });
  return {.matching = converted ? GzipMatching::Strings : GzipMatching::Runs};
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
  std::optional<NiftiRunPlan> run =
      Planned(ws, PlanNifti(*load.series, PlanOptions(options)), true);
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

std::vector<std::string> NiftiOutputNames(const NiftiPlan& plan, const std::string& imageName) {
  std::vector<std::string> names;
  for (const NiftiFilePlan& file : plan.files)
    names.push_back(NiftiFileName(imageName, file.package, plan.packageCount, file.volume));
  return names;
}

std::vector<NiftiFileNames> NiftiOutputFiles(const NiftiRunPlan& run,
                                             const std::string& imageName) {
  std::vector<NiftiFileNames> out;
  const std::vector<std::string> images = NiftiOutputNames(run.plan, imageName);
  for (std::size_t i = 0; i < images.size(); ++i) {
    NiftiFileNames names;
    names.image = images[i];
    const std::string stem = NiftiStem(images[i]);
    names.sidecar = stem + ".json";
    if (i < run.tables.size() && run.tables[i]) {
      names.bval = stem + ".bval";
      names.bvec = stem + ".bvec";
    }
    out.push_back(std::move(names));
  }
  return out;
}

void PlanNiftiNames(OutputSet& outputs, const NiftiRunPlan& run, const std::string& imageName) {
  outputs.ClearPlan();
  for (const NiftiFileNames& names : NiftiOutputFiles(run, imageName))
    for (const std::string* name : {&names.image, &names.sidecar, &names.bval, &names.bvec})
      if (!name->empty()) outputs.Plan(*name);
}

bool WriteNiftiFiles(WindowServices& ws, const NiftiRunPlan& run, const std::string& imageName,
                     const std::string& seqPath, OutputSet& outputs) {
  const NiftiPlan& plan = run.plan;
  const std::vector<std::string> names = NiftiOutputNames(plan, imageName);
  const std::vector<NiftiFileNames> files = NiftiOutputFiles(run, imageName);
  const auto sidecarOf = [&](std::size_t i) {
    return i < run.sidecars.size() ? run.sidecars[i] : std::string();
  };

  // Free space: the uncompressed size bounds a compressed file too.
  std::uint64_t total = 0, slices = 0;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const NiftiFilePlan& file = plan.files[i];
    total += file.FileBytes() + sidecarOf(i).size();
    if (i < run.tables.size() && run.tables[i])
      total += run.tables[i]->bval.size() + run.tables[i]->bvec.size();
    slices += SourceBytes(file) / std::max<std::uint64_t>(SliceSourceBytes(file), 1);
  }
  const std::int64_t free = FreeBytesOnDisk(imageName);
  if (free < 0 || static_cast<std::uint64_t>(free) < total) {
    ws.ShowMessage("There is not enough free space on the destination disk to save the image: " +
                   imageName + "Files = " + IntToStr(static_cast<std::int64_t>(names.size())) +
                   " Mb in all = " + FormatGeneral(static_cast<double>(total) / 1048576.0));
    return false;
  }

  ws.SetStatusText("Processing: " + seqPath);
  ws.RepaintWindow();
  ws.SetProgressMax(static_cast<int>(std::min<std::uint64_t>(
      slices, static_cast<std::uint64_t>(std::numeric_limits<int>::max()))));
  if (!run.geometryKnown)
    ws.ShowMessage(
        "Travic: No visu_pars beside reco, so the orientation is unknown: the NIfTI-1 "
        "file has voxel sizes only (qform and sform code 0).");
  if (!run.tablesReason.empty())
    ws.ShowMessage("Travic: No .bval and .bvec beside the NIfTI-1 files: " + run.tablesReason +
                   ".");

  FileSource source(seqPath);
  std::size_t completed = 0;
  const auto reportHowFar = [&] {
    if (completed == 0 || completed == names.size()) return;
    ws.ShowMessage("Travic: The run ended after " + IntToStr(static_cast<std::int64_t>(completed)) +
                   " of " + IntToStr(static_cast<std::int64_t>(names.size())) +
                   " files; the complete files end with " + names[completed - 1] + ".");
  };
  const bool gz = IsNiftiGzName(imageName);
  std::uint64_t slicesBefore = 0;
  try {
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
      const NiftiFilePlan& file = plan.files[i];
      const std::uint64_t sliceBytes = std::max<std::uint64_t>(SliceSourceBytes(file), 1);
      std::uint64_t shown = 0;  // slices of this file shown so far
      // Progress and events move once per slice, as the Analyze copy moves them.
      const PlanProgress progress = [&](std::uint64_t done) {
        for (const std::uint64_t reached = done / sliceBytes; shown < reached;) {
          ++shown;
          ws.SetProgressPosition(static_cast<int>(std::min<std::uint64_t>(
              slicesBefore + shown, static_cast<std::uint64_t>(std::numeric_limits<int>::max()))));
          ws.ProcessPendingEvents();
        }
      };
      // The companions first: small, and written before the long copy that may be interrupted.
      std::vector<SafeOutFile> companions;
      companions.reserve(3);
      const auto companion = [&](const std::string& name, const std::string& text) {
        companions.emplace_back(name);
        companions.back().Write(text);
      };
      companion(files[i].sidecar, sidecarOf(i));
      if (!files[i].bval.empty()) {
        companion(files[i].bval, run.tables[i]->bval);
        companion(files[i].bvec, run.tables[i]->bvec);
      }
      SafeOutFile out(names[i]);
      if (gz) {
        SafeOutSink sink(out);
        GzipWriter writer(sink, GzipOptionsFor(file));
        ExecuteNiftiFile(file, source, writer, progress);
        writer.Finish();
      } else {
        StagedOutSink sink(out);
        ExecuteNiftiFile(file, source, sink, progress);
        sink.Finish();
      }
      std::vector<OutputSet::Member> group{{&out, OutputKind::Image}};
      for (SafeOutFile& c : companions) group.push_back({&c, OutputKind::Table});
      outputs.CommitGroup(group);
      slicesBefore += SourceBytes(file) / sliceBytes;
      ++completed;
    }
  } catch (const NameTakenError& e) {  // taken since it was checked: another run got there first
    ws.ShowMessage("An image file exists named " + e.path());
    reportHowFar();
    return false;
  } catch (...) {
    reportHowFar();
    throw;
  }
  ws.SetProgressPosition(0);
  return true;
}

}  // namespace palomir
