#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bruker/image_source.h"
#include "bruker/layout.h"
#include "common/errors.h"
#include "common/value_table.h"

namespace palomir {

class WindowServices;

// Real parameter files stay below 2 MiB; a larger one is refused rather than held in memory.
constexpr std::uint64_t kMaxParamFileBytes = std::uint64_t{64} << 20;
// No line of a real file comes near this. It bounds what one line may hold, run-length groups
// expanded, so no input can make the readers hold more than a few MiB at a time.
constexpr std::size_t kMaxParamLineBytes = std::size_t{4} << 20;

// A line (or a number, or a run-length group) beyond kMaxParamLineBytes. This series' input is
// bad (see common/errors.h); the text names the file ("a line of /x/reco is longer than 4 MiB").
class ParamLineTooLong : public InputError {
 public:
  using InputError::InputError;
};

// The run's one open parameter text file, read one byte at a time. The whole file is read at
// open: parameter files are small, and the readers need to look ahead a few bytes.
class ParamFile {
 public:
  // Throws FileError for a file that is not regular or is larger than kMaxParamFileBytes.
  void Open(const std::string& path);
  void OpenText(std::string bytes);  // the same reading over given bytes
  void Close();
  bool IsOpen() const { return open_; }
  const std::string& path() const { return path_; }

  // No byte left, or the next byte is 26 (Ctrl-Z), which ends a text file.
  bool AtEnd() const;
  // The next byte (only when !AtEnd()).
  unsigned char Get() { return static_cast<unsigned char>(data_[pos_++]); }
  unsigned char Peek() const { return static_cast<unsigned char>(data_[pos_]); }
  std::size_t Position() const { return pos_; }
  void SetPosition(std::size_t pos) { pos_ = pos; }
  // The bytes from the read position begin with prefix.
  bool NextBytesAre(std::string_view prefix) const;
  // The file's bytes as they are, before any filtering.
  std::string_view Bytes() const { return data_; }

 private:
  std::string path_;
  std::string data_;
  std::size_t pos_ = 0;
  bool open_ = false;
};

struct Float3 {
  float A = 0, B = 0, C = 0;
};
struct Int3 {
  std::int16_t A = 0, B = 0, C = 0;
};

// Finds Name from StartFolder upward to the root, then down the first subfolders. On a miss,
// with report set, shows its message. Returns the path found, or empty.
std::string FindStudyFile(WindowServices& ws, const std::string& StartFolder,
                          const std::string& Name, bool Report);

// The same search for the several study files of one run from one StartFolder, with the same
// results as FindStudyFile for each name: every folder on the way up is tested for the shared
// sticky fence once per run, not once per file, the folders of the downward walk are listed
// once per run, and a name asked for again is answered from the first search. A listed folder
// answers for the names it does not hold without a look-up of each. One object per run; the
// folders are taken as they were when first seen.
class StudyFileFinder {
 public:
  explicit StudyFileFinder(std::string StartFolder);
  ~StudyFileFinder();
  StudyFileFinder(const StudyFileFinder&) = delete;
  StudyFileFinder& operator=(const StudyFileFinder&) = delete;
  std::string Find(WindowServices& ws, const std::string& Name, bool Report);
  // The size of the file Find gave for Name, which must be (or link to) a regular file: from the
  // search's own look-up of it where it made one. Throws FileError as RequireRegularFile does.
  std::int64_t RegularFileSize(const std::string& Name);

 private:
  struct Listing;
  struct Level {
    std::string folder;
    bool fenced;
  };
  struct DownLevel {
    std::string name, folder;
    std::unique_ptr<Listing> listing;  // once listed
  };
  struct Found {
    std::string name, path;
    bool statted = false;  // mode and size from the search's own look-up
    unsigned mode = 0;
    std::int64_t size = 0;
  };
  // Level i of the way up (0 is StartFolder); false past the last one searched.
  bool LevelAt(std::size_t i, Level& level);
  // The downward walk from StartFolder: level i (0 is the first subfolder) of the first visible
  // subfolders, found the first time a search reaches it; false past the end of the walk.
  bool DownAt(std::size_t i, std::string& folder);
  void FindDown(Found& found);
  // Whether folder (listed as listing, or null) holds a file Name, which is then found.
  bool ExistsIn(const std::string& folder, Listing* listing, Found& found);
  // The earlier search for Name, or found_.end().
  std::vector<Found>::iterator Searched(const std::string& Name);
  // Opens and lists the start folder once; null when it cannot be listed.
  Listing* StartListing();
  std::unique_ptr<Listing> ListFolder(int dirFd);  // null when it cannot be read

  std::string start_;
  std::vector<Level> levels_;
  bool levelsDone_ = false;
  std::vector<DownLevel> down_;
  bool downDone_ = false;
  int startFd_ = -1;  // open from the first look at StartFolder until the finder ends
  bool startOpened_ = false;
  bool startLooked_ = false;  // its status was read through startFd_: startFenced_ is known
  bool startFenced_ = false;
  std::unique_ptr<Listing> startListing_;
  int listedFd_ = -1;            // the deepest folder of the walk listed so far
  std::size_t listedNames_ = 0;  // held by the listings, which have a bound in all
  std::vector<std::pair<std::uint64_t, std::uint64_t>> downSeen_;  // device, inode
  std::vector<Found> found_;
};

// The reconstruction a run searching from finder's start converts: the folder where the search
// finds reco; else, where it finds no reco, the folder of the 2dseq it finds when a visu_pars
// lies beside it (source Description). Nothing is reported: source None, folder "", when
// neither is found.
struct FoundReconstruction {
  ImageSource source = ImageSource::None;
  std::string folder;    // ends in a separator; "" for None
  std::string recoPath;  // "" without reco
  std::string seqPath;   // Description: the 2dseq found
};
FoundReconstruction FindReconstruction(WindowServices& ws, StudyFileFinder& finder);
// The same search from StartFolder alone.
FoundReconstruction FindReconstruction(const std::string& StartFolder);

// While one lives (the innermost of its thread), the study-file searches take the folders above
// their start folders as they were when first seen: the runs of a batch share the parent
// folders of its scan folders, so each of those is tested for the fence, and for each name,
// once per batch rather than once per run.
class StudySearchScope {
 public:
  StudySearchScope();
  ~StudySearchScope();
  StudySearchScope(const StudySearchScope&) = delete;
  StudySearchScope& operator=(const StudySearchScope&) = delete;

 private:
  friend class StudyFileFinder;
  struct Folder {
    std::string path;
    bool fenced;
    std::vector<std::pair<std::string, bool>> names;  // name, whether the folder holds it
  };
  static Folder& Remembered(const std::string& path);
  std::vector<Folder> folders_;
  StudySearchScope* outer_;
};

bool IsKeptChar(unsigned char c);
// The next parameter line: kept characters only, letters upper-cased. isParameterLine tells
// whether the line's bytes in the file began with "##" (a key line, not a line of values).
// A line longer than kMaxParamLineBytes throws ParamLineTooLong.
std::string ReadParamLine(ParamFile& file, bool& isParameterLine);
std::string ReadParamLine(ParamFile& file);

bool IsNumberChar(unsigned char c);
bool StartsWith(const std::string& Line, const std::string& Key);
void ValueAfterEquals(std::string& Line);
Float3 ParseFloat3(WindowServices& ws, const std::string& Text);
Int3 ParseInt3(WindowServices& ws, const std::string& Text);

// Reads the next Count numbers into table positions 1..Count; true when all were read. A token
// that does not convert throws RunError.
bool ReadNumberList(ParamFile& file, TValueTable& table, int Count);

// A title line: "TITLE=PARAMETER LIST", alone or followed by a space and more.
bool IsTitleLine(const std::string& line);

enum class PhaseResult { Completed, Stopped };

// The reading phases; each starts before the title line. A stop has shown its message.
// They fill in the layout: sizes, word type, byte order, slice separation, field of view,
// transposition and packages. Keys are only recognised on lines that begin with "##"; values
// never match a key.
PhaseResult ReadRecoPhase(WindowServices& ws, ParamFile& file, BrukerLayout& values);
// With epiBigEndian an EPI acquisition (BLIP_EPI) is read as big-endian data.
PhaseResult ReadAcqpPhase(WindowServices& ws, ParamFile& file, BrukerLayout& values,
                          const std::string& acqpPath, bool epiBigEndian);
PhaseResult ReadMethodPhase(WindowServices& ws, ParamFile& file, BrukerLayout& values);

// The three phases in turn, through the run's one parameter file (method, when methodPath is
// not empty, is left open in it): the layout they read, or empty after the message of a stop.
std::optional<BrukerLayout> ReadBrukerLayout(WindowServices& ws, ParamFile& file,
                                             const std::string& recoPath,
                                             const std::string& acqpPath,
                                             const std::string& methodPath, bool epiBigEndian);

}  // namespace palomir
