// palomir-convert: the conversion engine without the window. Messages the window would show in
// a box go to standard error, one line each, so scripts can compare them byte for byte.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>
#define PALOMIR_ISATTY(f) _isatty(_fileno(f))
#else
#include <sys/ioctl.h>
#include <unistd.h>
#define PALOMIR_ISATTY(f) isatty(fileno(f))
#endif

#include "bids/bids_dataset.h"
#include "bids/bids_labels.h"
#include "bids/bids_map.h"
#include "bids/bids_participants.h"
#include "bruker/bruker_params.h"
#include "cli/build_commit.h"
#include "cli/command_line.h"
#include "common/fileio.h"
#include "common/null_services.h"
#include "common/outputs.h"
#include "common/paths.h"
#include "common/wide_paths.h"
#include "common/window_services.h"
#include "conversion/batch.h"
#include "conversion/bids_run.h"
#include "conversion/travic.h"
#include "series/study_list.h"

namespace {

namespace fs = std::filesystem;

using palomir::cli::Action;
using palomir::cli::CommandEntry;
using palomir::cli::OptionNamed;
using palomir::cli::Options;
using palomir::cli::Usage;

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
// A signal that arrives while a --split run copies waits for the file being written: the run
// then stops before the next one, keeping the whole files and saying how far it got. A second
// signal, or one at any other time, ends the process at once.
volatile std::sig_atomic_t gDeferSignals = 0;
volatile std::sig_atomic_t gStopSignal = 0;

// The run was interrupted by a signal it waited for; the process ends with 128 + signal.
struct Interrupted {
  int signal;
};

// The folder of the reconstruction a run converts: where its search finds it (else the folder
// it starts from), named from the study as the user gave it.
std::string SeriesFolderOf(const std::string& input, const std::string& studyFolder,
                           const std::string& studyAsGiven) {
  std::string folder = palomir::FindReconstruction(palomir::FolderPart(input)).folder;
  if (folder.empty()) folder = palomir::FolderPart(input);
  if (folder.compare(0, studyFolder.size(), studyFolder) == 0)
    folder = studyAsGiven + folder.substr(studyFolder.size());
  while (folder.size() > 1 && palomir::IsPathSeparator(folder.back())) folder.pop_back();
  return folder;
}

class ConsoleServices : public palomir::WindowServices {
 public:
  ConsoleServices(bool drawProgress, bool waitForFiles)
      : drawProgress_(drawProgress), waitForFiles_(waitForFiles) {}
  ~ConsoleServices() override { ClearLine(); }

  // Inside a batch: the series the next run converts, whose folder starts every message line.
  void SetSeries(std::string input, std::string studyFolder, std::string studyAsGiven) {
    input_ = std::move(input);
    studyFolder_ = std::move(studyFolder);
    studyAsGiven_ = std::move(studyAsGiven);
    prefix_.clear();
  }
  // What starts a message line: "study/5/pdata/1: " inside a batch, else nothing.
  const std::string& Prefix() {
    if (prefix_.empty() && !input_.empty())
      prefix_ = SeriesFolderOf(input_, studyFolder_, studyAsGiven_) + ": ";
    return prefix_;
  }

  void ShowMessage(const std::string& text) override {
    ClearLine();
    const std::string& prefix = Prefix();
    for (std::size_t at = 0;;) {
      const std::size_t end = text.find('\n', at);
      std::fputs((prefix + text.substr(at, end - at) + "\n").c_str(), stderr);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    std::fflush(stderr);
    Draw();
  }
  // The output name is always given on the command line, so a run never asks.
  bool AskOutputName(std::string&) override { return false; }
  bool StopRequested() override { return gStopSignal != 0; }
  // A NIfTI-1 file's sidecar is named after its stem alone, so the .nii and .nii.gz of one
  // name meet there: say so rather than call it an image.
  std::string TakenNameMessage(const std::string& path) override {
    const std::string json = ".json";
    if (path.size() > json.size() &&
        path.compare(path.size() - json.size(), json.size(), json) == 0)
      return "A sidecar exists named " + path +
             "; the .nii and .nii.gz files of one name share it: give another OUTPUT, or "
             "remove the old files.";
    return palomir::WindowServices::TakenNameMessage(path);
  }
  void SetStatusText(const std::string& text) override {
    status_ = text;
    // The status is set while the files are copied, and cleared when the run ends.
    gDeferSignals = waitForFiles_ && !status_.empty();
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

  bool drawProgress_;
  bool waitForFiles_;
  std::string input_, studyFolder_, studyAsGiven_, prefix_;
  std::string status_;
  int max_ = 0;
  int position_ = 0;
  bool drawn_ = false;
  int drawnPercent_ = -1;
};

int UsageError(const std::string& problem) {
  std::fprintf(stderr, "palomir-convert: %s\nTry 'palomir-convert --help'.\n", problem.c_str());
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
  if (gDeferSignals && gStopSignal == 0) {
    gStopSignal = signal;
    return;
  }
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
  action.sa_flags = SA_RESTART;  // a waited-for signal must not fail the copy's system calls
  sigfillset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
#else
  for (const int signal : {SIGINT, SIGTERM}) std::signal(signal, OnTerminatingSignal);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#endif
}

// Absolute and without "." or ".." parts: the study-file search walks up the path's text.
std::string AbsolutePath(const std::string& path) {
  return palomir::Utf8FromPath(fs::absolute(palomir::PathFromUtf8(path)).lexically_normal());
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
int ListStudyFolder(const std::string& study, bool json) {
  if (study.empty()) return PathError("STUDY is empty");
  const std::string folder = AbsolutePath(study);
  if (!palomir::FolderExists(folder)) return UsageError("no study folder " + study);
  const palomir::StudyListing listing = palomir::ListStudy(folder);
  const std::string text = json ? palomir::FormatStudyListingJson(listing)
                                : palomir::FormatStudyListing(listing, PALOMIR_ISATTY(stdout) != 0);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  if (json && listing.truncated)
    std::fputs("palomir-convert: listing stopped: folder too deep or too large\n", stderr);
  return 0;
}

// --list --studies ARCHIVE: the work list of a job array, one study folder a line. Exit 1 when
// the list leaves a study out (a bound of the walk, a folder that cannot be read, a name that
// cannot be a line), after what it found and a line for each place it could not look.
int ListArchive(const std::string& archive) {
  if (archive.empty()) return PathError("ARCHIVE is empty");
  const std::string folder = AbsolutePath(archive);
  if (!palomir::FolderExists(folder)) return PathError("ARCHIVE is not a folder: " + archive);
  const palomir::StudyFolders found = palomir::ListStudyFolders(folder);
  bool complete = found.Complete();
  for (const std::string& study : found.folders) {
    // A line is a task: a name with a line break in it cannot be one.
    if (study.find_first_of("\n\r") != std::string::npos) {
      std::fprintf(stderr, "palomir-convert: left out, its name holds a line break: %s\n",
                   study.c_str());
      complete = false;
      continue;
    }
    std::printf("%s\n", study.c_str());
  }
  std::fflush(stdout);
  for (const std::string& unread : found.unreadable)
    std::fprintf(stderr, "palomir-convert: cannot read the folder %s: its studies are not listed\n",
                 unread.c_str());
  for (const std::string& why : found.refused)
    std::fprintf(stderr, "palomir-convert: %s: its studies are not listed\n", why.c_str());
  for (const std::string& deep : found.tooDeep)
    std::fprintf(stderr,
                 "palomir-convert: the listing stops %d levels down: the folders in %s are not "
                 "searched\n",
                 palomir::WalkDepthBound(), deep.c_str());
  if (!found.tooMany.empty())
    std::fprintf(stderr,
                 "palomir-convert: the listing stopped after %zu folders, at %s: the folders "
                 "from there on are not searched\n",
                 palomir::WalkFolderBound(), found.tooMany.c_str());
  if (complete) return 0;
  std::fprintf(stderr, "palomir-convert: the list of studies under %s is incomplete\n",
               archive.c_str());
  return 1;
}

// The study on line n (from 1) of a task list; a usage error's status when there is none.
std::variant<std::string, int> TaskStudy(const std::string& list, std::size_t n) {
  const palomir::TaskLine line = palomir::ReadTaskLine(list, n);
  if (!line.problem.empty()) return PathError(line.problem);
  return line.study;
}

// "1 study", "7 studies".
std::string StudiesCounted(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " study" : " studies");
}

// A few of many names, for a line that points to where all of them are listed.
std::string SomeOf(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 3;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i)
    out += (i == 0 ? "" : ", ") + names[i];
  return names.size() > kShown ? out + ", ..." : out;
}

// The refusal of a folder given as a study (SUBJECT of --batch, STUDY of --bids) that is of
// another level, with the command that fits; empty for a study, or for nothing of one (the run
// then says what it misses).
std::string StudyLevelProblem(const std::string& folder, const std::string& given, bool bids) {
  const palomir::FolderKind kind = palomir::KindOfFolder(folder);
  const std::string role = bids ? "STUDY" : "SUBJECT";
  const std::string option = bids ? "--bids" : "--batch";
  switch (kind.level) {
    case palomir::FolderLevel::Reconstruction:
    case palomir::FolderLevel::Scan: {
      const bool scan = kind.level == palomir::FolderLevel::Scan;
      return role + " is a " + (scan ? "scan" : "reconstruction") +
             " folder, not a study: " + given + "; give its study folder" +
             (kind.study.empty() ? "" : " " + kind.study) + " to " + option + ", or " +
             (scan ? "this scan" : "this reconstruction") + " as INPUT";
    }
    case palomir::FolderLevel::Studies:
      return role + " is a folder of " + StudiesCounted(kind.studies.size()) +
             ", not a study: " + given + "; give " + (bids ? "each" : "one") + " of them to " +
             option + " (" + SomeOf(kind.studies) + "): palomir-convert --list --studies " + given +
             " lists them";
    case palomir::FolderLevel::None:
    case palomir::FolderLevel::Study:
      break;
  }
  return "";
}

// Empty when INPUT names one reconstruction (or leaves the search to say what is missing);
// else the exit status after the lines that say why. start is the folder the search starts
// from. A path inside a reconstruction finds it on the way up; a folder above finds it on the
// way down, which takes the first subfolder at every level: more than one reconstruction that
// converts there would be a guess.
std::optional<int> AmbiguousInput(const std::string& start, const std::string& given) {
  const std::string recoFolder = palomir::FindReconstruction(start).folder;
  if (recoFolder.empty() || start.compare(0, recoFolder.size(), recoFolder) == 0)
    return std::nullopt;
  const auto withReco = [](palomir::StudyListing listing) {
    std::erase_if(listing.entries,
                  [](const auto& e) { return e.source == palomir::ImageSource::None; });
    return listing;
  };
  // Counted first without reading anything; described only to be shown.
  if (withReco(palomir::ListStudy(start, false)).entries.size() < 2) return std::nullopt;
  // A folder of studies holds too many to list: its studies are what the user looks for.
  const palomir::FolderKind kind = palomir::KindOfFolder(start);
  if (kind.level == palomir::FolderLevel::Studies) {
    std::fprintf(stderr,
                 "palomir-convert: INPUT is a folder of %s, not one reconstruction: %s; "
                 "palomir-convert --list --studies %s lists them, to give to --batch or --bids\n",
                 StudiesCounted(kind.studies.size()).c_str(), given.c_str(), given.c_str());
    return 2;
  }
  const palomir::StudyListing candidates = withReco(palomir::ListStudy(start));
  std::fprintf(stderr, "palomir-convert: INPUT holds %zu reconstructions, not one: %s\n",
               candidates.entries.size(), given.c_str());
  std::fputs(palomir::FormatStudyListing(candidates, PALOMIR_ISATTY(stderr) != 0).c_str(), stderr);
  std::fprintf(stderr, "palomir-convert: name one of them as INPUT, for example %s\n",
               candidates.entries[0].folder.c_str());
  if (kind.level == palomir::FolderLevel::Study) {
    std::string study = start;
    while (study.size() > 1 && palomir::IsPathSeparator(study.back())) study.pop_back();
    std::fprintf(stderr,
                 "palomir-convert: or convert the whole study: palomir-convert --batch %s OUTPUT "
                 "(the first reconstruction of each scan), or palomir-convert --bids DATASET %s "
                 "(every one)\n",
                 study.c_str(), study.c_str());
  }
  return 2;
}

// The forms of the command: which one an option picks, in this order (--bids-print-map before
// all, a plain conversion or --batch last). BidsRun is the start of a --bids run, whose study
// may first come from the task list.
enum Form : unsigned {
  kPrintMap = 1u << 0,
  kIndex = 1u << 1,
  kBidsTask = 1u << 2,
  kBids = 1u << 3,
  kStudies = 1u << 4,
  kList = 1u << 5,
  kConvert = 1u << 6,
  kBidsRun = 1u << 7,
};
constexpr unsigned kEveryForm =
    kPrintMap | kIndex | kBidsTask | kBids | kStudies | kList | kConvert;

Form FormOf(const Options& o) {
  if (o.bidsPrintMap) return kPrintMap;
  if (o.bidsIndex) return kIndex;
  if (o.bids) return o.taskList.empty() ? kBids : kBidsTask;
  if (o.studies) return kStudies;
  if (o.list) return kList;
  return kConvert;
}

bool BidsLabelsGiven(const Options& o) {
  return !o.bidsSubject.empty() || !o.bidsSession.empty();
}

bool PoseGiven(const Options& o) {
  return !o.convert.position.empty() || !o.convert.subjectType.empty();
}

// What goes with what: each rule refuses a combination in the forms it names, and the first
// rule that refuses, in this order, is the usage error.
struct CombinationRule {
  unsigned forms;
  bool (*refuses)(const Options&);
  const char* problem;
};
const CombinationRule kCombinationRules[] = {
    {kEveryForm, [](const Options& o) { return o.list && o.batch; },
     "--list and --batch do not go together"},
    {kEveryForm,
     [](const Options& o) { return o.batch + o.list + o.bids + o.bidsIndex + o.bidsPrintMap > 1; },
     "--batch, --list, --bids, --bids-index and --bids-print-map do not go together"},
    {kEveryForm,
     [](const Options& o) {
       return !o.bids && (!o.bidsMap.empty() || !o.bidsParticipants.empty() || BidsLabelsGiven(o));
     },
     "--bids-map, --bids-participants, --bids-subject and --bids-session go with --bids"},
    {kPrintMap, [](const Options& o) { return !o.operands.empty(); }, "too many operands"},
    {kIndex, [](const Options& o) { return o.operands.empty(); }, "missing operand"},
    {kIndex, [](const Options& o) { return o.operands.size() > 1; }, "too many operands"},
    {kStudies | kList | kConvert,
     [](const Options& o) { return !o.taskList.empty() || o.task != 0; },
     "--task-list and --task go with --bids"},
    {kBids | kBidsTask, [](const Options& o) { return o.task != 0 && o.taskList.empty(); },
     "--task needs --task-list"},
    {kBids | kBidsTask, [](const Options& o) { return o.task == 0 && !o.taskList.empty(); },
     "--task-list needs --task"},
    {kBidsTask, [](const Options& o) { return o.operands.empty(); }, "missing operand"},
    {kBidsTask, [](const Options& o) { return o.operands.size() > 1; },
     "--task-list takes DATASET alone: its study comes from the list"},
    {kBidsTask, BidsLabelsGiven, "--bids-subject and --bids-session do not go with --task-list"},
    {kPrintMap | kIndex | kStudies | kList, PoseGiven,
     "--position and --subject-type go with a conversion or --bids"},
    {kStudies | kList | kConvert, [](const Options& o) { return o.json && !o.list; },
     "--json goes with --list"},
    {kStudies, [](const Options& o) { return !o.list; }, "--studies goes with --list"},
    {kStudies, [](const Options& o) { return o.json; }, "--json does not go with --studies"},
    {kStudies | kList, [](const Options& o) { return o.operands.empty(); }, "missing operand"},
    {kStudies | kList, [](const Options& o) { return o.operands.size() > 1; }, "too many operands"},
    {kConvert, [](const Options& o) { return o.operands.size() < 2; }, "missing operand"},
    {kConvert, [](const Options& o) { return o.operands.size() > 2; }, "too many operands"},
    {kConvert, [](const Options& o) { return o.x10 && o.noScale; },
     "--x10 and --no-scale do not go together"},
    {kBidsRun, [](const Options& o) { return o.operands.empty(); }, "missing operand"},
    {kBidsRun, [](const Options& o) { return o.operands.size() == 1; }, "missing STUDY"},
    {kBidsRun, [](const Options& o) { return o.convert.split; }, "--split does not go with --bids"},
    // A dataset is in millimetres, and its series all have visu_pars, whose byte order holds.
    {kBidsRun, [](const Options& o) { return o.x10; }, "--x10 does not go with --bids"},
    {kBidsRun, [](const Options& o) { return o.noScale; }, "--no-scale does not go with --bids"},
    {kBidsRun, [](const Options& o) { return o.convert.epiBigEndian; },
     "--epi-bigendian does not go with --bids"},
    {kBidsRun, [](const Options& o) { return BidsLabelsGiven(o) && o.operands.size() != 2; },
     "--bids-subject and --bids-session take one STUDY"},
};

// The usage error's status after the first rule of the form that refuses the options; empty
// when none does.
std::optional<int> Refused(const Options& options, Form form) {
  for (const CombinationRule& rule : kCombinationRules)
    if ((rule.forms & form) && rule.refuses(options)) return UsageError(rule.problem);
  return std::nullopt;
}

// A form's work, whatever it throws past its own messages (a RunError, the system refusing
// memory and the like) said on one line: exit 1.
template <typename Body>
int Guarded(Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

// --bids DATASET STUDY...: every reconstruction of the studies placed in the dataset or listed
// as skipped. Exit 1 when a study could not be read at all (the others are still converted).
int RunBids(const Options& options) {
  if (const auto refused = Refused(options, kBidsRun)) return *refused;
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
    if (const std::string problem =
            StudyLevelProblem(run.studies.back(), options.operands[i], true);
        !problem.empty())
      return PathError(problem);
  }
  run.subject = options.bidsSubject;
  run.session = options.bidsSession;
  run.convert = options.convert;
  // The animal's axes unless the scanner's are asked for (a Biped keeps the scanner's).
  run.convert.animalAxes = !options.orientGiven || options.convert.animalAxes;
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
  std::optional<palomir::BidsParticipantsTable> participants;
  if (!options.bidsParticipants.empty()) {
    try {
      palomir::InFile in(options.bidsParticipants);
      participants =
          palomir::BidsParticipantsTable::Parse(in.ReadAll(1u << 20), options.bidsParticipants);
    } catch (const palomir::RunError& e) {
      return PathError(e.what());
    }
    run.participants = &*participants;
  }
  ConsoleServices services(PALOMIR_ISATTY(stderr) != 0, false);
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
      if (outcome == palomir::BidsOutcome::Skipped || outcome == palomir::BidsOutcome::Failed) {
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
  print(palomir::BidsOutcome::Failed, "Not written");
  std::fflush(stdout);
  for (const std::string& message : report.failedStudies) services.ShowMessage(message);
  return report.Complete() ? 0 : 1;
}

int Run(const Options& options) {
  ConsoleServices services(PALOMIR_ISATTY(stderr) != 0, options.convert.split);
  auto convert = [&](const std::string& input, const palomir::OutputChoice& output,
                     const palomir::ConvertOptions& runOptions) {
    // The images the run put in place, also when it then failed (a refused diffusion table).
    std::vector<palomir::WrittenFile> written;
    palomir::RunResult result = palomir::Travic(services, input, output, runOptions, &written);
    for (const auto& file : written)
      if (file.kind == palomir::OutputKind::Image) std::printf("%s\n", file.path.c_str());
    std::fflush(stdout);
    if (gStopSignal != 0) throw Interrupted{gStopSignal};
    return result;
  };

  if (options.operands[0].empty()) return PathError("INPUT is empty");
  if (options.operands[1].empty()) return PathError("OUTPUT is empty");
  if (options.operands[1] == "-")
    return PathError("OUTPUT '-' is not standard output: give a file name");
  const std::string outputArg = AbsolutePath(options.operands[1]);
  // The one place OUTPUT is read: its format and names from here on.
  const palomir::OutputChoice output =
      palomir::ChooseOutput(outputArg, palomir::NameSource::CommandLine);
  // An Analyze header has no orientation to relabel: say so rather than ignore the option.
  if (options.convert.animalAxes && !output.format->HasOrientation())
    return UsageError("--orient animal needs a NIfTI-1 OUTPUT (.nii or .nii.gz): " +
                      options.operands[1] + " would be Analyze, which has no orientation");
  if (PoseGiven(options) && !output.format->HasOrientation())
    return UsageError("--position and --subject-type need a NIfTI-1 OUTPUT (.nii or .nii.gz): " +
                      options.operands[1] + " would be Analyze, which has no world geometry");
  if (palomir::FileNamePart(outputArg).empty() || palomir::FolderExists(outputArg))
    return UsageError("OUTPUT is a folder, not a file name: " + options.operands[1]);
  if (const std::string problem = OutputFolderProblem(outputArg); !problem.empty())
    return PathError(problem);
  // NIfTI-1 is in millimetres (its sform says so); Analyze keeps the window's default, x10.
  palomir::ConvertOptions runOptions = options.convert;
  runOptions.scaleX10 = options.x10 || (!options.noScale && !output.format->HasOrientation());
  const std::string given = AbsolutePath(options.operands[0]);
  if (!palomir::FileExists(given) && !palomir::FolderExists(given))
    return PathError(std::string(options.batch ? "SUBJECT" : "INPUT") +
                     " does not exist: " + options.operands[0]);
  try {
    if (options.batch) {
      const std::string subject = FileInside(given, "subject");
      const std::string subjectFolder = palomir::FolderPart(subject);
      const std::string& typed = options.operands[0];
      if (const std::string problem = StudyLevelProblem(subjectFolder, typed, false);
          !problem.empty())
        return PathError(problem);
      // Message lines name the series from the study as the user typed it.
      const std::string typedFolder =
          palomir::FolderExists(given)
              ? (palomir::IsPathSeparator(typed.back()) ? typed : typed + palomir::PathSeparator())
              : palomir::FolderPart(typed);
      const palomir::BatchReport report = palomir::RunBatch(
          subject,
          [&] {
            return palomir::BatchChoice{output, runOptions};
          },
          [&](const std::string& input, const palomir::OutputChoice& scanOutput,
              const palomir::ConvertOptions& o) {
            services.SetSeries(input, subjectFolder, typedFolder);
            return convert(input, scanOutput, o);
          });
      services.SetSeries("", "", "");
      if (report.CompletedCount() == 0) {
        std::fprintf(stderr, "palomir-convert: the batch converted no series in %s\n",
                     typed.c_str());
        return 1;
      }
      return report.AllCompleted() ? 0 : 1;
    }

    const std::string input = FileInside(given, "acqp");
    if (const auto refused = AmbiguousInput(palomir::FolderPart(input), options.operands[0]))
      return *refused;
    return convert(input, output, runOptions) ? 0 : 1;
  } catch (const Interrupted& stop) {
    return 128 + stop.signal;
  } catch (const std::exception& e) {  // a RunError, or the system refusing memory and the like
    const std::string prefix = services.Prefix();
    std::fprintf(stderr, "%s%s\n", prefix.c_str(), e.what());
    return 1;
  }
}

}  // namespace

static int Convert(int argc, char** argv) {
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
      std::printf("palomir-convert %s (commit %s)\n", PALOMIR_VERSION, palomir::cli::kBuildCommit);
      return 0;
    } else if (option->action == Action::Take) {
      if (i + 1 == argc) return UsageError(std::string(option->name) + " needs a value");
      if (const std::string problem = palomir::cli::Take(*option, options, argv[++i]);
          !problem.empty())
        return UsageError(problem);
    } else {
      option->set(options);
    }
  }
  const Form form = FormOf(options);
  if (const auto refused = Refused(options, form)) return *refused;
  switch (form) {
    case kPrintMap:
      std::fputs(palomir::BidsMap::BuiltInText().c_str(), stdout);
      return 0;
    case kIndex: {
      const std::string dataset = AbsolutePath(options.operands[0]);
      if (palomir::DatasetStateOf(dataset) != palomir::DatasetState::Ours)
        return PathError("not a dataset that palomir-convert wrote: " + options.operands[0]);
      InstallSignalCleanup();  // a table's temporary goes when a signal ends the rebuild
      return Guarded([&] {
        for (const std::string& notice : palomir::RebuildBidsIndex(dataset))
          std::fprintf(stderr, "%s\n", notice.c_str());
        return 0;
      });
    }
    case kBidsTask: {
      const auto study = TaskStudy(options.taskList, options.task);
      if (const int* status = std::get_if<int>(&study)) return *status;
      Options one = options;
      one.operands.push_back(std::get<std::string>(study));
      InstallSignalCleanup();
      return Guarded([&] { return RunBids(one); });
    }
    case kBids:
      InstallSignalCleanup();
      return Guarded([&] { return RunBids(options); });
    case kStudies:
      return Guarded([&] { return ListArchive(options.operands[0]); });
    case kList:
      return Guarded([&] { return ListStudyFolder(options.operands[0], options.json); });
    case kConvert:
    case kBidsRun:
      break;
  }
  InstallSignalCleanup();
  // The system refusing memory before a run, and the like.
  return Guarded([&] { return Run(options); });
}

// What standard output tells (the listing, the images written, --help) is the result: a write
// that failed (a full disk, a pipe closed while SIGPIPE is ignored) fails the command.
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
  const int status = Convert(argc, argv);
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout)) return status;
  const std::string reason = !flushed && errno != 0 ? std::string(": ") + std::strerror(errno) : "";
  std::fprintf(stderr, "palomir-convert: cannot write standard output%s\n", reason.c_str());
  return status == 0 ? 1 : status;
}
