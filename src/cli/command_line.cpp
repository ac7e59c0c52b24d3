/*
 * Holds the table of options and derives from it the lookup and value handling for a parser, the
 * help text, the manual page of palomir-convert and its bash completion. OptionNamed finds the
 * entry an argument spells, and Take hands that entry its value; the small setters named in the
 * table write into the caller's Options. Usage renders the table once and keeps the text, and
 * ConvertManPage reads its synopsis back out of that text, so the two depend on each other's
 * layout. The window program's page is fixed prose apart from the version.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace palomir::cli {

namespace {

// What an option sets when given: a field of the command line's own, or of the run's options.
template <bool Options::*field>
void Set(Options& options) {
  // The field is a template argument, so each use such as Set<&Options::batch> is a plain function
  // that fits the table's set pointer without carrying any state. Giving an option twice just
  // stores true again.
  options.*field = true;
}
template <bool ConvertOptions::*field>
void SetRun(Options& options) {
  options.convert.*field = true;
}

// A choice of two: the first leaves the run's option off, the second turns it on.
template <bool ConvertOptions::*field>
void ChooseRun(Options& options, std::size_t index) {
  // The index is the word's place in the entry's choices string, so the order of words there
  // decides the meaning: in "scanner animal", scanner is 0 and gives false, animal is 1 and gives
  // true.
  options.convert.*field = index != 0;
}

// --orient: the animal's axes or the scanner's, and that the choice was made (a --bids run has
// its own default).
void ChooseOrient(Options& options, std::size_t index) {
  ChooseRun<&ConvertOptions::animalAxes>(options, index);
  options.orientGiven = true;
}

// The choices, ' ' between them, one by one.
std::vector<std::string> ChoicesOf(const char* choices) {
  std::vector<std::string> out;
  std::istringstream in(choices);
  // Extraction skips runs of white space, so doubled or trailing spaces never yield an empty
  // choice, and an empty string yields no choices at all.
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// --position and --subject-type: the chosen word itself.
void ChoosePosition(Options& options, std::size_t index) {
  // The subscript is unchecked. It holds because Take counts its index over a split of the same
  // string that the table entry names; the entry and this function must go on naming the same
  // constant.
  options.convert.position = ChoicesOf(kSubjectPositions)[index];
}
void ChooseSubjectType(Options& options, std::size_t index) {
  options.convert.subjectType = ChoicesOf(kSubjectTypes)[index];
}

// The BIDS options' arguments, taken as given (they are checked when the run starts).
template <std::string Options::*field>
std::string TakeText(Options& options, const std::string& value) {
  // A repeated option replaces the earlier text. The empty string returned means "taken", as for
  // each taker in the table; a non-empty one is the problem to report.
  options.*field = value;
  return "";
}

// --task N: a line number of the task list, counted from 1 as a job array counts.
std::string TakeTask(Options& options, const std::string& n) {
  // Builds the number digit by digit, so a sign, a space or a decimal point is refused, while
  // leading zeros pass: "007" gives 7. Options.task is written only at the end, so a refused value
  // leaves it as it was.
  std::size_t value = 0;
  for (const char c : n) {
    // The bound is tested before the next digit is added, which keeps the product far from
    // overflow. A value of 100000000 may still take one digit, so the largest number accepted is
    // 1000000009; one digit more is refused with the same message as a letter.
    if (c < '0' || c > '9' || value > 100000000)
      return "--task takes a line number, not '" + n + "'";
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  // An empty argument skips the loop and ends here, together with "0" and "000". Zero has to be
  // refused because Options.task uses it to mean that the option was not given.
  if (n.empty() || value == 0) return "--task takes a line number from 1, not '" + n + "'";
  options.task = value;
  return "";
}

// Entries are filled by position, in the order of CommandEntry's fields, and fields left off the
// end keep their defaults; a field added in the middle of that struct shifts every entry here. A
// Set entry needs its setter, and a Take entry needs either a taker or both choices and a chooser.
// For formOperands, nullptr means no usage line of its own, while "" means a line with nothing
// after the name, as for --bids-print-map. The order of entries is the order of the help, the
// manual page and the completion.
const CommandEntry kCommandLine[] = {
    {"INPUT", nullptr, nullptr, false, true,
     "one reconstruction: any file of it (e.g. .../pdata/1/2dseq or .../acqp),\n"
     "or its folder; a folder (or a file in it) that holds several\n"
     "reconstructions is refused with their list, as --list shows them.\n"
     "Any study, scan or reconstruction may be a .zip or .PvDatasets file,\n"
     "or a path inside one (study.zip/5/pdata/1), read in place"},
    {"OUTPUT", nullptr, nullptr, false, true,
     "output name; its extension, in any case, picks the format: .nii or\n"
     ".nii.gz for NIfTI-1, .hdr or .img for Analyze (replaced by .img, .hdr\n"
     "beside it); any other name is Analyze and keeps its extension (rat.v1\n"
     "gives rat.v1.hdr/.img); '-' is refused"},
    {"--batch", nullptr, "SUBJECT OUTPUT", true, true,
     "convert every scan folder of a study: SUBJECT is its subject file or the\n"
     "study folder itself or a .zip/.PvDatasets of it (a scan folder or a folder\n"
     "of studies is refused). Each scan folder N gives its first reconstruction,\n"
     "written as OUTPUT-stem + N + \"x\" + the extension (.img, .nii or .nii.gz);\n"
     "--list shows the others, to convert one by one. A batch that converts\n"
     "nothing fails",
     Action::Set, Set<&Options::batch>},
    {"--list", nullptr, "[--json] STUDY", false, true,
     "show every reconstruction under the study or subject folder STUDY (or a\n"
     ".zip/.PvDatasets file, or a path inside one), one line each (scan, reco,\n"
     "protocol, method, matrix, slices, volumes, word type, whether it has a\n"
     "visu_pars, TR and TE in ms, field of view and voxel size in mm, subject\n"
     "position, a note when it would not convert); columns aligned on a\n"
     "terminal, else separated by tabs with the scan's whole path; nothing is\n"
     "written",
     Action::Set, Set<&Options::list>},
    {"--json", nullptr, nullptr, false, true,
     "with --list: the same as one JSON array, for scripts", Action::Set, Set<&Options::json>},
    {"--bids", nullptr, "DATASET STUDY [STUDY ...]", true, true,
     "convert every reconstruction of each ParaVision study\n"
     "folder STUDY (or a .zip/.PvDatasets of one) into the BIDS\n"
     "dataset DATASET (created when missing, else added to),\n"
     "placed by the BIDS map; always millimetres, in the\n"
     "animal's axes unless --orient scanner is given (a\n"
     "Biped's: the scanner frame); the series left out are\n"
     "listed at the end, each with its reason; --split, --x10,\n"
     "--no-scale and --epi-bigendian are refused, and so are a\n"
     "scan folder or a folder of studies",
     Action::Set, Set<&Options::bids>, nullptr, nullptr, true},
    {"--studies", nullptr, "ARCHIVE", false, true,
     "with --list: every study folder under ARCHIVE, a\n"
     "folder or a .zip/.PvDatasets file (a study: one that\n"
     "holds scan folders, a subject file or not), one\n"
     "whole path a line in natural order: the FILE of\n"
     "--task-list; exit 1 when it leaves a study out (a\n"
     "folder it cannot read, its bounds), after the rest",
     Action::Set, Set<&Options::studies>, nullptr, nullptr, true, "--list"},
    {"--task-list", nullptr, "FILE --task N", true, true,
     "convert the study on line N of FILE (as --list\n"
     "--studies writes it) into DATASET: one task of a job\n"
     "array; exit 2 when FILE has no line N",
     Action::Take, nullptr, "FILE", TakeText<&Options::taskList>, true, "--bids DATASET"},
    {"--bids-index", nullptr, "DATASET", false, true,
     "rebuild the dataset's tables: participants.tsv,\n"
     "participants.json and each session's scans.tsv",
     Action::Set, Set<&Options::bidsIndex>, nullptr, nullptr, true},
    {"--bids-print-map", nullptr, "", false, true,
     "print the built-in BIDS map (a start for a --bids-map\n"
     "file)",
     Action::Set, Set<&Options::bidsPrintMap>, nullptr, nullptr, true},
    {"--split", nullptr, nullptr, false, false,
     "write each volume of a 4D series as its own numbered 3D file\n"
     "(pair)",
     Action::Set, SetRun<&ConvertOptions::split>},
    {"--x10", nullptr, nullptr, false, false,
     "multiply voxel sizes by 10 (for NIfTI-1 the whole affine, and\n"
     "the sidecar says \"VoxelSizeScaleFactor\": 10); the default for\n"
     "Analyze, as in the window",
     Action::Set, Set<&Options::x10>},
    {"--no-scale", nullptr, nullptr, false, false,
     "keep voxel sizes as read, in millimetres; the default for\n"
     "NIfTI-1, whose sform is in millimetres",
     Action::Set, Set<&Options::noScale>},
    {"--epi-bigendian", nullptr, nullptr, false, false,
     "treat EPI acquisitions as big-endian (old scanner software)", Action::Set,
     SetRun<&ConvertOptions::epiBigEndian>},
    {"--orient", nullptr, nullptr, false, false,
     "the world axes of NIfTI-1 files: scanner (ParaVision's patient\n"
     "frame; the default for a NIfTI-1 OUTPUT) or animal (a quadruped's\n"
     "own: x right, y rostral, z dorsal, as rodent atlases expect; the\n"
     "default for --bids); NIfTI-1 OUTPUT and --bids only",
     Action::Take, nullptr, "FRAME", nullptr, false, nullptr, "scanner animal", ChooseOrient},
    {"--position", nullptr, nullptr, false, false,
     "write the world axes as if the subject had been recorded\n"
     "lying so (Head_Supine, Head_Prone, Head_Left, Head_Right,\n"
     "Foot_Supine, Foot_Prone, Foot_Left or Foot_Right) instead of\n"
     "as its VisuSubjectPosition says; the voxels stay; the\n"
     "sidecar keeps the recorded value and adds SubjectPositionUsed;\n"
     "NIfTI-1 OUTPUT and --bids only (it wins over a map's pose rule)",
     Action::Take, nullptr, "POS", nullptr, false, nullptr, kSubjectPositions, ChoosePosition},
    {"--subject-type", nullptr, nullptr, false, false,
     "take the subject as TYPE (Biped, Quadruped, Phantom, Other or\n"
     "OtherAnimal) instead of its VisuSubjectType: whether the\n"
     "animal's axes apply; the sidecar adds SubjectTypeUsed;\n"
     "NIfTI-1 OUTPUT and --bids only",
     Action::Take, nullptr, "TYPE", nullptr, false, nullptr, kSubjectTypes, ChooseSubjectType},
    {"--task", nullptr, nullptr, false, false,
     "with --task-list: the line, from 1 (SLURM_ARRAY_TASK_ID)", Action::Take, nullptr, "N",
     TakeTask, true},
    {"--bids-map", nullptr, nullptr, false, false,
     "place series by the rules of FILE instead of the\n"
     "built-in map",
     Action::Take, nullptr, "FILE", TakeText<&Options::bidsMap>, true},
    {"--bids-participants", nullptr, nullptr, false, false,
     "merge FILE, a tab-separated table of the lab's\n"
     "animals (participant_id, then species, strain, sex,\n"
     "...), into participants.tsv",
     Action::Take, nullptr, "FILE", TakeText<&Options::bidsParticipants>, true},
    {"--bids-subject", nullptr, nullptr, false, false,
     "with one STUDY: the subject label instead of the\n"
     "study's own",
     Action::Take, nullptr, "LABEL", TakeText<&Options::bidsSubject>, true},
    {"--bids-session", nullptr, nullptr, false, false,
     "with one STUDY: the session label instead of the\n"
     "study's own",
     Action::Take, nullptr, "LABEL", TakeText<&Options::bidsSession>, true},
    {"--help", "-h", nullptr, false, false, "show this text and exit", Action::Help},
    {"--version", nullptr, nullptr, false, false, "show the version and exit", Action::Version},
};

// This text and the three below serve two outputs: Usage prints them with these line breaks, and
// ConvertManPage joins the lines and escapes them for roff. They must therefore stay plain text,
// since roff markup written here would show up literally in both.
constexpr const char* kDescription =
    "Converts one reconstructed scanner series (reco, acqp, optional method, 2dseq) into an\n"
    "Analyze 7.5 pair OUTPUT.hdr + OUTPUT.img, and writes .bval/.bvec for a diffusion scan;\n"
    "an OUTPUT ending in .nii (or .nii.gz, compressed) writes NIfTI-1 files instead, placed in\n"
    "the scanner's world coordinates from the series' visu_pars, each with a JSON sidecar\n"
    "(stem.json) and, for a diffusion scan, FSL tables in the image's axes (stem.bval/.bvec).\n";

constexpr const char* kNiftiNames =
    "NIfTI-1 names: one file per slice package (stem_p1.nii, stem_p2.nii ... when there are\n"
    "several), and with --split one per volume (stem1.nii ..., or stem_p1_1.nii ...).\n";

constexpr const char* kBidsIntro =
    "BIDS datasets (series placed by a map of method and protocol patterns; see the README):\n";

constexpr const char* kMessagesAndExit =
    "Messages go to standard error, one line each; each image file written is printed on\n"
    "standard output (not the headers, sidecars and tables beside it). Exit status: 0 when\n"
    "every series was converted (a NIfTI-1 run that could not write diffusion tables warns and\n"
    "still counts), 1 when any conversion stopped or failed, 2 for a usage error; 130, 143 or\n"
    "129 after SIGINT, SIGTERM or SIGHUP, which leave no partial file behind (a --split run\n"
    "keeps the whole files it completed, says how far it got and prints them). In a batch,\n"
    "every message line starts with the series folder it is about.\n";

// An entry as the help lists it: its name, and the argument it takes.
std::string Spelled(const CommandEntry& e) {
  // Uses argument, not formOperands, so --task-list is listed as "--task-list FILE" here although
  // its usage line goes on with "--task N".
  return e.argument ? std::string(e.name) + " " + e.argument : std::string(e.name);
}

// The entries of one list, each name in a column three wider than the longest, the help beside
// it and its further lines under the first.
std::string EntryList(bool besideOperands, bool bids = false) {
  std::size_t width = 0;
  // The BIDS block is printed by two calls, one for each value of besideOperands, so with bids set
  // the width is measured over both halves and their help columns line up. The longest name there,
  // "--bids-participants FILE", has 24 characters, which gives a width of 27. Outside that block
  // each list has a width of its own.
  for (const CommandEntry& e : kCommandLine)
    if ((e.besideOperands == besideOperands || bids) && e.bids == bids)
      width = std::max(width, Spelled(e).size() + 3);
  std::string out;
  for (const CommandEntry& e : kCommandLine) {
    if (e.besideOperands != besideOperands || e.bids != bids) continue;
    std::string first = Spelled(e);
    // Only pads, never cuts: each entry printed here also took part in the width loop above, so
    // its name is at least three characters shorter than width.
    first.resize(width, ' ');
    out += "  " + first;
    const std::string help = e.help;
    for (std::size_t at = 0;;) {
      const std::size_t end = help.find('\n', at);
      // On the last line end is npos, and end - at is then a huge count that substr trims to what
      // is left of the text. That is why the check for the end comes after the line is added, and
      // why help without any line break still prints.
      out += help.substr(at, end - at) + "\n";
      if (end == std::string::npos) break;
      // Two more than width, to match the two spaces put before the name on the entry's first
      // line.
      out += std::string(width + 2, ' ');
      at = end + 1;
    }
  }
  return out;
}

}  // namespace

std::span<const CommandEntry> CommandLine() {
  // The span points at the static table, so it and pointers to its entries stay valid as long as
  // the program runs.
  return kCommandLine;
}

bool IsOperand(const CommandEntry& e) {
  // The leading hyphen is the whole distinction, so an option has to be entered with it and an
  // operand without it. An operand entered with a hyphen would become something OptionNamed can
  // find, though it has nothing to set.
  return e.name[0] != '-';
}

const std::string& Usage() {
  // Built on the first call and kept, so the reference returned stays valid for the rest of the
  // run and later calls cost nothing.
  static const std::string text = [] {
    std::string operands;
    for (const CommandEntry& e : kCommandLine)
      if (IsOperand(e)) operands += std::string(" ") + e.name;
    std::string t = "Usage: palomir-convert [OPTIONS]" + operands + "\n";
    // Adds one line for each entry that opens a form, indented by seven spaces to sit under the
    // text after "Usage: ". For --studies, formLead comes first and gives "palomir-convert --list
    // --studies ARCHIVE". The inner test on formOperands avoids a trailing space when it is empty.
    for (const CommandEntry& e : kCommandLine)
      if (e.formOperands)
        t += std::string("       palomir-convert ") + (e.formTakesOptions ? "[OPTIONS] " : "") +
             (e.formLead ? std::string(e.formLead) + " " : "") + e.name +
             (*e.formOperands ? " " : "") + e.formOperands + "\n";
    // The blank line right after the usage lines is more than spacing: ConvertManPage reads the
    // synopsis up to the first empty line, so without it the description would be taken for
    // further forms. The two BIDS lists follow each other without a gap, as one block.
    return t + "\n" + kDescription + "\n" + EntryList(true) + "\n" + kNiftiNames + "\n" +
           "Options:\n" + EntryList(false) + "\n" + kBidsIntro + EntryList(true, true) +
           EntryList(false, true) + "\n" + kMessagesAndExit;
  }();
  return text;
}

const CommandEntry* OptionNamed(const std::string& arg) {
  // Only a whole match counts, so a shortened name or "--task=3" finds nothing. Operand entries
  // are skipped, otherwise a file that happens to be called INPUT would be mistaken for an entry.
  // The alias is tested for null first because comparing a string with a null pointer is
  // undefined.
  for (const CommandEntry& e : kCommandLine)
    if (!IsOperand(e) && (arg == e.name || (e.alias && arg == e.alias))) return &e;
  return nullptr;
}

std::string Take(const CommandEntry& e, Options& options, const std::string& value) {
  // Meant for entries whose action is Take: one without choices must have a taker, as the pointer
  // is called unchecked. With choices, the entry's take is ignored and choose receives the index
  // instead.
  if (!e.choices) return e.take(options, value);
  const std::vector<std::string> choices = ChoicesOf(e.choices);
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (value == choices[i]) {
      e.choose(options, i);
      return "";
    }
  std::string named;
  // Joins the words as a sentence would: "a, b or c" for three, "a or b" for two. For --orient the
  // message reads "--orient takes scanner or animal, not 'x'". The comparison above is exact, so
  // "Animal" gets this message too.
  for (std::size_t i = 0; i < choices.size(); ++i)
    named += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
  return std::string(e.name) + " takes " + named + ", not '" + value + "'";
}
namespace {

// Text made safe for roff: backslashes and hyphens spelled as roff spells them, and a line
// that would start with a control character kept as text.
std::string Roff(const std::string& text) {
  // The first pass spells out backslashes and hyphens one character at a time, so the backslashes
  // it adds are not escaped again. The "\&" of the second pass has to come after it for the same
  // reason: in the first pass's input its backslash would be turned into text.
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  std::string safe;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    // "\&" prints nothing but moves the dot or quote off the start of the line, where roff would
    // read it as a request. A line ".nii or" becomes "\&.nii or"; without it the line would vanish
    // from the page.
    if (out[at] == '.' || out[at] == '\'') safe += "\\&";
    safe += out.substr(at, end - at);
    if (end < out.size()) safe += '\n';
    // Steps past the line break. On a last line without one, this goes beyond the end of the text
    // and stops the loop.
    at = end + 1;
  }
  return safe;
}

// The help's lines as one paragraph: a manual page fills its own lines.
std::string Joined(const std::string& lines) {
  std::string out = lines;
  // Breaks become spaces one for one, so a final break leaves a trailing space. Joining happens
  // before Roff at each call, so a help line that begins with ".nii.gz" ends up in mid-line, where
  // its dot is harmless.
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::string ManHeader(const char* name, const char* summary, const std::string& version) {
  std::string upper = name;
  // The lambda takes an unsigned char because toupper is undefined for the negative values a plain
  // char may hold.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The empty quoted field holds the place of the date, so the version lands in the field after
  // it. ".nh" turns hyphenation off, which keeps roff from breaking option names and paths with
  // hyphens a reader might copy.
  return ".TH " + upper + " 1 \"\" \"palomir " + version + "\" \"User Commands\"\n" +
         ".nh\n.SH NAME\n" + Roff(name) + " \\- " + Roff(summary) + "\n";
}

// The entries of one list of --help as tagged paragraphs.
std::string ManEntries(bool besideOperands, bool bids) {
  std::string out;
  for (const CommandEntry& e : kCommandLine) {
    if (e.besideOperands != besideOperands || e.bids != bids) continue;
    // After .TP the next line is the tag and what follows is the indented text, so exactly one tag
    // line has to be written before the help.
    out += ".TP\n";
    // A form's operands begin with the option's own argument, when it takes one.
    const char* operands = e.formOperands && *e.formOperands ? e.formOperands : e.argument;
    if (IsOperand(e))
      out += ".I " + Roff(e.name);
    else if (operands)
      out += ".BI \"" + Roff(e.name) + " \" \"" + Roff(operands) + "\"";
    else
      out += ".B " + Roff(e.name);
    out += "\n" + Roff(Joined(e.help)) + "\n";
  }
  return out;
}

}  // namespace

std::string ConvertManPage(const std::string& version) {
  std::string page = ManHeader(
      "palomir-convert", "convert reconstructed ParaVision MRI series to Analyze, NIfTI-1 and BIDS",
      version);
  page += ".SH SYNOPSIS\n";
  std::istringstream usage(Usage());
  // Stops at the blank line that ends the usage lines in Usage.
  for (std::string line; std::getline(usage, line) && !line.empty();) {
    const std::size_t at = line.find("palomir-convert");
    // Skips the 15 letters of the program's name and the space after it, so both "Usage: " and the
    // indent of later lines drop away. The name is written again in bold, and .br keeps each form
    // on a line of its own.
    page += ".B palomir-convert\n" + Roff(line.substr(at + 16)) + "\n.br\n";
  }
  page += ".SH DESCRIPTION\n" + Roff(Joined(kDescription)) + "\n";
  // These calls together cover the four combinations of besideOperands and bids, in the order
  // Usage prints them, so each table entry appears once on the page.
  page += ".SH OPERANDS AND FORMS\n" + ManEntries(true, false);
  page += ".PP\n" + Roff(Joined(kNiftiNames)) + "\n";
  page += ".SH OPTIONS\n" + ManEntries(false, false);
  page += ".SH BIDS DATASETS\n" + Roff(Joined(kBidsIntro)) + "\n" + ManEntries(true, true) +
          ManEntries(false, true);
  page += ".SH EXIT STATUS\n" + Roff(Joined(kMessagesAndExit)) + "\n";
  page +=
      ".SH SEE ALSO\n.BR palomir (1)\n.PP\nThe README, installed as "
      "/usr/share/doc/palomir/README.md, describes every format, rule and example.\n";
  return page;
}

std::string WindowManPage(const std::string& version) {
  std::string page = ManHeader(
      "palomir", "window program that converts reconstructed ParaVision MRI series", version);
  // Macros stay outside Roff and prose goes through it: an escaped macro line would be printed as
  // text. Nothing below is read from the table, so the options this prose names must be kept in
  // step with it by hand.
  page += ".SH SYNOPSIS\n.B palomir\n.RI [ STUDY ]\n.SH DESCRIPTION\n" +
          Roff(
              "The window program over the same engine as palomir-convert(1). Single asks for "
              "any file of a series (reco, acqp, 2dseq, ...) and then for the output name; "
              "Batch asks for a study's subject file and one output name, and converts every "
              "scan folder beside it; About names the program and its version. Dropping a "
              "series folder, or a file of a series, onto the window converts it. The output "
              "name's extension chooses the format, as for palomir-convert.") +
          "\n";
  page += ".SS The study window\n" +
          Roff(
              "Study opens a window of its own on a study: every reconstruction in a table "
              "with the facts palomir-convert --list shows and a picture of its middle slice, "
              "drawn in the background; a series that would not convert is greyed, with its "
              "reason. The selected row is shown larger, a plane along each axis, with sliders "
              "through its slices and volumes, its geometry and intensity scale. Ticked rows "
              "convert into an output folder as Analyze, .nii or .nii.gz, in the scanner's or "
              "the animal's axes, with or without x10, each named SCAN_RECO as palomir-convert "
              "names an OUTPUT; Make BIDS dataset shows where each series would go, or why it "
              "is left out, before Write dataset writes it as palomir-convert --bids does. A "
              "run works in the background, with a progress bar and Cancel, and ends with a "
              "report of the files written and an Open folder button. A study is opened with "
              "Open study..., by dropping its folder onto the study window, or from the "
              "command line.") +
          "\n.TP\n.I STUDY\n" +
          Roff("A study folder (or its subject file) to open in the study window at start.") + "\n";
  page += ".SH FILES\n.TP\n.I ~/.config/palomir/palomir.ini\n" +
          Roff(
              "The settings: the last input path, the last output name and the options "
              "(in $XDG_CONFIG_HOME/palomir/ when that is set). A palomir.ini beside the "
              "program that can be written is used instead.") +
          "\n";
  page += ".SH SEE ALSO\n.BR palomir-convert (1)\n";
  return page;
}

std::string BashCompletion() {
  std::string options, choices;
  for (const CommandEntry& e : kCommandLine) {
    if (IsOperand(e)) continue;
    // Each option is added before the test on its action, so flags are completed too. Aliases are
    // left out, which means "-h" is not offered.
    options += (options.empty() ? "" : " ") + std::string(e.name);
    if (e.action != Action::Take) continue;
    if (e.choices)
      choices += std::string("    ") + e.name + ") COMPREPLY=($(compgen -W '" + e.choices +
                 "' -- \"$cur\")); return ;;\n";
  }
  // An empty answer leaves it to bash's own completion of file names (-o default), which is
  // what the operands and a FILE need (and harmless for a label or a number).
  std::string script =
      "# bash completion for palomir-convert                         -*- shell-script -*-\n"
      "_palomir_convert() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  COMPREPLY=()\n"
      "  case $prev in\n" +
      choices;
  script +=
      "  esac\n"
      "  if [[ $cur == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W '" +
      options +
      "' -- \"$cur\"))\n"
      "  fi\n"
      "} &&\n"
      "  complete -o default -F _palomir_convert palomir-convert\n";
  return script;
}

}  // namespace palomir::cli
