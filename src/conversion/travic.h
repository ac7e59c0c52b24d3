#pragma once
#include <string>
#include <vector>

#include "common/outputs.h"

namespace palomir {

class WindowServices;

// The image name that a save-chooser choice stands for: its extension replaced by ".img".
std::string ChosenImageName(const std::string& chosen);

// One conversion run from a series folder to an Analyze pair (or numbered pairs). Every problem
// it detects is shown through ws. Returns true when the copy completed (warnings allowed),
// false when the run stopped or the user cancelled, or a diffusion table was refused; running out
// of memory and a parameter line too long for any real file are such stops. File-layer failures
// (a study file that is not a regular file included) and a number list that does not convert
// throw RunError; the status line is cleared on that path too. Every file the run put in place
// (and kept) is added to written, on every path: a run that does not complete leaves only the
// whole pairs of a split run behind.
bool Travic(WindowServices& ws, const std::string& InputName, const std::string& OutputName,
            bool Split4Dto3D, bool ScaleFOVx10, std::vector<WrittenFile>* written = nullptr);

}  // namespace palomir
