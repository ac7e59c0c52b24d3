// NIfTI-1 as gzip-compressed .nii.gz files.

#include "conversion/nifti1_handler.h"
#include "nifti/nifti_names.h"

namespace palomir {

namespace {

class Nifti1Gz final : public Nifti1Handler {
 public:
  bool Claims(const std::string& fileName) const override { return IsNiftiGzName(fileName); }
  std::string Extension() const override { return kNiftiGzExt; }
  std::string ChooserFilter() const override { return "NIfTI-1 compressed (*.nii.gz)|*.nii.gz"; }

 protected:
  bool Compressed() const override { return true; }
};

}  // namespace

const FormatHandler& Nifti1GzFormat() {
  static const Nifti1Gz format;
  return format;
}

}  // namespace palomir
