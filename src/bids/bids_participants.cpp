/*
 * Reads a tab-separated table of animals into column names and rows keyed by participant. The
 * first line that is not blank is the header: it fixes which cell holds the id and how many cells
 * every later row must have. Each row's id is reduced to its sub- key and its other cells are
 * normalised and stored in column order. The first line that does not fit throws, so a caller
 * never gets half a table.
 */
#include "bids/bids_participants.h"

#include <algorithm>
#include <cctype>

#include "bids/bids_labels.h"
#include "common/numbers.h"

namespace palomir {

namespace {

// Yields one cell more than the line has tabs, so a trailing tab gives an empty last cell: "a\t"
// becomes "a" and "". That keeps a row whose last value is empty equal in length to the header.
std::vector<std::string> Cells(std::string_view line) {
  std::vector<std::string> cells;
  for (std::size_t at = 0;;) {
    const std::size_t tab = line.find('\t', at);
    cells.push_back(TrimBlanks(std::string(line.substr(at, tab == line.npos ? tab : tab - at))));
    if (tab == line.npos) return cells;
    at = tab + 1;
  }
}

// A column name as BIDS tables have them: letters, digits and underscores.
bool IsColumnName(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

}  // namespace

BidsParticipantsTable BidsParticipantsTable::Parse(std::string_view text, const std::string& name) {
  BidsParticipantsTable table;
  std::vector<std::string> header;
  std::size_t idColumn = 0;
  std::map<std::string, int> lineOf;  // of each participant's row
  int lineNumber = 0;
  for (std::string_view line : EditedLines(text)) {
    // Counts blank lines too, before they are skipped, so that messages give the line's position
    // in the text.
    ++lineNumber;
    auto fail = [&](const std::string& what) {
      throw BidsParticipantsError("The participants table " + name + " line " +
                                  IntToStr(lineNumber) + ": " + what);
    };
    if (TrimBlanks(std::string(line)).empty()) continue;
    std::vector<std::string> cells = Cells(line);
    // An accepted header holds at least participant_id, so it is never empty afterwards and this
    // branch runs for one line only.
    if (header.empty()) {
      const auto id = std::find(cells.begin(), cells.end(), "participant_id");
      if (id == cells.end()) fail("the header has no participant_id column");
      for (const std::string& c : cells) {
        if (!IsColumnName(c)) fail("a column name is letters, digits and _: \"" + c + "\"");
        if (std::count(cells.begin(), cells.end(), c) > 1) fail("the column " + c + " twice");
      }
      idColumn = static_cast<std::size_t>(id - cells.begin());
      header = cells;
      for (const std::string& c : cells)
        if (c != "participant_id") table.columns.push_back(c);
      continue;
    }
    if (cells.size() != header.size())
      fail("the row has " + IntToStr(static_cast<std::int64_t>(cells.size())) +
           " values, the header " + IntToStr(static_cast<std::int64_t>(header.size())) +
           " columns");
    std::string id = cells[idColumn];
    // The prefix comes off before the id is reduced to letters and digits; otherwise "sub-01"
    // would be keyed "sub-sub01" and not match a row written "01".
    if (id.rfind("sub-", 0) == 0) id.erase(0, 4);
    const std::string label = BidsLabel(id);
    if (label.empty())
      fail("the participant_id has no letters or digits: \"" + cells[idColumn] + "\"");
    const std::string sub = "sub-" + label;
    // Duplicates are compared by the reduced key, so "rat-01" and "rat01" count as the same
    // animal.
    if (const auto seen = lineOf.find(sub); seen != lineOf.end())
      fail(sub + " is on line " + IntToStr(seen->second) + " already");
    lineOf[sub] = lineNumber;
    std::vector<std::string> values;
    // Leaving out the id cell here, as the header did for table.columns, keeps value k of a row
    // under column k.
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i == idColumn) continue;
      std::string value = cells[i] == "n/a" ? "" : cells[i];
      // In the words participants.json gives its levels.
      if (header[i] == "sex" && !value.empty()) {
        const std::string sex = BidsSex(value);
        if (sex.empty()) fail("sex is M, F or O (male, female, other), not \"" + value + "\"");
        value = sex;
      }
      values.push_back(std::move(value));
    }
    table.rows[sub] = std::move(values);
  }
  // Reached when the text is empty or has blank lines alone.
  if (header.empty()) {
    throw BidsParticipantsError("The participants table " + name +
                                " has no header line (participant_id and the other columns)");
  }
  return table;
}

}  // namespace palomir
