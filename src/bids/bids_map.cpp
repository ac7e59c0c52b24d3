/*
 * Parses the text table that places series in a dataset and looks series up in it. Parse turns
 * each rule line into a BidsRule and throws at the first one it cannot accept, so a map it returns
 * holds checked rules. Match then walks them in the order of the text, which makes line order the
 * priority: a broad pattern above a narrow one hides it. Patterns are kept as written and are
 * interpreted by BidsPatternMatches at each lookup.
 */
#include "bids/bids_map.h"

#include <cctype>
#include <set>
#include <utility>

#include "common/numbers.h"

namespace palomir {

namespace {

#include "bids_builtin_map.inc"

char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool GlobMatches(std::string_view p, std::string_view t) {
  // Iterative glob with one backtrack point: enough for * and ?.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    // A * in the pattern is excluded here so that it stays a wildcard even when the text holds a *
    // at that place.
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && Lower(p[pi]) == Lower(t[ti])))) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last * takes one more character and matching resumes behind it. For *ab
      // against aab, the first try fails at the second a; ti is then 1 and ab matches from there.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) words.emplace_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

bool IsLabel(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The suffixes each datatype takes here; "auto" picks T1w, T2w or PDw per series.
const std::set<std::string>& SuffixesOf(const std::string& datatype) {
  static const std::set<std::string> anat = {"auto",  "T1w",  "T2w",   "PDw",   "T2starw",
                                             "FLAIR", "MESE", "MEGRE", "T1map", "T2map"};
  static const std::set<std::string> dwi = {"dwi"};
  static const std::set<std::string> func = {"bold", "cbv"};
  static const std::set<std::string> fmap = {"fieldmap"};
  // An empty set is how Parse learns that the datatype is unknown.
  static const std::set<std::string> none;
  if (datatype == "anat") return anat;
  if (datatype == "dwi") return dwi;
  if (datatype == "func") return func;
  if (datatype == "fmap") return fmap;
  return none;
}

}  // namespace

bool BidsPatternMatches(std::string_view pattern, std::string_view text) {
  for (std::size_t at = 0;;) {
    const std::size_t bar = pattern.find('|', at);
    // Taking npos as the length runs the last alternative to the end. An empty alternative, as
    // after the bar in "RARE|", matches empty text only.
    if (GlobMatches(pattern.substr(at, bar == std::string_view::npos ? bar : bar - at), text))
      return true;
    if (bar == std::string_view::npos) return false;
    at = bar + 1;
  }
}

std::string BareMethod(const std::string& method) {
  const std::size_t colon = method.find(':');
  return colon == std::string::npos ? method : method.substr(colon + 1);
}

BidsMap BidsMap::Parse(std::string_view text, const std::string& name) {
  BidsMap map;
  int lineNumber = 0;
  // The <= lets the loop end by at passing text.size(), after a last line with or without its
  // newline. Blank and comment lines are counted too, so that messages agree with an editor.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    // Throws, so the checks below need no else and later code can rely on what they tested. The
    // message shows the line without its comment.
    auto fail = [&](const std::string& what) {
      throw BidsMapError("The BIDS map " + name + " line " + IntToStr(lineNumber) + ": " + what +
                         ": " + std::string(line));
    };
    if (words.size() < 3) fail("a rule is METHOD PROTOCOL PLACE [OPTIONS]");
    BidsRule rule;
    rule.method = words[0];
    rule.protocol = words[1];
    rule.line = lineNumber;
    BidsPlace& place = rule.place;
    if (words[2] == "skip") {
      place.skip = true;
      for (std::size_t i = 3; i < words.size(); ++i)
        place.reason += (place.reason.empty() ? "" : " ") + words[i];
      if (place.reason.empty()) place.reason = "skipped by the map";
    } else {
      const std::size_t slash = words[2].find('/');
      if (slash == std::string::npos) fail("PLACE is skip or DATATYPE/SUFFIX");
      place.datatype = words[2].substr(0, slash);
      place.suffix = words[2].substr(slash + 1);
      const auto& suffixes = SuffixesOf(place.datatype);
      if (suffixes.empty()) fail("the datatype is anat, dwi, func or fmap");
      if (!suffixes.count(place.suffix))
        fail("no suffix " + place.suffix + " for " + place.datatype);
      for (std::size_t i = 3; i < words.size(); ++i) {
        const std::string& w = words[i];
        const std::size_t eq = w.find('=');
        // Without an =, eq is npos, so key is the whole word and value is empty; the test below
        // then rejects it.
        const std::string key = w.substr(0, eq),
                          value = eq == std::string::npos ? "" : w.substr(eq + 1);
        if (eq == std::string::npos || (key != "task" && key != "acq"))
          fail("an option is task=LABEL or acq=LABEL");
        if (!IsLabel(value)) fail(key + " takes letters and digits only");
        if (key == "task" && place.datatype != "func") fail("task= is for func only");
        (key == "task" ? place.task : place.acq) = value;
      }
      // Set after the options so that a task= from the line wins.
      if (place.datatype == "func" && place.task.empty()) place.task = "rest";
    }
    map.rules_.push_back(std::move(rule));
  }
  return map;
}

const std::string& BidsMap::BuiltInText() {
  static const std::string text = kBuiltInMapText;
  return text;
}

const BidsMap& BidsMap::BuiltIn() {
  // Parsed on the first call and kept until the program ends, so rule pointers from Match stay
  // usable between calls.
  static const BidsMap map = Parse(BuiltInText(), "(built in)");
  return map;
}

// The result points into rules_, so it lasts only as long as this map.
const BidsRule* BidsMap::Match(const std::string& method, const std::string& protocol) const {
  const std::string bare = BareMethod(method);
  for (const BidsRule& rule : rules_)
    if (BidsPatternMatches(rule.method, bare) && BidsPatternMatches(rule.protocol, protocol))
      return &rule;
  return nullptr;
}

}  // namespace palomir
