// palomir-convert: the conversion engine without the window. Messages the window would show in
// a box go to standard error, one line each, so scripts can compare them byte for byte.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define PALOMIR_ISATTY(f) _isatty(_fileno(f))
#else
#include <sys/ioctl.h>
#include <unistd.h>
#define PALOMIR_ISATTY(f) isatty(fileno(f))
#endif

#include "bids/bids_dataset.h"
#include "bids/bids_labels.h"
#include "bids/bids_map.h"
#include "common/fileio.h"
#include "common/outputs.h"
#include "common/paths.h"
#include "common/window_services.h"
#include "conversion/batch.h"
#include "conversion/bids_run.h"
#include "conversion/travic.h"
#include "series/study_list.h"

namespace {

namespace fs = std::filesystem;

struct Options {
  bool split = false;
  bool scale = true;
  bool epiBigEndian = false;
  bool batch = false;
  bool list = false;
  bool bids = false;
  bool bidsIndex = false;
  bool bidsPrintMap = false;
  std::string bidsMap, bidsSubject, bidsSession;
  std::vector<std::string> operands;
};

// What an entry of the command line does when given.
enum class Action { Help, Version, Set, Value };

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
  std::string Options::*takes = nullptr;  // with Action::Value: the field the next argument sets
  const char* valueName = nullptr;        // and what the help calls that argument
  bool bids = false;                      // listed in the help's own block for BIDS datasets
};

const CommandEntry kCommandLine[] = {
    {"INPUT", nullptr, nullptr, false, true,
     "any file of the series (e.g. .../pdata/1/2dseq or .../acqp), or its folder"},
    {"OUTPUT", nullptr, nullptr, false, true,
     "output name; its extension picks the format: .nii or .nii.gz for NIfTI-1,\n"
     "any other is replaced by .img (.hdr beside it)"},
    {"--batch", nullptr, "SUBJECT OUTPUT", true, true,
     "convert every scan folder beside SUBJECT (the subject file, or the subject\n"
     "folder itself); scan folder N is written as OUTPUT-stem + N + \"x\" + the\n"
     "extension (.img, .nii or .nii.gz)",
     Action::Set, &Options::batch},
    {"--list", nullptr, "STUDY", false, true,
     "show every reconstruction under the study or subject folder STUDY, one line\n"
     "each (scan, reco, protocol, method, matrix, slices, volumes, word type, whether\n"
     "it has a visu_pars, a note when it would not convert); columns aligned on a\n"
     "terminal, separated by tabs otherwise; nothing is written",
     Action::Set, &Options::list},
    {"--bids", nullptr, "DATASET STUDY [STUDY ...]", true, true,
     "convert every reconstruction of each ParaVision study\n"
     "folder STUDY into the BIDS dataset DATASET (created when\n"
     "missing, else added to), placed by the BIDS map; always\n"
     "millimetres in the scanner frame; the series left out\n"
     "are listed at the end, each with its reason",
     Action::Set, &Options::bids, true, nullptr, nullptr, true},
    {"--bids-index", nullptr, "DATASET", false, true,
     "rebuild the dataset's participants.tsv and\n"
     "participants.json alone",
     Action::Set, &Options::bidsIndex, true, nullptr, nullptr, true},
    {"--bids-print-map", nullptr, "", false, true,
     "print the built-in BIDS map (a start for a --bids-map\n"
     "file)",
     Action::Set, &Options::bidsPrintMap, true, nullptr, nullptr, true},
    {"--split", nullptr, nullptr, false, false,
     "write each volume of a 4D series as its own numbered 3D file (pair)", Action::Set,
     &Options::split},
    {"--no-scale", nullptr, nullptr, false, false,
     "keep voxel sizes as read (by default they are multiplied by 10;\n"
     "for NIfTI-1 the whole affine is, and --no-scale gives millimetres)",
     Action::Set, &Options::scale, false},
    {"--epi-bigendian", nullptr, nullptr, false, false,
     "treat EPI acquisitions as big-endian (old scanner software)", Action::Set,
     &Options::epiBigEndian},
    {"--bids-map", nullptr, nullptr, false, false,
     "place series by the rules of FILE instead of the\n"
     "built-in map",
     Action::Value, nullptr, true, &Options::bidsMap, "FILE", true},
    {"--bids-subject", nullptr, nullptr, false, false,
     "with one STUDY: the subject label instead of the\n"
     "study's own",
     Action::Value, nullptr, true, &Options::bidsSubject, "LABEL", true},
    {"--bids-session", nullptr, nullptr, false, false,
     "with one STUDY: the session label instead of the\n"
     "study's own",
     Action::Value, nullptr, true, &Options::bidsSession, "LABEL", true},
    {"--help", "-h", nullptr, false, false, "show this text and exit", Action::Help},
    {"--version", nullptr, nullptr, false, false, "show the version and exit", Action::Version},
};

bool IsOperand(const CommandEntry& e) {
  return e.name[0] != '-';
}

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
    "129 after SIGINT, SIGTERM or SIGHUP, which leave no partial file behind.\n";

// The entries of one list, each name in a column three wider than the longest, the help beside
// it and its further lines under the first.
std::string EntryList(bool besideOperands, bool bids = false) {
  auto shown = [](const CommandEntry& e) {
    return std::string(e.name) + (e.valueName ? std::string(" ") + e.valueName : "");
  };
  std::size_t width = 0;
  for (const CommandEntry& e : kCommandLine)
    if ((e.besideOperands == besideOperands || bids) && e.bids == bids)
      width = std::max(width, shown(e).size() + 3);
  std::string out;
  for (const CommandEntry& e : kCommandLine) {
    if (e.besideOperands != besideOperands || e.bids != bids) continue;
    std::string first = shown(e);
    first.resize(width, ' ');
    out += "  " + first;
    const std::string help = e.help;
    for (std::size_t at = 0;;) {
      const std::size_t end = help.find('\n', at);
      out += help.substr(at, end - at) + "\n";
      if (end == std::string::npos) break;
      out += std::string(width + 2, ' ');
      at = end + 1;
    }
  }
  return out;
}

// The text of --help, and the one a usage error shows after its problem.
const std::string& Usage() {
  static const std::string text = [] {
    std::string operands;
    for (const CommandEntry& e : kCommandLine)
      if (IsOperand(e)) operands += std::string(" ") + e.name;
    std::string t = "Usage: palomir-convert [OPTIONS]" + operands + "\n";
    for (const CommandEntry& e : kCommandLine)
      if (e.formOperands)
        t += std::string("       palomir-convert ") + (e.formTakesOptions ? "[OPTIONS] " : "") +
             e.name + (*e.formOperands ? " " : "") + e.formOperands + "\n";
    return t + "\n" + kDescription + "\n" + EntryList(true) + "\n" + kNiftiNames + "\n" +
           "Options:\n" + EntryList(false) + "\n" + kBidsIntro + EntryList(true, true) +
           EntryList(false, true) + "\n" + kMessagesAndExit;
  }();
  return text;
}

// The option an argument spells; nullptr when none does.
const CommandEntry* OptionNamed(const std::string& arg) {
  for (const CommandEntry& e : kCommandLine)
    if (!IsOperand(e) && (arg == e.name || (e.alias && arg == e.alias))) return &e;
  return nullptr;
}

// Terminal width for the progress line; 80 when it cannot be asked.
int TerminalColumns() {
#ifndef _WIN32
  winsize ws{};
  if (ioctl(fileno(stderr), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
  return 80;
}

// The window's services on a terminal: message boxes become stderr lines, the status line and
// progress bar become one self-erasing line, drawn only when a person is watching.
class ConsoleServices : public palomir::WindowServices {
 public:
  ConsoleServices(bool epiBigEndian, bool drawProgress)
      : epiBigEndian_(epiBigEndian), drawProgress_(drawProgress) {}
  ~ConsoleServices() override { ClearLine(); }

  void ShowMessage(const std::string& text) override {
    ClearLine();
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    Draw();
  }
  // The output name is always given on the command line, so a run never asks.
  bool AskOutputName(std::string&) override { return false; }
  void SetStatusText(const std::string& text) override {
    status_ = text;
    if (status_.empty()) {
      ClearLine();
    } else {
      Draw();
    }
  }
  void RepaintWindow() override {}
  void SetProgressMax(int max) override {
    max_ = max;
    Draw();
  }
  void SetProgressPosition(int position) override {
    position_ = position;
    if (Percent() != drawnPercent_) Draw();
  }
  void ProcessPendingEvents() override {}
  bool EpiBigEndian() override { return epiBigEndian_; }

 private:
  int Percent() const {
    if (max_ <= 0) return 0;
    return static_cast<int>(static_cast<long long>(position_) * 100 / max_);
  }

  void Draw() {
    if (!drawProgress_ || status_.empty()) return;
    const int percent = Percent();
    constexpr int kBarWidth = 20;
    const int filled = percent * kBarWidth / 100;
    std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] " +
                       std::to_string(percent) + "% " + status_;
    const std::size_t room = static_cast<std::size_t>(TerminalColumns() - 1);
    if (line.size() > room) line.resize(room);
    std::fputs(("\r" + line + "\033[K").c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
    drawnPercent_ = percent;
  }

  void ClearLine() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
    drawnPercent_ = -1;
  }

  bool epiBigEndian_;
  bool drawProgress_;
  std::string status_;
  int max_ = 0;
  int position_ = 0;
  bool drawn_ = false;
  int drawnPercent_ = -1;
};

int UsageError(const std::string& problem) {
  std::fprintf(stderr, "palomir-convert: %s\n%s", problem.c_str(), Usage().c_str());
  return 2;
}

// A usage error about one path: a single line that names it.
int PathError(const std::string& problem) {
  std::fprintf(stderr, "palomir-convert: %s\n", problem.c_str());
  return 2;
}

// The OUTPUT folder must exist and take new files; empty when it does.
std::string OutputFolderProblem(const std::string& output) {
  const std::string folder = palomir::FolderPart(output);
  if (!palomir::FolderExists(folder)) return "the folder of OUTPUT does not exist: " + folder;
#ifndef _WIN32
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return "the folder of OUTPUT cannot be written: " + folder + ": " + std::strerror(errno);
#endif
  return "";
}

// An interrupted run takes back every file it has not completed, then ends as the signal asks.
extern "C" void OnTerminatingSignal(int signal) {
  palomir::RemoveLiveOutputs();
  _exit(128 + signal);
}

void InstallSignalCleanup() {
#ifndef _WIN32
  struct sigaction action {};
  action.sa_handler = OnTerminatingSignal;
  sigfillset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
#else
  for (const int signal : {SIGINT, SIGTERM}) std::signal(signal, OnTerminatingSignal);
#endif
}

// Absolute and without "." or ".." parts: the study-file search walks up the path's text.
std::string AbsolutePath(const std::string& path) {
  return fs::absolute(fs::path(path)).lexically_normal().string();
}

// A folder given where a file of it is expected stands for a file inside that folder.
std::string FileInside(const std::string& path, const std::string& name) {
  if (!palomir::FolderExists(path)) return path;
  std::string inside = path;
  if (inside.empty() || !palomir::IsPathSeparator(inside.back()))
    inside += palomir::PathSeparator();
  return inside + name;
}

// --list STUDY: a look at a study before converting it. Exit 0 whatever the series hold.
int ListStudyFolder(const std::string& study) {
  if (study.empty()) return PathError("STUDY is empty");
  const std::string folder = AbsolutePath(study);
  if (!palomir::FolderExists(folder)) return UsageError("no study folder " + study);
  const palomir::StudyListing listing = palomir::ListStudy(folder);
  const std::string text = palomir::FormatStudyListing(listing, PALOMIR_ISATTY(stdout) != 0);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

// --bids DATASET STUDY...: every reconstruction of the studies placed in the dataset or listed
// as skipped. Exit 1 when a study could not be read at all (the others are still converted).
int RunBids(const Options& options) {
  if (options.operands.size() < 2)
    return UsageError(options.operands.empty() ? "missing operand" : "missing STUDY");
  if (options.split) return UsageError("--split does not go with --bids");
  if ((!options.bidsSubject.empty() || !options.bidsSession.empty()) &&
      options.operands.size() != 2)
    return UsageError("--bids-subject and --bids-session take one STUDY");
  if (options.operands[0].empty()) return PathError("DATASET is empty");
  for (const char* label : {"subject", "session"}) {
    const std::string& given = label[1] == 'u' ? options.bidsSubject : options.bidsSession;
    if (!given.empty() && palomir::BidsLabel(given).empty())
      return PathError(std::string("the ") + label + " label has no letters or digits: " + given);
  }
  palomir::BidsOptions run;
  run.dataset = AbsolutePath(options.operands[0]);
  if (palomir::FileExists(run.dataset))
    return PathError("DATASET is a file, not a folder: " + options.operands[0]);
  if (palomir::DatasetStateOf(run.dataset) == palomir::DatasetState::Other)
    return PathError("DATASET is not empty and not a dataset that palomir-convert wrote: " +
                     options.operands[0]);
  for (std::size_t i = 1; i < options.operands.size(); ++i) {
    if (options.operands[i].empty()) return PathError("STUDY is empty");
    run.studies.push_back(AbsolutePath(options.operands[i]));
  }
  run.subject = options.bidsSubject;
  run.session = options.bidsSession;
  std::optional<palomir::BidsMap> map;
  if (!options.bidsMap.empty()) {
    try {
      palomir::InFile in(options.bidsMap);
      map = palomir::BidsMap::Parse(in.ReadAll(1u << 20), options.bidsMap);
    } catch (const palomir::RunError& e) {
      return PathError(e.what());
    }
    run.map = &*map;
  }
  ConsoleServices services(options.epiBigEndian, PALOMIR_ISATTY(stderr) != 0);
  std::vector<palomir::WrittenFile> written;
  const palomir::BidsReport report = palomir::RunBids(services, run, &written);
  for (const auto& file : written)
    if (file.kind == palomir::OutputKind::Image) std::printf("%s\n", file.path.c_str());
  auto print = [&](palomir::BidsOutcome outcome, const char* title) {
    std::size_t n = 0;
    for (const auto& s : report.series) n += s.outcome == outcome;
    if (n == 0) return;
    std::printf("%s (%zu):\n", title, n);
    for (const auto& s : report.series) {
      if (s.outcome != outcome) continue;
      if (outcome == palomir::BidsOutcome::Skipped) {
        std::printf("  %s (%s, %s): %s\n", s.series.c_str(),
                    s.protocol.empty() ? "no protocol" : s.protocol.c_str(),
                    s.method.empty() ? "no method" : s.method.c_str(), s.reason.c_str());
      } else {
        for (const auto& image : s.images)
          std::printf("  %s: %s\n", s.series.c_str(), image.c_str());
      }
    }
  };
  print(palomir::BidsOutcome::Present, "Already in the dataset");
  print(palomir::BidsOutcome::Skipped, "Skipped");
  std::fflush(stdout);
  for (const std::string& message : report.failedStudies) services.ShowMessage(message);
  return report.failedStudies.empty() ? 0 : 1;
}

int Run(const Options& options) {
  ConsoleServices services(options.epiBigEndian, PALOMIR_ISATTY(stderr) != 0);
  auto convert = [&](const std::string& input, const std::string& output,
                     const palomir::ConvertOptions& runOptions) {
    // The images the run put in place, also when it then failed (a refused diffusion table).
    std::vector<palomir::WrittenFile> written;
    const bool completed = palomir::Travic(services, input, output, runOptions, &written);
    for (const auto& file : written)
      if (file.kind == palomir::OutputKind::Image) std::printf("%s\n", file.path.c_str());
    std::fflush(stdout);
    return completed;
  };

  if (options.operands[0].empty()) return PathError("INPUT is empty");
  if (options.operands[1].empty()) return PathError("OUTPUT is empty");
  const std::string outputArg = AbsolutePath(options.operands[1]);
  if (palomir::FileNamePart(outputArg).empty() || palomir::FolderExists(outputArg))
    return UsageError("OUTPUT is a folder, not a file name: " + options.operands[1]);
  if (const std::string problem = OutputFolderProblem(outputArg); !problem.empty())
    return PathError(problem);
  if (options.batch) {
    // A mistyped subject would otherwise make its parent folder the subject folder.
    const std::string given = AbsolutePath(options.operands[0]);
    if (!palomir::FileExists(given) && !palomir::FolderExists(given))
      return UsageError("no subject file or folder " + options.operands[0]);
    const std::string subject = FileInside(given, "subject");
    palomir::BatchChoices choices;
    choices.SaveName = [&] { return outputArg; };
    choices.Split4Dto3D = [&] { return options.split; };
    choices.ScaleFOVx10 = [&] { return options.scale; };
    return palomir::RunBatch(subject, choices, palomir::ConvertFunction(convert)) ? 0 : 1;
  }

  const std::string input = FileInside(AbsolutePath(options.operands[0]), "acqp");
  // The name the save chooser would have settled on.
  const std::string imageName = palomir::ChosenImageName(outputArg);
  palomir::ConvertOptions runOptions;
  runOptions.split = options.split;
  runOptions.scaleX10 = options.scale;
  return convert(input, imageName, runOptions) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      options.operands.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (const CommandEntry* option = OptionNamed(arg); !option) {
      return UsageError("unknown option " + arg);
    } else if (option->action == Action::Help) {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    } else if (option->action == Action::Version) {
      std::printf("palomir-convert %s\n", PALOMIR_VERSION);
      return 0;
    } else if (option->action == Action::Value) {
      if (i + 1 >= argc)
        return UsageError(std::string(option->name) + " needs " + option->valueName);
      options.*(option->takes) = argv[++i];
    } else {
      options.*(option->sets) = option->value;
    }
  }
  if (options.list && options.batch) return UsageError("--list and --batch do not go together");
  const int forms =
      options.batch + options.list + options.bids + options.bidsIndex + options.bidsPrintMap;
  if (forms > 1)
    return UsageError(
        "--batch, --list, --bids, --bids-index and --bids-print-map do not go together");
  if (!options.bids &&
      (!options.bidsMap.empty() || !options.bidsSubject.empty() || !options.bidsSession.empty()))
    return UsageError("--bids-map, --bids-subject and --bids-session go with --bids");
  if (options.bidsPrintMap) {
    if (!options.operands.empty()) return UsageError("too many operands");
    std::fputs(palomir::BidsMap::BuiltInText().c_str(), stdout);
    return 0;
  }
  if (options.bidsIndex) {
    if (options.operands.size() != 1)
      return UsageError(options.operands.empty() ? "missing operand" : "too many operands");
    const std::string dataset = AbsolutePath(options.operands[0]);
    if (palomir::DatasetStateOf(dataset) != palomir::DatasetState::Ours)
      return PathError("not a dataset that palomir-convert wrote: " + options.operands[0]);
    try {
      palomir::RebuildBidsIndex(dataset);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  if (options.bids) {
    InstallSignalCleanup();
    try {
      return RunBids(options);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  if (options.list) {
    if (options.operands.size() != 1)
      return UsageError(options.operands.empty() ? "missing operand" : "too many operands");
    try {
      return ListStudyFolder(options.operands[0]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  if (options.operands.size() != 2)
    return UsageError(options.operands.size() < 2 ? "missing operand" : "too many operands");

  InstallSignalCleanup();
  try {
    return Run(options);
  } catch (const std::exception& e) {  // a RunError, or the system refusing memory and the like
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
