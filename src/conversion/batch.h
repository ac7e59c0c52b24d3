#pragma once
#include <functional>
#include <string>
#include <vector>

namespace palomir {

// Read afresh for every scan folder, so a change made during a batch applies to the next ones.
struct BatchChoices {
  std::function<std::string()> SaveName;  // the save chooser's file name
  std::function<bool()> Split4Dto3D;
  std::function<bool()> ScaleFOVx10;
};

using RunFunction = std::function<bool(const std::string& InputName, const std::string& OutputName,
                                       bool Split4Dto3D, bool ScaleFOVx10)>;

// The scan folders of the subject folder (the folder part of subjectPath), in natural order.
std::vector<std::string> ListScanFolders(const std::string& subjectPath);

// The output name handed to the run for scan folder name.
std::string BatchOutputName(const std::string& saveName, const std::string& scanFolder);

// Runs every scan folder in turn. Returns true when every run completed; a RunError ends the
// batch and reaches the caller.
bool RunBatch(const std::string& subjectPath, const BatchChoices& choices, const RunFunction& run);

}  // namespace palomir
