/*
 * Decides where a scan belongs in a BIDS dataset, either by the rules of a text map or by the kind
 * of scan. BidsMap::Parse checks each line and keeps placing rules and pose rules in two lists,
 * which Match and PoseOf search by method and protocol patterns. BidsPlaceOfKind instead tries a
 * fixed table against the scan's facts and takes only the task label from the map. In these
 * searches the first row that holds wins, so the order of lines and table rows carries meaning.
 * BidsSuffixRuleOf looks up what a datatype and suffix require, and BidsChosenSuffix settles a
 * suffix that leaves a choice.
 */
#include "bids/bids_map.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "bids/bids_labels.h"
#include "common/convert_options.h"
#include "common/numbers.h"

namespace palomir {

namespace {

#include "bids_builtin_map.inc"

char Lower(char c) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes outside ASCII.
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool GlobMatches(std::string_view p, std::string_view t) {
  // Iterative glob with one backtrack point: enough for * and ?.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  // The star first stands for nothing and takes one more character at each mismatch. For "*b" on
  // "abb", the b in the middle matches first but leaves text over, so the star grows to "ab" and
  // the last b completes the match.
  while (ti < t.size()) {
    // A '*' in the pattern is kept out of the literal comparison, so it acts as a wildcard even
    // where the text itself has a '*'. Letters compare without regard to case.
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && Lower(p[pi]) == Lower(t[ti])))) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      // Only the latest star is remembered: what came before it has already matched, and
      // lengthening an earlier star could not help the rest.
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up here, so a match needs the pattern used up too, apart from trailing stars.
  // An empty pattern therefore matches empty text alone.
  return pi == p.size();
}

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    // Blanks at the end of the line leave end equal to at, and no empty word is added.
    if (end > at) words.emplace_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

bool IsLabel(const std::string& s) {
  // An empty value is no label, which is what makes an option such as "task=" fail in Parse.
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// anat/auto: the protocol's name when it says T1, T2 or PD; else a long echo time is T2w, a
// long repetition time with a short echo PDw, anything else T1w.
constexpr BidsAutoChoice kAnatomicalChoices[] = {
    {.protocolWord = "T2", .suffix = "T2w"},
    {.protocolWord = "T1", .suffix = "T1w"},
    {.protocolWord = "PD", .suffix = "PDw"},
    {.echoTimeAtLeast = 30.0, .suffix = "T2w"},
    {.repetitionTimeAtLeast = 1500.0, .suffix = "PDw"},
    {.suffix = "T1w"},
};

constexpr std::string_view kFieldMapUnits[] = {"Hz", "rad/s"};
constexpr std::string_view kEchoGroups[] = {"FG_ECHO"};
// ParaVision puts a FAIR series' inversion times in a movie group.
constexpr std::string_view kInversionGroups[] = {"FG_MOVIE"};
constexpr std::string_view kEchoesAlone = "its echoes come with other volumes (repetitions)";
constexpr std::string_view kOneVolume = "one volume, not a time series";
// What each datatype and suffix asks of a scan. A row marked mapped = false can be found by
// BidsSuffixRuleOf, but a map line may not name it. A suffix named as partner or in labelsOnly has
// a row of its own here.
constexpr BidsSuffixRule kSuffixRules[] = {
    {.datatype = "anat", .suffix = "auto", .choices = kAnatomicalChoices},
    {.datatype = "anat", .suffix = "T1w"},
    {.datatype = "anat", .suffix = "T2w"},
    {.datatype = "anat", .suffix = "PDw"},
    {.datatype = "anat", .suffix = "T2starw"},
    {.datatype = "anat", .suffix = "FLAIR"},
    {.datatype = "anat",
     .suffix = "MESE",
     .oneFilePer = kEchoGroups,
     .fileEntity = "echo",
     .volumesReason = kEchoesAlone},
    {.datatype = "anat",
     .suffix = "MEGRE",
     .oneFilePer = kEchoGroups,
     .fileEntity = "echo",
     .volumesReason = kEchoesAlone},
    // An inversion recovery series (FAIR's non-selective inversions alone), one file an
    // inversion time.
    {.datatype = "anat",
     .suffix = "IRT1",
     .oneFilePer = kInversionGroups,
     .fileEntity = "inv",
     .volumesReason = "its inversions come with other volumes"},
    {.datatype = "anat", .suffix = "T1map"},
    {.datatype = "anat", .suffix = "T2map"},
    {.datatype = "dwi", .suffix = "dwi", .tablesRequired = true},
    {.datatype = "func", .suffix = "bold", .minVolumes = 2, .volumesReason = kOneVolume},
    {.datatype = "func", .suffix = "cbv", .minVolumes = 2, .volumesReason = kOneVolume},
    // A field map scan reconstructs the map (in Hz or rad/s) and, as another reconstruction, the
    // magnitude images BIDS asks for beside it, of which the first is the magnitude. The two
    // share every entity but the suffix.
    {.datatype = "fmap",
     .suffix = "fieldmap",
     .units = kFieldMapUnits,
     .withoutUnits = "magnitude",
     .otherUnits = "a field map in %, not Hz or rad/s",
     .minVolumes = 1,
     .maxVolumes = 1,
     .volumesReason = "a field map of more than one volume",
     .recEntity = false,
     .partner = "magnitude",
     .unpaired = "a field map without a magnitude reconstruction of its scan (BIDS needs both)"},
    {.datatype = "fmap",
     .suffix = "magnitude",
     .mapped = false,
     .firstVolumeOnly = true,
     .recEntity = false,
     .partner = "fieldmap",
     .unpaired = "magnitude images without a field map reconstruction of their scan",
     .runOfPartner = true},
    {.datatype = "perf",
     .suffix = "asl",
     .aslContext = true,
     .labelsOnly = "anat/IRT1",
     .noContext = "perfusion without both selective and non-selective inversions recorded per "
                  "volume"},
};

// The placement by kind, in the order its rows are tried: a diffusion EPI is dwi, not func; the
// echo sequence decides between the multi-echo suffixes (ParaVision calls a spin echo with a
// gradient readout Both).
constexpr BidsKindRule kKindRules[] = {
    {.orthogonalPackages = true, .place = "skip", .reason = "localizer"},
    {.fairMode = "*", .place = "perf/asl"},
    {.minDiffusionExperiments = 2, .place = "dwi/dwi"},
    {.epi = true, .place = "func/bold"},
    {.minEchoes = 2, .echoSequence = "GradientEcho", .place = "anat/MEGRE"},
    {.minEchoes = 2, .echoSequence = "SpinEcho|Both", .place = "anat/MESE"},
    // T1w, T2w and PDw images are one volume each.
    {.minVolumes = 2,
     .place = "skip",
     .reason = "several volumes of no kind BIDS names (not echoes, inversions, diffusion "
               "experiments or an EPI time series)"},
    {.place = "anat/auto"},
};

// "anat, dwi, func or fmap": the datatypes of the table, in its order.
std::string DatatypeWords() {
  std::vector<std::string_view> types;
  for (const BidsSuffixRule& r : kSuffixRules)
    if (r.mapped && std::find(types.begin(), types.end(), r.datatype) == types.end())
      types.push_back(r.datatype);
  // Joins the types for an error message: a, b and c become "a, b or c".
  std::string words;
  for (std::size_t i = 0; i < types.size(); ++i)
    words.append(i == 0 ? "" : i + 1 == types.size() ? " or " : ", ").append(types[i]);
  return words;
}

bool HasDatatype(std::string_view datatype) {
  for (const BidsSuffixRule& r : kSuffixRules)
    if (r.mapped && r.datatype == datatype) return true;
  return false;
}

}  // namespace

bool BidsPatternMatches(std::string_view pattern, std::string_view text) {
  for (std::size_t at = 0;;) {
    // Each '|' separates a whole pattern: "SpinEcho|Both" on "Both" fails with "SpinEcho", then
    // goes on at index 9 with "Both". After a final '|' the empty pattern that remains matches
    // only empty text.
    const std::size_t bar = pattern.find('|', at);
    if (GlobMatches(pattern.substr(at, bar == std::string_view::npos ? bar : bar - at), text))
      return true;
    if (bar == std::string_view::npos) return false;
    at = bar + 1;
  }
}

std::string BareMethod(const std::string& method) {
  // Cuts at the first colon, so "Bruker:FLASH" becomes "FLASH"; a name without a colon stays
  // whole.
  const std::size_t colon = method.find(':');
  return colon == std::string::npos ? method : method.substr(colon + 1);
}

namespace {

// Whether word is one of the words of list (' ' between them).
bool OneOf(const std::string& word, std::string_view list) {
  // The comparison is exact, case included, unlike the patterns. Words gives no empty word, so an
  // empty value is never in the list.
  for (const std::string& w : Words(list))
    if (w == word) return true;
  return false;
}

// A pose rule's line: METHOD PROTOCOL pose, then position=, subject-type= (one at least),
// study= and scan=.
template <typename Fail>
BidsPoseRule PoseRule(const std::vector<std::string>& words, int line, const Fail& fail) {
  // Parse has already made sure of three words, the third being "pose". The checks below rely on
  // fail throwing, as nothing after them handles a bad option.
  BidsPoseRule rule;
  rule.method = words[0];
  rule.protocol = words[1];
  rule.line = line;
  for (std::size_t i = 3; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Only the first '=' splits, so a study or scan pattern may contain another. When a key is
    // repeated, the last value stays.
    const std::size_t eq = w.find('=');
    const std::string key = w.substr(0, eq),
                      value = eq == std::string::npos ? "" : w.substr(eq + 1);
    if (eq == std::string::npos ||
        (key != "position" && key != "subject-type" && key != "study" && key != "scan"))
      fail("a pose option is position=POS, subject-type=TYPE, study=PATTERN or scan=PATTERN");
    if (key == "position" && !OneOf(value, kSubjectPositions))
      fail("position= takes one of " + std::string(kSubjectPositions));
    if (key == "subject-type" && !OneOf(value, kSubjectTypes))
      fail("subject-type= takes one of " + std::string(kSubjectTypes));
    if (value.empty()) fail(key + "= needs a value");
    (key == "position" ? rule.position
     : key == "study"  ? rule.study
     : key == "scan"   ? rule.scan
                       : rule.subjectType) = value;
  }
  if (rule.position.empty() && rule.subjectType.empty())
    fail("a pose rule gives position=POS, subject-type=TYPE or both");
  return rule;
}

}  // namespace

BidsMap BidsMap::Parse(std::string_view text, const std::string& name) {
  BidsMap map;
  int lineNumber = 0;
  for (std::string_view line : EditedLines(text)) {
    // Counted before blank and comment lines are passed over, so that the number in a message is
    // the one an editor shows.
    ++lineNumber;
    // A '#' starts a comment even inside a word, so no pattern or reason can contain one.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    // Throws, so the code after a failed check never runs. It holds line by reference and quotes
    // it as it stands after the comment was cut.
    auto fail = [&](const std::string& what) {
      throw BidsMapError("The BIDS map " + name + " line " + IntToStr(lineNumber) + ": " + what +
                         ": " + std::string(line));
    };
    if (words.size() < 3) fail("a rule is METHOD PROTOCOL PLACE [OPTIONS]");
    // Pose rules go to their own list, so a pose line never hides a placing rule below it from
    // Match.
    if (words[2] == "pose") {
      map.poseRules_.push_back(PoseRule(words, lineNumber, fail));
      continue;
    }
    BidsRule rule;
    rule.method = words[0];
    rule.protocol = words[1];
    rule.line = lineNumber;
    BidsPlace& place = rule.place;
    if (words[2] == "skip") {
      place.skip = true;
      // The rest of the line is the reason, its words joined again by single spaces.
      for (std::size_t i = 3; i < words.size(); ++i)
        place.reason += (place.reason.empty() ? "" : " ") + words[i];
      if (place.reason.empty()) place.reason = "skipped by the map";
    } else {
      const std::size_t slash = words[2].find('/');
      if (slash == std::string::npos) fail("PLACE is skip or DATATYPE/SUFFIX");
      place.datatype = words[2].substr(0, slash);
      place.suffix = words[2].substr(slash + 1);
      if (!HasDatatype(place.datatype)) fail("the datatype is " + DatatypeWords());
      const BidsSuffixRule* suffix = BidsSuffixRuleOf(place.datatype, place.suffix);
      // A suffix in the table can still be refused: fmap/magnitude has a row but is not mapped, so
      // a map line cannot ask for it.
      if (!suffix || !suffix->mapped) fail("no suffix " + place.suffix + " for " + place.datatype);
      for (std::size_t i = 3; i < words.size(); ++i) {
        const std::string& w = words[i];
        const std::size_t eq = w.find('=');
        const std::string key = w.substr(0, eq),
                          value = eq == std::string::npos ? "" : w.substr(eq + 1);
        if (eq == std::string::npos || (key != "task" && key != "acq" && key != "b0"))
          fail("an option is task=LABEL, acq=LABEL or b0=LABEL");
        if (!IsLabel(value)) fail(key + " takes letters and digits only");
        if (key == "task" && place.datatype != "func") fail("task= is for func only");
        // Only field maps and the EPI series they correct are linked.
        if (key == "b0" && place.datatype == "anat") fail("b0= is for fmap, func and dwi");
        (key == "task" ? place.task : key == "acq" ? place.acq : place.b0) = value;
      }
      if (place.datatype == "func" && place.task.empty()) place.task = "rest";
    }
    // The order of the lines is kept, and it is the order of precedence in Match.
    map.rules_.push_back(std::move(rule));
  }
  return map;
}

const std::string& BidsMap::BuiltInText() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::string text = kBuiltInMapText;
  return text;
}

const BidsSuffixRule* BidsSuffixRuleOf(std::string_view datatype, std::string_view suffix) {
  // The pointer leads into the constant table and needs no freeing. Rows that are not mapped are
  // found too, so a caller that takes names from a map must check mapped itself.
  for (const BidsSuffixRule& r : kSuffixRules)
    if (r.datatype == datatype && r.suffix == suffix) return &r;
  return nullptr;
}

const BidsSuffixRule& BidsChosenSuffix(const BidsSuffixRule& rule, std::string_view protocol,
                                       double echoTimeMs, double repetitionTimeMs) {
  // The first choice whose conditions all hold wins. With no word in the protocol, an echo time of
  // 33 gives T2w whatever the repetition time; 10 with a repetition time of 2500 gives PDw, and 10
  // with 500 gives T1w. A protocol naming both T1 and T2 gives T2w, as that row comes first.
  for (const BidsAutoChoice& c : rule.choices) {
    if (!c.protocolWord.empty() && !GlobMatches("*" + std::string(c.protocolWord) + "*", protocol))
      continue;
    // Written as a negated >= so that a NaN time fails the condition; with a plain < it would
    // pass.
    if (c.echoTimeAtLeast && !(echoTimeMs >= *c.echoTimeAtLeast)) continue;
    if (c.repetitionTimeAtLeast && !(repetitionTimeMs >= *c.repetitionTimeAtLeast)) continue;
    if (const BidsSuffixRule* chosen = BidsSuffixRuleOf(rule.datatype, c.suffix)) return *chosen;
  }
  // A rule without choices is its own answer, so this may be called for any suffix.
  return rule;
}

BidsPlace BidsPlaceOfKind(const BidsScanFacts& f, const BidsMap& map) {
  // A row is passed over as soon as one of its conditions fails. A diffusion EPI with 7
  // experiments stops at dwi/dwi before the EPI row is reached, while ten volumes with a single
  // echo and no EPI, FAIR or diffusion end as a skip.
  for (const BidsKindRule& r : kKindRules) {
    if ((r.orthogonalPackages && !f.orthogonalPackages) || (r.epi && !f.epi) ||
        f.diffusionExperiments < r.minDiffusionExperiments || f.echoes < r.minEchoes ||
        f.volumes < r.minVolumes)
      continue;
    // A multi-echo scan whose sequence fits neither echo row falls through to the rows on volumes
    // and to anat/auto.
    if (!r.echoSequence.empty() && !BidsPatternMatches(r.echoSequence, f.echoSequence)) continue;
    // The pattern "*" also matches empty text, so without the test for an empty mode every scan
    // would pass as FAIR.
    if (!r.fairMode.empty() && (f.fairMode.empty() || !BidsPatternMatches(r.fairMode, f.fairMode)))
      continue;
    BidsPlace place;
    if (r.place == "skip") {
      place.skip = true;
      place.reason = r.reason;
      return place;
    }
    const std::size_t slash = r.place.find('/');
    place.datatype = r.place.substr(0, slash);
    place.suffix = r.place.substr(slash + 1);
    // The table names no task, so an EPI placed by kind gets the same label as the map's own bold
    // series.
    if (place.datatype == "func") place.task = map.FuncTask();
    return place;
  }
  return {};  // not reached: the last row holds always
}

std::string BidsMap::FuncTask() const {
  // Only bold rules count; a task given on a cbv line is not used here. Parse has filled in "rest"
  // where a rule had no task, so the result is never empty.
  for (const BidsRule& r : rules_)
    if (!r.place.skip && r.place.datatype == "func" && r.place.suffix == "bold")
      return r.place.task;
  return "rest";
}

const BidsMap& BidsMap::BuiltIn() {
  // Parsed once, on the first call. If Parse throws, the map stays unset and the next call parses
  // again.
  static const BidsMap map = Parse(BuiltInText(), "(built in)");
  return map;
}

const BidsRule* BidsMap::Match(const std::string& method, const std::string& protocol) const {
  // Patterns are compared with the name after its prefix, so a rule says "FLASH" and not
  // "Bruker:FLASH".
  const std::string bare = BareMethod(method);
  // A general line placed above a specific one hides it. The pointer returned leads into this map
  // and is valid only while the map lives unchanged.
  for (const BidsRule& rule : rules_)
    if (BidsPatternMatches(rule.method, bare) && BidsPatternMatches(rule.protocol, protocol))
      return &rule;
  return nullptr;
}

const BidsPoseRule* BidsMap::PoseOf(const std::string& method, const std::string& protocol,
                                    const std::string& study, const std::string& scan) const {
  const std::string bare = BareMethod(method);
  // All four patterns must match, and the first such rule is taken whole: a position it leaves out
  // is not filled in from a later rule.
  for (const BidsPoseRule& rule : poseRules_)
    if (BidsPatternMatches(rule.method, bare) && BidsPatternMatches(rule.protocol, protocol) &&
        BidsPatternMatches(rule.study, study) && BidsPatternMatches(rule.scan, scan))
      return &rule;
  return nullptr;
}

}  // namespace palomir
