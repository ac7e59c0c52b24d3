#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace palomir {

// anat/auto's choice of suffix for one series: the first choice that holds is taken.
struct BidsAutoChoice {
  std::string_view protocolWord{};                // in the protocol's name, letter case ignored
  std::optional<double> echoTimeAtLeast{};        // ms (the first echo time; 0 when none)
  std::optional<double> repetitionTimeAtLeast{};  // ms (the first repetition time; 0 when none)
  std::string_view suffix{};
};

// What placing a series under a datatype and suffix takes and does beyond naming it, one row a
// suffix: a suffix more is a row more. Each check leaves a series out with the row's reason.
struct BidsSuffixRule {
  std::string_view datatype{}, suffix{};
  bool mapped = true;  // a map's rule may name it; else only another row's withoutUnits does
  // Chosen per series (anat/auto): the suffix of the first choice that holds; the last holds
  // always.
  std::span<const BidsAutoChoice> choices{};
  // The data units (VisuCoreDataUnits) a series here has; any when empty. A series without
  // units goes to withoutUnits instead; one in other units is left out with otherUnits, its %
  // replaced by the units.
  std::span<const std::string_view> units{};
  std::string_view withoutUnits{}, otherUnits{};
  // One file per element of the first of these frame groups the series has (its echoes, its
  // inversions), each named with fileEntity; the series' volumes must be that group's.
  std::span<const std::string_view> oneFilePer{};
  std::string_view fileEntity{};
  // Perfusion: each volume is a control or a label (an aslcontext.tsv beside the image), by the
  // series' inversion modes; a series of labels alone goes to the row labelsOnly names instead
  // (DATATYPE/SUFFIX), one with neither is left out with noContext.
  bool aslContext = false;
  std::string_view labelsOnly{}, noContext{};
  // The number of volumes the series must have (0: no bound); volumesReason when it has not, or
  // when its volumes are not its echoes alone.
  int minVolumes = 0, maxVolumes = 0;
  std::string_view volumesReason{};
  bool firstVolumeOnly = false;  // one file, of the series' first volume
  bool tablesRequired = false;   // every file has its .bval and .bvec beside it
  bool recEntity = true;         // a reconstruction other than pdata/1 is named with rec-
  // The suffix of the reconstruction of the same scan it is placed with (one each); alone it is
  // left out with unpaired. With runOfPartner it takes its partner's run entity, never its own.
  std::string_view partner{}, unpaired{};
  bool runOfPartner = false;
};

// Every suffix a series can be placed under; nullptr for a pair not in the table.
const BidsSuffixRule* BidsSuffixRuleOf(std::string_view datatype, std::string_view suffix);

// The row a series of rule's goes to by its protocol name and times: rule itself, or for a
// row with choices the row of the first choice that holds.
const BidsSuffixRule& BidsChosenSuffix(const BidsSuffixRule& rule, std::string_view protocol,
                                       double echoTimeMs, double repetitionTimeMs);

// Where a rule of the BIDS map puts a series: left out with its reason, or a datatype folder
// and a suffix, with the task and acq labels the rule gives.
struct BidsPlace {
  bool skip = false;
  std::string reason;    // skip: why
  std::string datatype;  // "anat", "dwi", "func", "fmap", "perf"
  std::string suffix;    // "T2w", "auto", "MESE", "bold", ...
  std::string task;      // func: the task label ("rest" when the rule gives none)
  std::string acq;       // the acq entity's label; "" for none
  // b0=LABEL: a field map's B0FieldIdentifier, or the B0FieldSource of an EPI series; "none"
  // links nothing; "" links by acquisition time.
  std::string b0;
};

struct BidsRule {
  std::string method, protocol;  // patterns
  BidsPlace place;
  int line = 0;  // in the map's text
};

// A pose rule (PLACE "pose"): the position and subject type the series it matches are written
// for in place of the recorded ones ("" keeps that value). It places nothing; the placement
// rules still place the series.
struct BidsPoseRule {
  std::string method, protocol;  // patterns
  std::string study = "*";       // a pattern of the study folder's name
  std::string scan = "*";        // a pattern of the scan folder's name (its number)
  std::string position, subjectType;
  int line = 0;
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
  // The first pose rule that matches a series of scan folder scan in the study folder named
  // study; nullptr for none.
  const BidsPoseRule* PoseOf(const std::string& method, const std::string& protocol,
                             const std::string& study, const std::string& scan) const;
  // The task of its first func/bold rule, else "rest": the lab's task for any other EPI.
  std::string FuncTask() const;

 private:
  std::vector<BidsRule> rules_;
  std::vector<BidsPoseRule> poseRules_;
};

// What a series' parameters say it is: what places a series no rule of a map names.
struct BidsScanFacts {
  bool orthogonalPackages = false;  // three or more slice packages at right angles to each other
  bool epi = false;                 // VisuAcqIsEpiSequence
  std::string echoSequence;         // VisuAcqEchoSequenceType ("" when absent)
  int echoes = 1;                   // FG_ECHO's count
  int diffusionExperiments = 0;     // b-values in method
  std::string fairMode;             // method's PVM_FairMode ("" when absent)
  int volumes = 1;
};

// One row of the placement by kind, which follows the map's rules: the first row whose every
// condition holds places the series, a row more is a kind more. An empty condition always holds.
struct BidsKindRule {
  bool orthogonalPackages = false;  // must be so when true
  bool epi = false;                 // must be so when true
  int minDiffusionExperiments = 0;
  int minEchoes = 0;
  int minVolumes = 0;
  std::string_view echoSequence{};  // a pattern the echo sequence type matches
  std::string_view fairMode{};      // a pattern a FAIR mode matches (a series without one fails)
  std::string_view place{};         // skip or DATATYPE/SUFFIX (a row of the suffix table)
  std::string_view reason{};        // skip: why
};

// Where a series of these facts goes when no rule of map names it; func takes map's FuncTask().
BidsPlace BidsPlaceOfKind(const BidsScanFacts& facts, const BidsMap& map);

// Whether text matches pattern: letter case ignored, * any text, ? one character, | between
// alternatives.
bool BidsPatternMatches(std::string_view pattern, std::string_view text);

// A method name without the part up to its colon ("Bruker:RARE" -> "RARE").
std::string BareMethod(const std::string& method);

}  // namespace palomir
