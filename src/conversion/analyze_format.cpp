// Analyze 7.5: a header and an image per volume group, the diffusion tables of method beside
// the last image.

#include <cctype>

#include "analyze/convert.h"
#include "analyze/diffusion_tables.h"
#include "bruker/image_source.h"
#include "common/paths.h"
#include "common/window_services.h"
#include "conversion/formats.h"
#include "nifti/nifti_names.h"

namespace palomir {

namespace {

// The file name's extension, lower case; empty when it has none.
std::string ExtensionOf(const std::string& fileName) {
  const std::size_t dot = fileName.rfind('.');
  std::string ext = dot == std::string::npos ? "" : fileName.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

class Analyze final : public FormatHandler {
 public:
  bool Claims(const std::string& fileName) const override {
    const std::string ext = ExtensionOf(fileName);
    return ext == kAnalyzeImageExt || ext == kAnalyzeHeaderExt;
  }
  std::string Extension() const override { return kAnalyzeImageExt; }
  std::string Stem(const std::string& name, NameSource source) const override {
    if (source == NameSource::CommandLine && !IsNiftiName(name)) {
      // Only an extension of the format's own (or a bare dot) is replaced. A name that ends in
      // a NIfTI-1 extension with nothing before it is not NIfTI-1, and loses it as a chooser's
      // name does.
      const std::string file = FileNamePart(name);
      const std::string ext = ExtensionOf(file);
      if (file.find('.') != std::string::npos && ext != "." && !Claims(file)) return name;
    }
    return StripPathExt(name);
  }
  std::string ChooserFilter() const override { return "Analyze (*.hdr)|*.hdr"; }
  bool HasOrientation() const override { return false; }
  bool NeedsStoredLayout(bool) const override { return true; }
  Namer Names() const override { return AnalyzeFileName; }
  // The pairs, and the diffusion tables of method beside the last image, in its group.
  SeriesResult<OutputPlan> Plan(RunSeries& series, const OutputChoice& output) const override {
    if (!series.layout) {  // no reco to read it from
      const std::string message = StoredLayoutMissingMessage(FolderPart(series.seqPath));
      series.ws.ShowMessage(message);
      return Stopped{message};
    }
    if (const std::string problem =
            AnalyzeVoxelSizeProblem(*series.layout, series.options.scaleX10);
        !problem.empty()) {
      const std::string message = "Travic Error: " + problem;
      series.ws.ShowMessage(message);
      return Stopped{message};
    }
    if (!series.analyzeTables)
      series.analyzeTables =
          ReadMethodDiffusionTables(series.ws, series.methodPath, series.paramFile);
    OutputPlan plan = PlanAnalyzeFiles(*series.layout, series.scale, series.options.split,
                                       series.options.scaleX10, output.stem, output.namer);
    AddAnalyzeTables(plan, *series.analyzeTables);
    return plan;
  }
};

}  // namespace

const FormatHandler& AnalyzeFormat() {
  static const Analyze format;
  return format;
}

}  // namespace palomir
