#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/convert_options.h"
#include "common/outputs.h"
#include "common/series_result.h"
#include "conversion/formats.h"

namespace palomir {

class WindowServices;

// One conversion run from a series folder to output, in its format (an Analyze pair or numbered
// pairs, or NIfTI-1 files: one per slice package, and per volume with split; see the formats'
// namers); without an output the save chooser asks for one. Every problem it detects is shown
// through ws. Completed when the copy completed (warnings allowed); else stopped with the
// message that ended it as its reason: the run stopped, the user cancelled (no reason), or a
// diffusion table was refused. Running out of memory and bad input (an InputError: a parameter
// line too long for any real file, a parameter file that does not read) are such stops.
// File-layer failures (a study file that is not a regular file included) and a number list that
// does not convert throw FileError or RunError (see common/errors.h); the status line is cleared
// on that path too. Every file the run put in place (and kept) is added to written, on every
// path: a run that does not complete leaves only the whole pairs of a split run behind.
RunResult Travic(WindowServices& ws, const std::string& InputName,
                 const std::optional<OutputChoice>& output, const ConvertOptions& options,
                 std::vector<WrittenFile>* written = nullptr);

}  // namespace palomir
