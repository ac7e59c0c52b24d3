#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/output_plan.h"
#include "common/outputs.h"
#include "common/series_result.h"
#include "conversion/formats.h"

namespace palomir {

class WindowServices;

// The plan of every file a run writes under an output; stopped when the run ends (its message
// shown).
using OutputPlanner = std::function<SeriesResult<OutputPlan>(const OutputChoice& output)>;

// Every name the plan writes is free (the plan's own checked names, then each image before its
// companions); else false after the message that names the first one taken.
bool NamesFree(WindowServices& ws, const OutputPlan& plan);

// Settles the output: the given one, else the save chooser's answers in turn (each resolved by
// ChooseOutput). A plan with a taken name stops a given output ("An image file exists named
// ...") and asks again for a chosen one. The plan for the output settled is left in plan.
// Stopped when the run ends (message shown; an empty reason when the chooser was cancelled).
SeriesResult<OutputChoice> SettleOutput(WindowServices& ws,
                                        const std::optional<OutputChoice>& given,
                                        const OutputPlanner& planner,
                                        std::optional<OutputPlan>& plan);

// Writes every file of the plan, whatever its format: refuses a source shorter than the plan
// reads (SourceBytes < 0: not known, not checked) and too little free space for the whole plan,
// then writes each file and its companions to temporaries and puts them in place as one group,
// with progress and events once per source slice. The copy follows the files' source shape.
// A run that ends early (a failure, or StopRequested before a file) keeps the groups complete by
// then and says how far it got. False after a message (the plan's refusals are shown once every
// file is in place, and fail the run); file-layer failures throw.
bool ExecutePlan(WindowServices& ws, const OutputPlan& plan, const std::string& ImageName,
                 const std::string& seqPath, std::int64_t SourceBytes, OutputSet& outputs);

}  // namespace palomir
