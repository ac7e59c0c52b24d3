// NIfTI-1 as single .nii files.

#include "conversion/nifti1_handler.h"
#include "nifti/nifti_names.h"

namespace palomir {

namespace {

class Nifti1 final : public Nifti1Handler {
 public:
  bool Claims(const std::string& fileName) const override {
    return IsNiftiName(fileName) && !IsNiftiGzName(fileName);
  }
  std::string Extension() const override { return kNiftiExt; }
  std::string ChooserFilter() const override { return "NIfTI-1 (*.nii)|*.nii"; }

 protected:
  bool Compressed() const override { return false; }
};

}  // namespace

const FormatHandler& Nifti1Format() {
  static const Nifti1 format;
  return format;
}

}  // namespace palomir
