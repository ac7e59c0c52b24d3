#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/output_plan.h"
#include "common/outputs.h"

namespace palomir {

class WindowServices;

// The plan of every file a run writes under an image name; empty when the run ends (its
// message shown).
using NamePlanner = std::function<std::optional<OutputPlan>(const std::string& ImageName)>;

// Settles the image name: OutputName when it is given, else the save chooser's answers in turn.
// Every name the plan writes is checked first (the plan's own checked names, then each image
// before its companions); a taken one stops a given name ("An image file exists named ...") and
// asks again for a chosen one. The plan for the name settled is left in plan. Empty when the run
// ends (message shown, or chooser cancelled).
std::string SettleImageName(WindowServices& ws, const std::string& OutputName,
                            const NamePlanner& planner, std::optional<OutputPlan>& plan);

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
