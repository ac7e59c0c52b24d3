// The command line of palomir-convert, declared once: the parser, the usage text, --help,
// the manual page and the shell completion all read the one table behind these functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/convert_options.h"

namespace palomir::cli {

// What the command line asks for. The run's own options are the engine's one value, filled by
// the table as it is parsed; scaleX10 is settled with the output (see x10 and noScale).
struct Options {
  ConvertOptions convert;    // split, epiBigEndian and animalAxes (--orient) from the table
  bool x10 = false;          // --x10
  bool noScale = false;      // --no-scale
  bool orientGiven = false;  // --orient, either way (--bids takes the animal's axes without it)
  bool batch = false;
  bool list = false;
  bool json = false;
  bool bids = false;
  bool bidsIndex = false;
  bool bidsPrintMap = false;
  std::string bidsMap, bidsSubject, bidsSession;
  std::string bidsParticipants;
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
  void (*set)(Options&) = nullptr;  // with Action::Set: what giving it sets
  const char* argument = nullptr;   // with Action::Take: what the argument after it names
  std::string (*take)(Options&, const std::string&) = nullptr;  // sets it, or says what is wrong
  bool bids = false;               // listed in the help's own block for BIDS datasets
  const char* formLead = nullptr;  // what comes before the name in the form's usage line
  // With Action::Take: the only values it takes, ' ' between them, and what choosing the one at
  // an index sets; any other value is refused naming them (Take below).
  const char* choices = nullptr;
  void (*choose)(Options&, std::size_t) = nullptr;
};

// The entries, in the order --help lists them.
std::span<const CommandEntry> CommandLine();

bool IsOperand(const CommandEntry& e);

// The text of --help, and the one a usage error shows after its problem.
const std::string& Usage();

// The option an argument spells; nullptr when none does.
const CommandEntry* OptionNamed(const std::string& arg);

// Gives a Take entry its value: one of its choices, or what its own taker accepts. The problem
// with the value; empty when it is taken.
std::string Take(const CommandEntry& e, Options& options, const std::string& value);

// The manual page (roff, section 1) of palomir-convert and of the window program palomir.
std::string ConvertManPage(const std::string& version);
std::string WindowManPage(const std::string& version);

// A bash completion script for palomir-convert: its options, their choices, and files.
std::string BashCompletion();

}  // namespace palomir::cli
