#include "conversion/formats.h"

#include "analyze/convert.h"
#include "common/paths.h"
#include "nifti/nifti_names.h"

namespace palomir {

namespace {

class AnalyzeFormat final : public FormatHandler {
 public:
  std::string Extension() const override { return kAnalyzeImageExt; }
  std::string Stem(const std::string& name) const override { return StripPathExt(name); }
  std::string ChooserFilter() const override { return "Analyze (*.hdr)|*.hdr"; }
};

class NiftiFormat final : public FormatHandler {
 public:
  explicit NiftiFormat(bool gz) : gz_(gz) {}
  std::string Extension() const override { return gz_ ? kNiftiGzExt : kNiftiExt; }
  std::string Stem(const std::string& name) const override { return NiftiStem(name); }
  std::string ChooserFilter() const override {
    return gz_ ? "NIfTI-1 compressed (*.nii.gz)|*.nii.gz" : "NIfTI-1 (*.nii)|*.nii";
  }

 private:
  bool gz_;
};

const AnalyzeFormat kAnalyze;
const NiftiFormat kNifti(false);
const NiftiFormat kNiftiGz(true);

}  // namespace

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
