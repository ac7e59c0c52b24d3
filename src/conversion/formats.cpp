#include "conversion/formats.h"

#include "analyze/convert.h"
#include "common/paths.h"
#include "nifti/nifti_names.h"

namespace palomir {

namespace {

class AnalyzeFormat final : public FormatHandler {
 public:
  OutputFormat Format() const override { return OutputFormat::Analyze; }
  std::string Extension() const override { return kAnalyzeImageExt; }
  std::string Stem(const std::string& name) const override { return StripPathExt(name); }
  std::string ChooserFilter() const override { return "Analyze (*.hdr)|*.hdr"; }
  std::string ChooserExtension() const override { return "hdr"; }
};

class NiftiFormat final : public FormatHandler {
 public:
  explicit NiftiFormat(bool gz) : gz_(gz) {}
  OutputFormat Format() const override { return gz_ ? OutputFormat::NiftiGz : OutputFormat::Nifti; }
  std::string Extension() const override { return gz_ ? kNiftiGzExt : kNiftiExt; }
  std::string Stem(const std::string& name) const override { return NiftiStem(name); }
  std::string ChooserFilter() const override {
    return gz_ ? "NIfTI-1 compressed (*.nii.gz)|*.nii.gz" : "NIfTI-1 (*.nii)|*.nii";
  }
  std::string ChooserExtension() const override { return gz_ ? "nii.gz" : "nii"; }

 private:
  bool gz_;
};

const AnalyzeFormat kAnalyze;
const NiftiFormat kNifti(false);
const NiftiFormat kNiftiGz(true);

}  // namespace

const FormatHandler& HandlerOf(OutputFormat format) {
  switch (format) {
    case OutputFormat::Nifti:
      return kNifti;
    case OutputFormat::NiftiGz:
      return kNiftiGz;
    case OutputFormat::Analyze:
      break;
  }
  return kAnalyze;
}

const FormatHandler& FormatOfName(const std::string& name) {
  const std::string file = FileNamePart(name);
  if (IsNiftiGzName(file)) return kNiftiGz;
  if (IsNiftiName(file)) return kNifti;
  return kAnalyze;
}

std::vector<const FormatHandler*> OutputFormats() {
  return {&kAnalyze, &kNifti, &kNiftiGz};
}

}  // namespace palomir
