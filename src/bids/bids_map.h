#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace palomir {

// Where a rule of the BIDS map puts a series: left out with its reason, or a datatype folder
// and a suffix, with the task and acq labels the rule gives.
struct BidsPlace {
  bool skip = false;
  std::string reason;    // skip: why
  std::string datatype;  // "anat", "dwi", "func", "fmap"
  std::string suffix;    // "T2w", "auto", "MESE", "bold", ...
  std::string task;      // func: the task label ("rest" when the rule gives none)
  std::string acq;       // the acq entity's label; "" for none
};

struct BidsRule {
  std::string method, protocol;  // patterns
  BidsPlace place;
  int line = 0;  // in the map's text
};

// A map line that does not read: the text names the map and the line.
class BidsMapError : public InputError {
 public:
  using InputError::InputError;
};

// The table that places series in a dataset, read from text (see builtin_map.txt, which is the
// built-in table and documents the format).
class BidsMap {
 public:
  // name is what messages call the map (its file name). Throws BidsMapError.
  static BidsMap Parse(std::string_view text, const std::string& name);
  static const BidsMap& BuiltIn();
  static const std::string& BuiltInText();

  // The first rule whose patterns match; nullptr when none does. method may carry its
  // "Bruker:" or "User:" part, which the patterns do not see.
  const BidsRule* Match(const std::string& method, const std::string& protocol) const;
  const std::vector<BidsRule>& rules() const { return rules_; }

 private:
  std::vector<BidsRule> rules_;
};

// Whether text matches pattern: letter case ignored, * any text, ? one character, | between
// alternatives.
bool BidsPatternMatches(std::string_view pattern, std::string_view text);

// A method name without the part up to its colon ("Bruker:RARE" -> "RARE").
std::string BareMethod(const std::string& method);

}  // namespace palomir
