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
#include "nifti/nifti_names.h"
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
  series.recoPath = finder.Find(ws, "reco", true);
  if (series.recoPath.empty()) return false;
  series.seqPath = finder.Find(ws, "2dseq", true);
  if (series.seqPath.empty()) return false;
  series.acqpPath = finder.Find(ws, "acqp", true);
  if (series.acqpPath.empty()) return false;
  // The description of the reconstruction, beside reco (ParaVision 5.1 on).
  series.visuPath = FolderPart(series.recoPath) + "visu_pars";
  series.described = FileExists(series.visuPath);
  series.methodPath = finder.Find(ws, "method", false);
  return true;
}

// The reading of reco, acqp and method, the intensity scale of visu_pars, and the sizes settled
// against 2dseq; false after the message of a stop.
bool ReadStoredLayout(StudyFileFinder& finder, RunSeries& series) {
  WindowServices& ws = series.ws;
  series.layout =
      ReadBrukerLayout(ws, series.paramFile, series.recoPath, series.acqpPath, series.methodPath);
  if (!series.layout) return false;
  series.scale = series.described ? ReadDataScaleFile(ws, series.visuPath) : DataScale{};
  if (!SettleGeometry(ws, *series.layout)) return false;
  // The size of a FIFO or device means nothing. The search's own look-up of 2dseq gives it.
  series.sourceBytes = finder.RegularFileSize("2dseq");
  return SettleVolumes(ws, *series.layout, series.sourceBytes);
}

// Locate, read, plan and settle the name, execute.
bool TravicSteps(WindowServices& ws, const std::string& InputName, const std::string& OutputName,
                 const ConvertOptions& options, std::vector<WrittenFile>* written) {
  StudyFileFinder finder(FolderPart(InputName));
  RunSeries series(ws, options);
  if (!LocateStudyFiles(ws, finder, series)) return false;
  CommonEnding ending(ws, series.paramFile);
  // A NIfTI-1 run of a described series needs only the description, not the Analyze reading.
  const bool descriptionOnly = !OutputName.empty() && IsNiftiName(OutputName) && series.described;
  if (!descriptionOnly && !ReadStoredLayout(finder, series)) return false;

  // The format follows the name, which the chooser may only now give.
  OutputSet outputs(written);
  std::optional<OutputPlan> plan;
  const std::string ImageName = SettleImageName(
      ws, OutputName,
      [&](const std::string& name) { return FormatOfName(name).Plan(series, name); }, plan);
  if (ImageName.empty()) return false;
  return ExecutePlan(ws, *plan, ImageName, series.seqPath, series.sourceBytes, outputs);
}

}  // namespace

std::string ChosenImageName(const std::string& chosen) {
  return FormatOfName(chosen).ImageName(chosen);
}

bool Travic(WindowServices& ws, const std::string& InputName, const std::string& OutputName,
            bool Split4Dto3D, bool ScaleFOVx10, std::vector<WrittenFile>* written) {
  ConvertOptions options;
  options.split = Split4Dto3D;
  options.scaleX10 = ScaleFOVx10;
  return Travic(ws, InputName, OutputName, options, written);
}

bool Travic(WindowServices& ws, const std::string& InputName, const std::string& OutputName,
            const ConvertOptions& options, std::vector<WrittenFile>* written) {
  // Bad input ends this run with a message; a batch goes on with the next (common/errors.h).
  // A FileError, or any other RunError, reaches the caller.
  // The files of a split share one set of compressing threads.
  const GzipThreadScope compressing;
  try {
    return TravicSteps(ws, InputName, OutputName, options, written);
  } catch (const ParamLineTooLong& e) {
    ws.ShowMessage(std::string("Travic Error: ") + e.what() + "; this is not a parameter file.");
  } catch (const InputError& e) {
    ws.ShowMessage(std::string("Travic Error: ") + e.what());
  } catch (const std::bad_alloc&) {
    ws.ShowMessage("Travic Error: Not enough memory to convert the series of " + InputName + ".");
  }
  return false;
}

}  // namespace palomir
