// palomir-convert: the conversion engine without the window. Messages the window would show in
// a box go to standard error, one line each, so scripts can compare them byte for byte.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include "common/wide_paths.h"
#define PALOMIR_ISATTY(f) _isatty(_fileno(f))
#else
#include <sys/ioctl.h>
#include <unistd.h>
#define PALOMIR_ISATTY(f) isatty(fileno(f))
#endif

#include "common/fileio.h"
#include "common/outputs.h"
#include "common/paths.h"
#include "common/window_services.h"
#include "conversion/batch.h"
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
  std::vector<std::string> operands;
};

// What an entry of the command line does when given.
enum class Action { Help, Version, Set };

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

constexpr const char* kMessagesAndExit =
    "Messages go to standard error, one line each; each image file written is printed on\n"
    "standard output (not the headers, sidecars and tables beside it). Exit status: 0 when\n"
    "every series was converted (a NIfTI-1 run that could not write diffusion tables warns and\n"
    "still counts), 1 when any conversion stopped or failed, 2 for a usage error; 130, 143 or\n"
    "129 after SIGINT, SIGTERM or SIGHUP, which leave no partial file behind.\n";

// The entries of one list, each name in a column three wider than the longest, the help beside
// it and its further lines under the first.
std::string EntryList(bool besideOperands) {
  std::size_t width = 0;
  for (const CommandEntry& e : kCommandLine)
    if (e.besideOperands == besideOperands) width = std::max(width, std::strlen(e.name) + 3);
  std::string out;
  for (const CommandEntry& e : kCommandLine) {
    if (e.besideOperands != besideOperands) continue;
    std::string first = e.name;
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
             e.name + " " + e.formOperands + "\n";
    return t + "\n" + kDescription + "\n" + EntryList(true) + "\n" + kNiftiNames + "\n" +
           "Options:\n" + EntryList(false) + "\n" + kMessagesAndExit;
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

#ifdef _WIN32
// Ctrl-C, Ctrl-Break and closing the console, on a thread Windows starts for it: the same
// cleanup, then the status a POSIX shell gives after SIGINT (the console's close: SIGHUP's).
BOOL WINAPI OnConsoleEvent(DWORD event) {
  palomir::RemoveLiveOutputs();
  ExitProcess(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 130 : 129);
}
#endif

void InstallSignalCleanup() {
#ifndef _WIN32
  struct sigaction action {};
  action.sa_handler = OnTerminatingSignal;
  sigfillset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
#else
  for (const int signal : {SIGINT, SIGTERM}) std::signal(signal, OnTerminatingSignal);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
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
#ifdef _WIN32
  // The arguments as Windows keeps them, UTF-16, made UTF-8: argv has them in the code page,
  // which loses every name outside it.
  std::vector<std::string> wideArgs;
  std::vector<char*> utf8Argv;
  if (int n = 0; LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 0; i < n; ++i) wideArgs.push_back(palomir::Utf8FromWide(args[i]));
    LocalFree(args);
    for (std::string& a : wideArgs) utf8Argv.push_back(a.data());
    utf8Argv.push_back(nullptr);
    argc = n;
    argv = utf8Argv.data();
  }
#endif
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
    } else {
      options.*(option->sets) = option->value;
    }
  }
  if (options.list) {
    if (options.batch) return UsageError("--list and --batch do not go together");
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
