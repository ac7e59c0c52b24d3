#include "conversion/travic.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bruker/bruker_params.h"
#include "bruker/layout.h"
#include "common/fileio.h"
#include "common/gzip_writer.h"
#include "common/outputs.h"
#include "common/paths.h"
#include "common/window_services.h"
#include "conversion/executor.h"
#include "conversion/formats.h"
#include "series/data_scale.h"

namespace palomir {

namespace {

// However the run ends after its files were found: close the parameter file, clear the status.
class CommonEnding {
 public:
  CommonEnding(WindowServices& ws, ParamFile& file) : ws_(ws), file_(file) {}
  ~CommonEnding() {
    file_.Close();
    ws_.SetStatusText("");
  }
  CommonEnding(const CommonEnding&) = delete;
  CommonEnding& operator=(const CommonEnding&) = delete;

 private:
  WindowServices& ws_;
  ParamFile& file_;
};

// The study files of the series; false after the message naming a missing one. One finder for
// the run: the folders on the way up are tested once for all the files.
bool LocateStudyFiles(WindowServices& ws, StudyFileFinder& finder, RunSeries& series) {
  const FoundReconstruction found = FindReconstruction(ws, finder);
  if (found.source == ImageSource::None) {
    finder.Find(ws, "reco", true);  // the miss, as it is reported
    return false;
  }
  series.recoPath = found.recoPath;
  series.seqPath = finder.Find(ws, "2dseq", true);
  if (series.seqPath.empty()) return false;
  // Only the reading of reco needs acqp.
  series.acqpPath = finder.Find(ws, "acqp", found.source == ImageSource::StoredLayout);
  if (series.acqpPath.empty() && found.source == ImageSource::StoredLayout) return false;
  // The description of the reconstruction, beside reco (ParaVision 5.1 on) or 2dseq.
  series.visuPath = found.folder + "visu_pars";
  series.described = FileExists(series.visuPath);
  series.methodPath = finder.Find(ws, "method", false);
  return true;
}

// The reading of reco, acqp and method, the intensity scale of visu_pars, and the sizes settled
// against 2dseq; false after the message of a stop.
bool ReadStoredLayout(StudyFileFinder& finder, RunSeries& series) {
  WindowServices& ws = series.ws;
  series.layout = ReadBrukerLayout(ws, series.paramFile, series.recoPath, series.acqpPath,
                                   series.methodPath, series.options.epiBigEndian);
  if (!series.layout) return false;
  series.scale = series.described ? ReadDataScaleFile(ws, series.visuPath) : DataScale{};
  if (!SettleGeometry(ws, *series.layout)) return false;
  // The size of a FIFO or device means nothing. The search's own look-up of 2dseq gives it.
  series.sourceBytes = finder.RegularFileSize("2dseq");
  return SettleVolumes(ws, *series.layout, series.sourceBytes);
}

// The window's services, passed on, keeping the last message shown: the reason of a run that
// stops is the message that ended it.
class ReasonKept final : public PassedOnServices {
 public:
  using PassedOnServices::PassedOnServices;
  void ShowMessage(const std::string& text) override {
    last_ = text;
    PassedOnServices::ShowMessage(text);
  }
  Stopped Stop() const { return {last_}; }

 private:
  std::string last_;
};

// Locate, read, plan and settle the output, execute.
RunResult TravicSteps(ReasonKept& ws, const std::string& InputName,
                      const std::optional<OutputChoice>& output, const ConvertOptions& options,
                      std::vector<WrittenFile>* written) {
  StudyFileFinder finder(FolderPart(InputName));
  RunSeries series(ws, options);
  if (!LocateStudyFiles(ws, finder, series)) return ws.Stop();
  CommonEnding ending(ws, series.paramFile);
  // A format may need only the description; one the chooser gives later gets the reading.
  // Without reco there is no such reading: a format that needs it refuses in its plan.
  const bool layoutNeeded =
      !series.recoPath.empty() && (!output || output->format->NeedsStoredLayout(series.described));
  if (layoutNeeded && !ReadStoredLayout(finder, series)) return ws.Stop();

  OutputSet outputs(written);
  std::optional<OutputPlan> plan;
  const SeriesResult<OutputChoice> settled = SettleOutput(
      ws, output, [&](const OutputChoice& o) { return o.format->Plan(series, o); }, plan);
  if (!settled) return settled.stop();
  if (!ExecutePlan(ws, *plan, settled->ImageName(), series.seqPath, series.sourceBytes, outputs))
    return ws.Stop();
  return Completed{};
}

}  // namespace

RunResult Travic(WindowServices& window, const std::string& InputName,
                 const std::optional<OutputChoice>& output, const ConvertOptions& options,
                 std::vector<WrittenFile>* written) {
  ReasonKept ws(window);
  // Bad input ends this run with a message; a batch goes on with the next (common/errors.h).
  // A FileError, or any other RunError, reaches the caller.
  // The files of a split share one set of compressing threads.
  const GzipThreadScope compressing;
  try {
    return TravicSteps(ws, InputName, output, options, written);
  } catch (const ParamLineTooLong& e) {
    ws.ShowMessage(std::string("Travic Error: ") + e.what() + "; this is not a parameter file.");
  } catch (const InputError& e) {
    ws.ShowMessage(std::string("Travic Error: ") + e.what());
  } catch (const std::bad_alloc&) {
    ws.ShowMessage("Travic Error: Not enough memory to convert the series of " + InputName + ".");
  }
  return ws.Stop();
}

}  // namespace palomir
