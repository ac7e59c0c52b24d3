#pragma once
#include <functional>
#include <string>
#include <vector>

#include "conversion/convert_options.h"

namespace palomir {

// Read afresh for every scan folder, so a change made during a batch applies to the next ones.
struct BatchChoices {
  std::function<std::string()> SaveName;  // the save chooser's file name
  std::function<bool()> Split4Dto3D;
  std::function<bool()> ScaleFOVx10;
  ConvertOptions Options() const { return {Split4Dto3D(), ScaleFOVx10()}; }
};

using ConvertFunction = std::function<bool(
    const std::string& InputName, const std::string& OutputName, const ConvertOptions& options)>;
using RunFunction = std::function<bool(const std::string& InputName, const std::string& OutputName,
                                       bool Split4Dto3D, bool ScaleFOVx10)>;

// The scan folders of the subject folder (the folder part of subjectPath), in natural order.
std::vector<std::string> ListScanFolders(const std::string& subjectPath);

// The output name handed to the run for scan folder name: the save name's stem + name + "x",
// with the extension of the save name's format (".img", ".nii" or ".nii.gz").
std::string BatchOutputName(const std::string& saveName, const std::string& scanFolder);

// Runs every scan folder in turn. Returns true when every run completed; a RunError that a run
// throws (a run ends its own series on bad input, see common/errors.h) ends the batch and
// reaches the caller.
bool RunBatch(const std::string& subjectPath, const BatchChoices& choices,
              const ConvertFunction& run);
bool RunBatch(const std::string& subjectPath, const BatchChoices& choices, const RunFunction& run);

}  // namespace palomir
