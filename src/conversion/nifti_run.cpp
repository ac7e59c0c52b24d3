#include "conversion/nifti_run.h"

#include <algorithm>
#include <limits>

#include "common/gzip_writer.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/window_services.h"
#include "nifti/nifti_names.h"
#include "nifti/plan_executor.h"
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
  return NiftiRunPlan{std::move(*result.plan), geometry};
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
  RequireRegularFile(seqPath);  // the size of a FIFO or device means nothing
  const SeriesLoad load = LoadSeries(visuParsPath, methodPath, seqPath);
  if (!load.series) {
    ws.ShowMessage("Travic Error: " + load.message);
    return std::nullopt;
  }
  return Planned(ws, PlanNifti(*load.series, PlanOptions(options)), true);
}

std::optional<NiftiRunPlan> PlanNiftiFromLayout(WindowServices& ws, const PlainLayout& layout,
                                                const ConvertOptions& options) {
  return Planned(ws, PlanNiftiWithoutGeometry(layout, PlanOptions(options)), false);
}

std::vector<std::string> NiftiOutputNames(const NiftiPlan& plan, const std::string& imageName) {
  std::vector<std::string> names;
  for (const NiftiFilePlan& file : plan.files)
    names.push_back(NiftiFileName(imageName, file.package, plan.packageCount, file.volume));
  return names;
}

bool WriteNiftiFiles(WindowServices& ws, const NiftiRunPlan& run, const std::string& imageName,
                     const std::string& seqPath, OutputSet& outputs) {
  const NiftiPlan& plan = run.plan;
  const std::vector<std::string> names = NiftiOutputNames(plan, imageName);

  // Free space: the uncompressed size bounds a compressed file too.
  std::uint64_t total = 0, slices = 0;
  for (const NiftiFilePlan& file : plan.files) {
    total += file.FileBytes();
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
      SafeOutFile out(names[i]);
      SafeOutSink sink(out);
      if (gz) {
        GzipWriter writer(sink);
        ExecuteNiftiFile(file, source, writer, progress);
        writer.Finish();
      } else {
        ExecuteNiftiFile(file, source, sink, progress);
      }
      outputs.CommitGroup({{&out, OutputKind::Image}});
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
