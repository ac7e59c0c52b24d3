// NIfTI-1 as gzip-compressed .nii.gz files.

#include "conversion/nifti1_handler.h"

namespace palomir {

const FormatHandler& Nifti1GzFormat() {
  static const Nifti1Handler format(true, "NIfTI-1 compressed (*.nii.gz)|*.nii.gz");
  return format;
}

}  // namespace palomir
