#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/output_plan.h"
#include "common/value_table.h"

namespace palomir {

class WindowServices;
class ParamFile;

// One Analyze diffusion table as it will be written: ".bval" or ".bvec", and its text.
struct AnalyzeTable {
  std::string extension;
  std::string text;
};

// The tables of method (methodPath empty: none): read once, before anything is written, so that
// they are planned with the image pair. The Bruker input reads method; the run defines it
// (conversion/diffusion_run.cpp). A file left open on methodPath is read again from its start
// instead of being opened once more. A value that is not a number throws InputError naming the
// parameter.
std::vector<AnalyzeTable> ReadMethodDiffusionTables(WindowServices& ws,
                                                    const std::string& methodPath, ParamFile& file);

// Puts the tables beside the plan's last image, in its group, their bytes in the plan's free
// space. A table whose name is taken is refused with its own message ("Error: file exists
// named ..."), which the run shows once the files are in place; the images are still written
// and the run then fails.
void AddAnalyzeTables(OutputPlan& plan, const std::vector<AnalyzeTable>& tables);

// The text of a table: line r (1..Columns) holds positions r, r + Columns, ... (Count values).
// Empty when the sizes are out of range.
std::optional<std::string> ValueTableText(const TValueTable& table, int Count, int Columns);

}  // namespace palomir
