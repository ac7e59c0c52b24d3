#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace palomir {

// A line of the lab's table of animals that does not read: the text names the file and line.
class BidsParticipantsError : public InputError {
 public:
  using InputError::InputError;
};

// The lab's own table of its animals (--bids-participants): tab-separated, a header line with a
// participant_id column and any others (species, strain, genotype, sex, ...), then one row an
// animal. Its values go into participants.tsv, before what the studies' files say.
struct BidsParticipantsTable {
  std::vector<std::string> columns;  // every column but participant_id, in the file's order
  // By participant (its sub-* folder name: the id's letters and digits, "sub-" in front): one
  // value a column, "" where the cell is empty or n/a.
  std::map<std::string, std::vector<std::string>> rows;

  // name is what messages call the file. Throws BidsParticipantsError.
  static BidsParticipantsTable Parse(std::string_view text, const std::string& name);
};

}  // namespace palomir
