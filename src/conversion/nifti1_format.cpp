// NIfTI-1 as single .nii files.

#include "conversion/nifti1_handler.h"

namespace palomir {

const FormatHandler& Nifti1Format() {
  static const Nifti1Handler format(false, "NIfTI-1 (*.nii)|*.nii");
  return format;
}

}  // namespace palomir
