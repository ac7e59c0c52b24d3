/*
 * Formats diffusion values as text lines and attaches the finished tables to an output plan.
 * Nothing is written here: the plan's file lookup is wrapped so that its last image also brings
 * the tables as companions.
 */
#include "analyze/diffusion_tables.h"

#include <algorithm>
#include <cstdint>

#include "common/numbers.h"
#include "common/outputs.h"
#include "common/paths.h"

namespace palomir {

std::optional<std::string> ValueTableText(const TValueTable& table, int Count, int Columns) {
  // The product is taken in 64 bits, so two large ints cannot overflow before the comparison.
  if (Columns < 1 || Count < 1 ||
      std::int64_t{Count} * std::int64_t{Columns} > std::int64_t{kValueTableSize})
    return std::nullopt;
  std::string text;
  for (int r = 1; r <= Columns; ++r) {
    for (int k = 0; k < Count; ++k) {
      // Position 0 is never read. With Count 2 and Columns 3, the lines hold positions 1 4, 2 5
      // and 3 6.
      text += FormatGeneral(table[static_cast<std::size_t>(r + k * Columns)]);
      text += ' ';
    }
    text += "\r\n";
  }
  return text;
}

void AddAnalyzeTables(OutputPlan& plan, const std::vector<AnalyzeTable>& tables) {
  if (plan.fileCount == 0 || tables.empty()) return;
  const std::size_t last = plan.fileCount - 1;
  const std::string image = plan.File(last).name;
  std::vector<CompanionFile> beside;
  for (const AnalyzeTable& t : tables) {
    const std::string name = ReplaceExtension(image, t.extension);
    // A second table of a kind meets the first one's file.
    const bool planned = std::any_of(beside.begin(), beside.end(),
                                     [&](const CompanionFile& c) { return c.name == name; });
    if (planned || NameTaken(name)) {
      plan.refusals.push_back("Error: file exists named " + name);
      continue;
    }
    beside.push_back({name, t.text, OutputKind::Table, {}});
    plan.neededBytes += t.text.size();
  }
  if (beside.empty()) return;
  // The old lookup moves into the new one, which calls it first and keeps the companions it
  // already gave.
  plan.fileAt = [files = std::move(plan.fileAt), last, beside](std::size_t i) {
    PlannedFile file = files(i);
    if (i == last) file.companions.insert(file.companions.end(), beside.begin(), beside.end());
    return file;
  };
}

}  // namespace palomir
