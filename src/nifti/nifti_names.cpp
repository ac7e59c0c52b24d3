#include "nifti/nifti_names.h"

#include <string_view>

#include "common/numbers.h"

namespace palomir {

namespace {

bool EndsWith(const std::string& name, std::string_view ext) {
  // A bare extension is not a name: ".nii" alone has no stem.
  return name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
}

}  // namespace

bool IsNiftiGzName(const std::string& name) {
  return EndsWith(name, kNiftiGzExt);
}

bool IsNiftiName(const std::string& name) {
  return EndsWith(name, kNiftiExt) || IsNiftiGzName(name);
}

std::string NiftiStem(const std::string& name) {
  if (IsNiftiGzName(name))
    return name.substr(0, name.size() - std::string_view(kNiftiGzExt).size());
  if (EndsWith(name, kNiftiExt))
    return name.substr(0, name.size() - std::string_view(kNiftiExt).size());
  return name;
}

std::string NiftiFileName(const std::string& imageName, int package, int packageCount, int volume) {
  std::string name = NiftiStem(imageName);
  const bool packages = packageCount > 1;
  if (packages) name += "_p" + IntToStr(package + 1);
  if (volume >= 0) name += (packages ? "_" : "") + IntToStr(volume + 1);
  return name + (IsNiftiGzName(imageName) ? kNiftiGzExt : kNiftiExt);
}

}  // namespace palomir
