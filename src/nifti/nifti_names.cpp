/*
 * Recognizes NIfTI names, strips their extension and builds the output names of a series. The
 * tests and NiftiStem share EndsWith, so a name counts as NIfTI exactly when a stem can be cut
 * from it.
 */
#include "nifti/nifti_names.h"

#include <cctype>
#include <string_view>

#include "common/numbers.h"

namespace palomir {

namespace {

// Whatever the case: "out.NII" is as much a NIfTI-1 name as "out.nii".
bool EndsWith(const std::string& name, std::string_view ext) {
  // A bare extension is not a name: ".nii" alone has no stem.
  if (name.size() <= ext.size()) return false;
  const std::size_t at = name.size() - ext.size();
  // Only the name is lowered, so ext must be given in lower case.
  for (std::size_t i = 0; i < ext.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[at + i])) != ext[i]) return false;
  return true;
}

}  // namespace

bool IsNiftiGzName(const std::string& name) {
  return EndsWith(name, kNiftiGzExt);
}

bool IsNiftiName(const std::string& name) {
  return EndsWith(name, kNiftiExt) || IsNiftiGzName(name);
}

std::string NiftiStem(const std::string& name) {
  // One extension is removed: "rat.nii.nii" gives "rat.nii", and a bare ".nii.gz" comes back
  // unchanged.
  if (IsNiftiGzName(name))
    return name.substr(0, name.size() - std::string_view(kNiftiGzExt).size());
  if (EndsWith(name, kNiftiExt))
    return name.substr(0, name.size() - std::string_view(kNiftiExt).size());
  return name;
}

std::string NiftiFileName(const std::string& stem, const FileSlot& slot,
                          const std::string& extension) {
  std::string name = stem;
  const bool packages = slot.packageCount > 1;
  if (packages) name += "_p" + IntToStr(slot.package + 1);
  // A negative volume means the run is not split and adds no number; volume 0 is written as 1.
  if (slot.volume >= 0) name += (packages ? "_" : "") + IntToStr(slot.volume + 1);
  switch (slot.role) {
    case FileRole::Image:
    case FileRole::Header:
      return name + extension;
    case FileRole::Sidecar:
      return name + ".json";
    case FileRole::Bval:
      return name + ".bval";
    case FileRole::Bvec:
      return name + ".bvec";
  }
  return name + extension;
}

}  // namespace palomir
