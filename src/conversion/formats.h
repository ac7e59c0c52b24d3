#pragma once
#include <string>
#include <vector>

namespace palomir {

// One output format as the run and the front ends see it: its image-name rule and how a save
// chooser offers it. The run's check, plan and write steps for each format are in travic.cpp
// (Analyze) and nifti_run.h (NIfTI-1).
class FormatHandler {
 public:
  virtual ~FormatHandler() = default;
  // What an image name of the format ends with: ".img", ".nii" or ".nii.gz".
  virtual std::string Extension() const = 0;
  // The name without its extension: the start of every name the run derives from it.
  virtual std::string Stem(const std::string& name) const = 0;
  // The save chooser's filter ("Description|pattern").
  virtual std::string ChooserFilter() const = 0;

  // The image name a given or chosen name stands for.
  std::string ImageName(const std::string& name) const { return Stem(name) + Extension(); }
};

// The one place the format is chosen: ".nii" and ".nii.gz" names are NIfTI-1, every other name
// Analyze.
const FormatHandler& FormatOfName(const std::string& name);
// Every format in the order a save chooser lists them (Analyze first: the default).
std::vector<const FormatHandler*> OutputFormats();

}  // namespace palomir
