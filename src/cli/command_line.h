// The command line of palomir-convert, declared once: the parser, the usage text, --help,
// the manual page and the shell completion all read the one table behind these functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace palomir::cli {

struct Options {
  bool split = false;
  bool x10 = false;      // --x10
  bool noScale = false;  // --no-scale
  bool epiBigEndian = false;
  bool batch = false;
  bool list = false;
  bool json = false;
  bool animalAxes = false;  // --orient animal
  bool bids = false;
  bool bidsIndex = false;
  bool bidsPrintMap = false;
  std::string bidsMap, bidsSubject, bidsSession;
  bool studies = false;  // --list --studies
  std::string taskList;  // --task-list FILE
  std::size_t task = 0;  // --task N, 1-based; 0 when not given
  std::vector<std::string> operands;
};

// What an entry of the command line does when given: Take reads the argument after it.
enum class Action { Help, Version, Set, Take };

// One entry of the command line: the parser, the usage lines and the help text all read this
// table. An option that picks another form of the command names that form's operands; the
// operands themselves are entries too, listed but never parsed.
struct CommandEntry {
  const char* name;          // "--split", or an operand ("INPUT")
  const char* alias;         // another spelling the parser takes, not listed ("-h"); or nullptr
  const char* formOperands;  // the operands of the form this option picks; or nullptr
  bool formTakesOptions;     // whether that form's usage line shows [OPTIONS]
  bool besideOperands;       // listed with INPUT and OUTPUT, not under Options
  const char* help;          // its lines, '\n' between them
  Action action = Action::Set;
  bool Options::*sets = nullptr;  // with Action::Set: the field it sets, and to what
  bool value = true;
  const char* argument = nullptr;  // with Action::Take: what the argument after it names
  std::string (*take)(Options&, const std::string&) = nullptr;  // sets it, or says what is wrong
  bool bids = false;               // listed in the help's own block for BIDS datasets
  const char* formLead = nullptr;  // what comes before the name in the form's usage line
  const char* choices = nullptr;   // with Action::Take: the only values it takes, ' ' between
};

// The entries, in the order --help lists them.
std::span<const CommandEntry> CommandLine();

bool IsOperand(const CommandEntry& e);

// The text of --help, and the one a usage error shows after its problem.
const std::string& Usage();

// The option an argument spells; nullptr when none does.
const CommandEntry* OptionNamed(const std::string& arg);

// The manual page (roff, section 1) of palomir-convert and of the window program palomir.
std::string ConvertManPage(const std::string& version);
std::string WindowManPage(const std::string& version);

// A bash completion script for palomir-convert: its options, their choices, and files.
std::string BashCompletion();

}  // namespace palomir::cli
