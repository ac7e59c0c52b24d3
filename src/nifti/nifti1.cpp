/*
 * Serializes a NIfTI-1 header through the field table and pads it with zeros from 348 to 352
 * bytes.
 */
#include "nifti/nifti1.h"

namespace palomir {

void SwapNifti1Header(Nifti1Header& hdr) {
  SwapFields(kNifti1Fields, &hdr);
}

std::string NiftiFileStart(const Nifti1Header& hostOrder, bool bigEndian) {
  std::string out = FieldsInByteOrder(kNifti1Fields, &hostOrder, sizeof hostOrder, bigEndian);
  out.resize(kNiftiVoxOffset, '\0');
  return out;
}

}  // namespace palomir
