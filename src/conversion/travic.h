#pragma once
#include <string>
#include <vector>

#include "common/outputs.h"
#include "conversion/convert_options.h"

namespace palomir {

class WindowServices;

// The image name that a save-chooser choice stands for: a ".nii" or ".nii.gz" name as it is,
// any other name with its extension replaced by ".img".
std::string ChosenImageName(const std::string& chosen);

// One conversion run from a series folder to an Analyze pair (or numbered pairs), or, for an
// image name ending in ".nii" or ".nii.gz", to NIfTI-1 files (one per slice package, and per
// volume with split; see nifti_names.h). Every problem
// it detects is shown through ws. Returns true when the copy completed (warnings allowed),
// false when the run stopped or the user cancelled, or a diffusion table was refused; running out
// of memory and bad input (an InputError: a parameter line too long for any real file, a
// parameter file that does not read) are such stops. File-layer failures (a study file that is
// not a regular file included) and a number list that does not convert throw FileError or
// RunError (see common/errors.h); the status line is cleared on that path too. Every file the run
// put in place (and kept) is added to written, on every path: a run that does not complete leaves
// only the whole pairs of a split run behind.
bool Travic(WindowServices& ws, const std::string& InputName, const std::string& OutputName,
            const ConvertOptions& options, std::vector<WrittenFile>* written = nullptr);
// The same with the options one by one.
bool Travic(WindowServices& ws, const std::string& InputName, const std::string& OutputName,
            bool Split4Dto3D, bool ScaleFOVx10, std::vector<WrittenFile>* written = nullptr);

}  // namespace palomir
