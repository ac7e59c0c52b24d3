#include "bruker/bruker_params.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "bruker/jcamp.h"
#include "common/fileio.h"
#include "common/folder_identity.h"
#include "common/header_fields.h"
#include "common/null_services.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/platform.h"
#include "common/window_services.h"

namespace palomir {

// ---------------------------------------------------------------------------------------------
// ParamFile

void ParamFile::Open(const std::string& path) {
  InFile in(path);
  std::string data = in.ReadAll(kMaxParamFileBytes);
  in.Close();
  data_ = std::move(data);
  path_ = path;
  pos_ = 0;
  open_ = true;
}

void ParamFile::OpenText(std::string bytes) {
  data_ = std::move(bytes);
  path_.clear();
  pos_ = 0;
  open_ = true;
}

void ParamFile::Close() {
  data_.clear();
  data_.shrink_to_fit();
  path_.clear();
  pos_ = 0;
  open_ = false;
}

bool ParamFile::NextBytesAre(std::string_view prefix) const {
  return data_.compare(pos_, prefix.size(), prefix) == 0;
}

bool ParamFile::AtEnd() const {
  return pos_ >= data_.size() || data_[pos_] == 26;
}

// ---------------------------------------------------------------------------------------------
// Finding study files

namespace {

bool IsRootFolder(const std::string& folder) {
#ifdef _WIN32
  return folder.size() <= 3 && !folder.empty() && IsPathSeparator(folder.back());
#else
  return folder == "/";
#endif
}

// The parent of a folder that ends in a separator, or empty when there is none.
std::string ParentFolder(std::string folder) {
  if (folder.empty()) return folder;
  folder.pop_back();
  while (!folder.empty() && !IsPathSeparator(folder.back())) folder.pop_back();
  return folder;
}

// A name a listing of one folder can answer for: not a path of its own.
[[maybe_unused]] bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         std::none_of(name.begin(), name.end(), IsPathSeparator);
}

#ifndef _WIN32

// A folder that anyone may write to and only owners delete from, such as /tmp: a file planted
// there by another user must never be taken for part of a study.
bool IsSharedSticky(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
}

bool IsSharedStickyFolder(const std::string& folder) {
  struct stat st {};
  return ::stat(folder.empty() ? "." : folder.c_str(), &st) == 0 && IsSharedSticky(st);
}

#else

bool IsSharedStickyFolder(const std::string&) {
  return false;
}

#endif

// Down the first visible subfolder of every level by path (a folder seen before ends it): on
// Windows, and inside an archive, which no descriptor lists.
[[maybe_unused]] std::string FindDownward(const std::string& StartFolder, const std::string& Name) {
  std::set<FolderId> seen;
  for (std::string f = StartFolder;;) {
    const auto subfolders = ListSubfolders(f);
    if (subfolders.empty()) return "";
    f += subfolders.front() + PathSeparator();
    const std::optional<FolderId> id = FolderIdentity(f);
    if (!id || !seen.insert(*id).second) return "";
    if (FileExists(f + Name)) return f + Name;
  }
}

void ReportMissing(WindowServices& ws, const std::string& StartFolder, const std::string& Name) {
  ws.ShowMessage("Travic error: Unable to find the file named '" + Name + "' in the path " +
                 StartFolder);
}

thread_local StudySearchScope* gSearchScope = nullptr;

}  // namespace

// What one listing of a folder shows.
struct StudyFileFinder::Listing {
  // Every entry but "." and "..", in name order, with its type as the listing gives it; only
  // while the finder's listings hold at most kMaxNames names in all (complete), else none.
  static constexpr std::size_t kMaxNames = 1024;
  std::vector<std::pair<std::string, unsigned char>> names;
  bool complete = false;
  // A look-up through the folder succeeded, so it may be searched: a file it lists is there.
  bool searchable = false;
  std::optional<std::string> firstSubfolder;  // in natural order, hidden ones passed over
};

#ifndef _WIN32

namespace {

// Visits every entry of the open folder dirFd (read from its start, "." and ".." skipped) with
// its name and type; false when the folder cannot be read.
template <typename Visit>
bool ListOpenFolder(int dirFd, Visit&& visit) {
#if PALOMIR_LINUX_CALLS
  // Straight from the descriptor: no stream to set up, and one call per block of entries.
  alignas(8) char block[32768];
  for (;;) {
    const ssize_t got = ::getdents64(dirFd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t at = 0; at < got;) {
      unsigned short length = 0;
      unsigned char type = 0;
      std::memcpy(&length, block + at + offsetof(struct dirent64, d_reclen), sizeof length);
      std::memcpy(&type, block + at + offsetof(struct dirent64, d_type), sizeof type);
      const char* name = block + at + offsetof(struct dirent64, d_name);
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) visit(name, type);
      at += length;
    }
  }
#else
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return false;
  }
  while (const dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      visit(e->d_name, e->d_type);
  ::closedir(dir);
  return true;
#endif
}

}  // namespace

#endif

StudyFileFinder::StudyFileFinder(std::string StartFolder) : start_(std::move(StartFolder)) {}

StudyFileFinder::~StudyFileFinder() {
#ifndef _WIN32
  if (startFd_ >= 0) ::close(startFd_);
  if (listedFd_ >= 0 && listedFd_ != startFd_) ::close(listedFd_);
#endif
}

std::string FindStudyFile(WindowServices& ws, const std::string& StartFolder,
                          const std::string& Name, bool Report) {
  return StudyFileFinder(StartFolder).Find(ws, Name, Report);
}

StudySearchScope::StudySearchScope() : outer_(std::exchange(gSearchScope, this)) {}

StudySearchScope::~StudySearchScope() {
  gSearchScope = outer_;
}

StudySearchScope::Folder& StudySearchScope::Remembered(const std::string& path) {
  auto& folders = gSearchScope->folders_;
  const auto known =
      std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.path == path; });
  if (known != folders.end()) return *known;
  folders.push_back({path, IsSharedStickyFolder(path), {}});
  return folders.back();
}

#ifndef _WIN32

std::unique_ptr<StudyFileFinder::Listing> StudyFileFinder::ListFolder(int dirFd) {
  auto listing = std::make_unique<Listing>();
  listing->complete = true;
  std::string first;
  const bool listed = ListOpenFolder(dirFd, [&](const char* name, unsigned char type) {
    if (listedNames_ + listing->names.size() == Listing::kMaxNames) listing->complete = false;
    if (listing->complete) listing->names.emplace_back(name, type);
    if (name[0] == '.') return;  // hidden
    bool isFolder = type == DT_DIR;
    if (type == DT_LNK || type == DT_UNKNOWN) {
      struct stat st {};
      isFolder = ::fstatat(dirFd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (isFolder && (first.empty() || NaturalLess(name, first))) first = name;
  });
  if (!listed) return nullptr;
  if (!listing->complete) listing->names.clear();
  listedNames_ += listing->names.size();
  std::sort(listing->names.begin(), listing->names.end());
  if (!first.empty()) listing->firstSubfolder = first;
  return listing;
}

#endif

StudyFileFinder::Listing* StudyFileFinder::StartListing() {
#ifdef _WIN32
  return nullptr;
#else
  if (startOpened_) return startListing_.get();
  startOpened_ = true;
  startFd_ = ::open(start_.empty() ? "." : start_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (startFd_ < 0 || ::fstat(startFd_, &st) != 0) return nullptr;
  startLooked_ = true;
  startFenced_ = IsSharedSticky(st);
  downSeen_.emplace_back(st.st_dev, st.st_ino);
  listedFd_ = startFd_;
  startListing_ = ListFolder(startFd_);
  return startListing_.get();
#endif
}

bool StudyFileFinder::LevelAt(std::size_t i, Level& level) {
  while (levels_.size() <= i && !levelsDone_) {
    std::string f;
    bool fenced = false;
    if (levels_.empty()) {
      f = start_;
#ifndef _WIN32
      // The start folder is opened once, for its listing and the downward walk; the same look
      // tells whether it is fenced.
      StartListing();
      fenced = startLooked_ ? startFenced_ : IsSharedStickyFolder(f);
#endif
    } else {
      const std::string& below = levels_.back().folder;
      if (levels_.back().fenced || below.empty() || IsRootFolder(below)) {
        levelsDone_ = true;
        break;
      }
      f = ParentFolder(below);
      if (f.empty()) {
        levelsDone_ = true;
        break;
      }
      fenced = gSearchScope ? StudySearchScope::Remembered(f).fenced : IsSharedStickyFolder(f);
    }
    levels_.push_back({std::move(f), fenced});
  }
  if (i >= levels_.size() || levels_[i].fenced) return false;
  level = levels_[i];
  return true;
}

bool StudyFileFinder::ExistsIn(const std::string& folder, Listing* listing, Found& found) {
  const std::string path = folder + found.name;
#ifndef _WIN32
  // A folder inside an archive has no descriptor to list; the archive's directory answers.
  if (!listing && MayRunThroughArchive(path) && RunsThroughArchive(path)) {
    if (!FileExists(path)) return false;
    found.path = path;
    return true;
  }
  if (listing && listing->complete && IsPlainName(found.name)) {
    const auto entry = std::lower_bound(listing->names.begin(), listing->names.end(), found.name,
                                        [](const std::pair<std::string, unsigned char>& e,
                                           const std::string& n) { return e.first < n; });
    if (entry == listing->names.end() || entry->first != found.name) return false;
    if (entry->second == DT_DIR) return false;
    // Of any other type but a link (or one the listing does not tell), the name is a file
    // there, provided the folder may be searched.
    if (entry->second != DT_LNK && entry->second != DT_UNKNOWN && listing->searchable) {
      found.path = path;
      return true;
    }
  }
  struct stat st {};
  errno = 0;
  const bool there = ::stat(path.c_str(), &st) == 0;
  if (listing && (there || errno == ENOENT)) listing->searchable = true;
  // A name that is there but cannot be looked at (too large for this system's sizes, a failing
  // disk) is found all the same: opening it then reports what is wrong, not that it is missing.
  if (!there && (errno == EOVERFLOW || errno == EIO)) {
    found.path = path;
    return true;
  }
  if (!there || S_ISDIR(st.st_mode)) return false;
  found.path = path;
  found.statted = true;
  found.mode = static_cast<unsigned>(st.st_mode);
  found.size = static_cast<std::int64_t>(st.st_size);
  return true;
#else
  (void)listing;
  if (!FileExists(path)) return false;
  found.path = path;
  return true;
#endif
}

#ifdef _WIN32

bool StudyFileFinder::DownAt(std::size_t, std::string&) {
  return false;
}

void StudyFileFinder::FindDown(Found& found) {
  found.path = FindDownward(start_, found.name);
}

#else

bool StudyFileFinder::DownAt(std::size_t i, std::string& folder) {
  // Down the first visible subfolder of every level, listing each folder once and moving by
  // descriptor, so the cost grows with the size of the tree, not with the square of its depth;
  // a folder seen before (through a link back up the tree) ends the walk. A level is opened
  // and listed only once the walk goes below it.
  while (down_.size() <= i && !downDone_) {
    Listing* parent = nullptr;
    if (down_.empty()) {
      parent = StartListing();
    } else {
      DownLevel& last = down_.back();
      const int fd = ::openat(listedFd_, last.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        if (listedFd_ != startFd_) ::close(listedFd_);
        listedFd_ = fd;
        last.listing = ListFolder(fd);
        parent = last.listing.get();
      }
    }
    struct stat st {};
    if (!parent || !parent->firstSubfolder ||
        ::fstatat(listedFd_, parent->firstSubfolder->c_str(), &st, 0) != 0 ||
        !S_ISDIR(st.st_mode) ||
        std::find(downSeen_.begin(), downSeen_.end(),
                  std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino)) !=
            downSeen_.end()) {
      downDone_ = true;
      break;
    }
    parent->searchable = true;
    downSeen_.emplace_back(st.st_dev, st.st_ino);
    const std::string& above = down_.empty() ? start_ : down_.back().folder;
    DownLevel next;
    next.name = *parent->firstSubfolder;
    next.folder = above + next.name + PathSeparator();
    down_.push_back(std::move(next));
  }
  if (i >= down_.size()) return false;
  folder = down_[i].folder;
  return true;
}

void StudyFileFinder::FindDown(Found& found) {
  if (MayRunThroughArchive(start_) && RunsThroughArchive(start_)) {
    found.path = FindDownward(start_, found.name);
    return;
  }
  std::string folder;
  for (std::size_t i = 0; DownAt(i, folder); ++i)
    if (ExistsIn(folder, down_[i].listing.get(), found)) return;
}

#endif

std::vector<StudyFileFinder::Found>::iterator StudyFileFinder::Searched(const std::string& Name) {
  return std::find_if(found_.begin(), found_.end(),
                      [&](const Found& entry) { return entry.name == Name; });
}

std::string StudyFileFinder::Find(WindowServices& ws, const std::string& Name, bool Report) {
  auto known = Searched(Name);
  if (known == found_.end()) {
    Found found;
    found.name = Name;
    Level level;
    for (std::size_t i = 0; found.path.empty() && LevelAt(i, level); ++i) {
      if (i == 0) {
        ExistsIn(level.folder, StartListing(), found);
      } else if (gSearchScope) {
        // The folders above are the batch's: each is asked for each name once.
        auto& names = StudySearchScope::Remembered(level.folder).names;
        const auto seen = std::find_if(names.begin(), names.end(),
                                       [&](const auto& entry) { return entry.first == Name; });
        if (seen != names.end()) {
          if (seen->second) found.path = level.folder + Name;
        } else {
          names.emplace_back(Name, ExistsIn(level.folder, nullptr, found));
        }
      } else {
        ExistsIn(level.folder, nullptr, found);
      }
    }
    if (found.path.empty()) FindDown(found);
    found_.push_back(std::move(found));
    known = found_.end() - 1;
  }
  if (known->path.empty() && Report) ReportMissing(ws, start_, Name);
  return known->path;
}

std::int64_t StudyFileFinder::RegularFileSize(const std::string& Name) {
  const auto known = Searched(Name);
  if (known == found_.end() || known->path.empty()) return RequireRegularFile(Name);
  if (!known->statted) return RequireRegularFile(known->path);
  return RequireRegularFile(known->path, known->mode, known->size);
}

FoundReconstruction FindReconstruction(WindowServices& ws, StudyFileFinder& finder) {
  FoundReconstruction found;
  found.recoPath = finder.Find(ws, "reco", false);
  bool hasVisuPars = false;
  if (found.recoPath.empty()) {
    found.seqPath = finder.Find(ws, "2dseq", false);
    hasVisuPars = !found.seqPath.empty() && FileExists(FolderPart(found.seqPath) + "visu_pars");
  }
  found.source = ImageSourceOf(!found.recoPath.empty(), hasVisuPars);
  if (found.source == ImageSource::StoredLayout) found.folder = FolderPart(found.recoPath);
  if (found.source == ImageSource::Description) found.folder = FolderPart(found.seqPath);
  if (found.source == ImageSource::None) found.seqPath.clear();
  return found;
}

FoundReconstruction FindReconstruction(const std::string& StartFolder) {
  NullServices quiet;
  StudyFileFinder finder(StartFolder);
  return FindReconstruction(quiet, finder);
}

// ---------------------------------------------------------------------------------------------
// Parameter lines

bool IsKeptChar(unsigned char c) {
  return c == ' ' || c == '+' || c == '-' || c == '.' || c == '/' || (c >= '0' && c <= '9') ||
         c == '=' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

namespace {

unsigned char ToUpperAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// No reader takes more values than this from one line or one list, so a longer run-length group
// is cut here rather than blown up in memory.
constexpr std::uint64_t kMaxRepeat = kValueTableSize;

[[noreturn]] void ThrowLineTooLong(const ParamFile& file) {
  const std::string limit = std::to_string(kMaxParamLineBytes >> 20) + " MiB";
  if (file.path().empty()) throw ParamLineTooLong("a parameter line is longer than " + limit);
  throw ParamLineTooLong("a line of " + file.path() + " is longer than " + limit);
}

// Newer scanner software writes N equal values as @N*(value). Called just after the '@': on a
// well-formed group consumes it and gives N and the value text; otherwise leaves the position.
bool ReadRepeatGroup(ParamFile& file, std::uint64_t& count, std::string& value) {
  const std::size_t start = file.Position();
  count = 0;
  int digits = 0;
  while (!file.AtEnd() && file.Peek() >= '0' && file.Peek() <= '9') {
    const unsigned d = file.Get() - '0';
    if (count < kMaxRepeat) count = count * 10 + d;
    ++digits;
  }
  if (count > kMaxRepeat) count = kMaxRepeat;
  bool ok = digits > 0 && !file.AtEnd() && file.Get() == '*' && !file.AtEnd() && file.Get() == '(';
  value.clear();
  while (ok) {
    if (file.AtEnd()) {
      ok = false;
      break;
    }
    const unsigned char c = file.Get();
    if (c == ')') break;
    if (c == '\r' || c == '\n') {
      ok = false;
      break;
    }
    if (value.size() >= kMaxParamLineBytes) ThrowLineTooLong(file);
    value += static_cast<char>(c);
  }
  if (!ok) file.SetPosition(start);
  return ok;
}

}  // namespace

std::string ReadParamLine(ParamFile& file, bool& isParameterLine) {
  isParameterLine = file.NextBytesAre("##");
  std::string line;
  while (!file.AtEnd()) {
    const unsigned char c = file.Get();
    if (c == '\r') {
      if (!file.AtEnd() && file.Peek() == '\n') file.Get();  // CR LF ends one line
      return line;
    }
    if (c == '\n') return line;
    std::uint64_t count;
    std::string value;
    if (c == '@' && ReadRepeatGroup(file, count, value)) {
      std::string kept;
      for (unsigned char v : value)
        if (IsKeptChar(v)) kept += static_cast<char>(ToUpperAscii(v));
      // Checked before expanding, so a group cannot blow up in memory first.
      if (line.size() + count * (kept.size() + 1) > kMaxParamLineBytes) ThrowLineTooLong(file);
      for (std::uint64_t i = 0; i < count; ++i) line += (i ? " " : "") + kept;
      continue;
    }
    if (IsKeptChar(c)) {
      if (line.size() >= kMaxParamLineBytes) ThrowLineTooLong(file);
      line += static_cast<char>(ToUpperAscii(c));
    }
  }
  return line;
}

std::string ReadParamLine(ParamFile& file) {
  bool isParameterLine;
  return ReadParamLine(file, isParameterLine);
}

bool IsNumberChar(unsigned char c) {
  return c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'E' || c == 'e';
}

bool StartsWith(const std::string& Line, const std::string& Key) {
  return Line.size() >= Key.size() && Line.compare(0, Key.size(), Key) == 0;
}

void ValueAfterEquals(std::string& Line) {
  const std::size_t eq = Line.rfind('=');
  if (eq != std::string::npos) Line = Line.substr(eq + 1);
}

Float3 ParseFloat3(WindowServices& ws, const std::string& Text) {
  Float3 out;
  float* slots[3] = {&out.A, &out.B, &out.C};
  int filled = 0;
  std::string token;
  auto take = [&]() {  // false ends parsing
    if (token.empty()) return true;
    const auto v = ParseValueToken(token);
    if (!v || std::fabs(*v) > FLT_MAX) {
      ws.ShowMessage("Unable to convert the string " + token + " to a number");
      return false;
    }
    *slots[filled++] = static_cast<float>(*v);
    token.clear();
    return true;
  };
  for (std::size_t i = 0; i <= Text.size() && filled < 3; ++i) {
    const char c = i < Text.size() ? Text[i] : ' ';
    if (c == ' ' || c == '/') {
      if (!take()) break;
    } else if (c == '-' || c == '.' || (c >= '0' && c <= '9')) {
      token += c;
    }
  }
  return out;
}

Int3 ParseInt3(WindowServices& ws, const std::string& Text) {
  const Float3 f = ParseFloat3(ws, Text);
  return {RoundToInt16(f.A), RoundToInt16(f.B), RoundToInt16(f.C)};
}

bool ReadNumberList(ParamFile& file, TValueTable& table, int Count) {
  if (Count > kValueTableSize) Count = kValueTableSize;
  int n = 0;
  std::string token;
  auto store = [&](const std::string& text) {
    const auto v = ParseListToken(text);
    if (!v) throw RunError("'" + text + "' is not a valid floating point value");
    table[++n] = *v;
  };
  unsigned char previous = ' ';
  while (n < Count && !file.AtEnd()) {
    const unsigned char c = file.Get();
    if (IsNumberChar(c)) {
      if (token.size() >= kMaxParamLineBytes) ThrowLineTooLong(file);
      token += static_cast<char>(c);
    } else {
      if (IsNumberChar(previous)) {
        store(token);
        token.clear();
      }
      std::uint64_t repeat;
      std::string value;
      if (c == '@' && n < Count && ReadRepeatGroup(file, repeat, value)) {
        std::vector<std::string> parts;
        std::string part;
        for (const char v : value + ' ') {
          if (IsNumberChar(static_cast<unsigned char>(v))) {
            part += v;
          } else if (!part.empty()) {
            parts.push_back(part);
            part.clear();
          }
        }
        for (std::uint64_t r = 0; r < repeat && !parts.empty() && n < Count; ++r)
          for (const auto& p : parts)
            if (n < Count) store(p);
        previous = ')';
        continue;
      }
    }
    previous = c;
  }
  if (n < Count && !token.empty()) store(token);
  return n >= Count;
}

bool IsTitleLine(const std::string& line) {
  static const std::string kTitle = "TITLE=PARAMETER LIST";
  return line == kTitle || StartsWith(line, kTitle + " ");
}

// ---------------------------------------------------------------------------------------------
// Reading phases

namespace {

// The line a pass of a phase looks at. Keys match only a key line as it came from the file: a
// line of values, or the value text taken after its '=', never does, however it reads (the
// scan name <Nigra 1> filters to NIGRA 1, which begins with NI).
struct CurrentLine {
  std::string text;
  bool isKey = false;

  void ReadNext(ParamFile& file) { text = ReadParamLine(file, isKey); }
  bool Is(const std::string& key) const { return isKey && StartsWith(text, key); }
  void TakeValue() {
    ValueAfterEquals(text);
    isKey = false;
  }
};

// A size or count as the header holds it: false, after the message naming key and value, when
// the value does not fit in 16 bits (it would otherwise wrap to another, wrong, size).
bool TakeInt16(WindowServices& ws, const std::string& key, float value, std::int16_t& out) {
  const double rounded = RoundHalfEven(value);
  if (rounded < -kMaxHeaderDim - 1.0 || rounded > kMaxHeaderDim) {
    ws.ShowMessage("Travic Error: " + key + " is " + FormatGeneral(rounded) +
                   "; an Analyze header holds sizes from " + IntToStr(-kMaxHeaderDim - 1) + " to " +
                   IntToStr(kMaxHeaderDim) + ".");
    return false;
  }
  out = static_cast<std::int16_t>(rounded);
  return true;
}

}  // namespace

PhaseResult ReadRecoPhase(WindowServices& ws, ParamFile& file, BrukerLayout& values) {
  if (!IsTitleLine(ReadParamLine(file))) {
    ws.ShowMessage("Travic error: 'recon' file should start with 'TITLE=PARAMETER LIST'.");
    return PhaseResult::Stopped;
  }
  CurrentLine line;
  while (!file.AtEnd()) {
    line.ReadNext(file);
    if (line.Is("RECO_WORDTYPE")) {
      line.TakeValue();
      // Any other text (the 8-bit name among them) reads as 8-bit.
      values.type = WordTypeFromBruker(line.text).value_or(WordType::UInt8);
    }
    if (line.Is("RECO_BYTE_ORDER")) {
      line.TakeValue();
      values.BigEndianData = line.text != "LITTLEENDIAN";
    }
    if (line.Is("RECO_SIZE")) {
      line.TakeValue();
      // Unwrapped, so that a count of 65538 is not taken for 2.
      const double count = RoundHalfEven(ParseFloat3(ws, line.text).A);
      line.ReadNext(file);
      if (count == 2 || count == 3) {
        const Float3 sizes = ParseFloat3(ws, line.text);
        if (!TakeInt16(ws, "RECO_SIZE", sizes.A, values.columns) ||
            !TakeInt16(ws, "RECO_SIZE", sizes.B, values.rows) ||
            (count == 3 && !TakeInt16(ws, "RECO_SIZE", sizes.C, values.slices)))
          return PhaseResult::Stopped;
        values.RecoThreeSizes = count == 3;
      } else {
        ws.ShowMessage("Travic Error: RECO_SIZE specifies a " + FormatGeneral(count) +
                       " dimensional file. This software only converts 2-4D images.");
        return PhaseResult::Stopped;
      }
    }
    if (line.Is("RECO_TRANSPOSITION")) {
      line.ReadNext(file);
      values.RecoTransposition = ParseInt3(ws, line.text).A;
      if (values.RecoTransposition < 0 || values.RecoTransposition > 1) {
        ws.ShowMessage("Travic Error: RECO_TRANSPOSITION specifies an unsupported format: " +
                       IntToStr(values.RecoTransposition));
        return PhaseResult::Stopped;
      }
    }
    if (line.Is("RECO_FOV")) {
      line.TakeValue();
      const std::int16_t count = ParseInt3(ws, line.text).A;
      line.ReadNext(file);
      if (count == 2 || count == 3) {
        const Float3 fov = ParseFloat3(ws, line.text);
        values.FovX = fov.A;
        values.FovY = fov.B;
      } else {
        ws.ShowMessage("Travic Error: RECO_FOV specifies a " + IntToStr(count) +
                       " dimensional file. This software only converts 2-4D images.");
        return PhaseResult::Stopped;
      }
    }
  }
  return PhaseResult::Completed;
}

PhaseResult ReadAcqpPhase(WindowServices& ws, ParamFile& file, BrukerLayout& values,
                          const std::string& acqpPath, bool epiBigEndian) {
  if (!IsTitleLine(ReadParamLine(file))) {
    ws.ShowMessage("Travic error: 'acqp' file should start with 'TITLE=PARAMETER LIST'.");
    return PhaseResult::Stopped;
  }
  CurrentLine line;
  while (!file.AtEnd()) {
    line.ReadNext(file);
    if (line.Is("ACQ_SLICE_SEPN_MODE")) {
      line.TakeValue();
      if (values.slices > 1 && line.text != "EQUIDISTANT" && line.text != "CONTIGUOUS")
        ws.ShowMessage(
            "Acqp file suggests the slices are not equidistant. Analyze images assume "
            "equidistant slices.");
      line.ReadNext(file);
    } else if (line.Is("ACQ_SLICE_SEPN")) {
      line.ReadNext(file);
      values.sliceSeparation = ParseFloat3(ws, line.text).A;
      values.SliceSepnRead = true;
    }
    if (line.Is("ACQ_NS_LIST_SIZE")) {
      line.TakeValue();
      if (!TakeInt16(ws, "ACQ_NS_LIST_SIZE", ParseFloat3(ws, line.text).A, values.SlicePackages))
        return PhaseResult::Stopped;
    }
    if (line.Is("NI")) {
      line.TakeValue();
      std::int16_t ni;
      if (!TakeInt16(ws, "NI", ParseFloat3(ws, line.text).A, ni)) return PhaseResult::Stopped;
      // In a 3D reconstruction NI counts volumes; the slices come from RECO_SIZE.
      if (!values.RecoThreeSizes) values.slices = ni;
    }
    if (epiBigEndian && line.Is("BLIP_EPI")) {
      values.BigEndianData = true;
      ws.ShowMessage("blip" + acqpPath);
    }
    if (line.Is("ACQ_NR_COMPLETED")) {
      line.TakeValue();
      if (!TakeInt16(ws, "ACQ_NR_COMPLETED", ParseFloat3(ws, line.text).A, values.volumes))
        return PhaseResult::Stopped;
    }
  }
  return PhaseResult::Completed;
}

PhaseResult ReadMethodPhase(WindowServices& ws, ParamFile& file, BrukerLayout& values) {
  if (!IsTitleLine(ReadParamLine(file))) return PhaseResult::Completed;
  bool thicknessFromFov = false;
  std::optional<float> sliceDistance;
  CurrentLine line;
  while (!file.AtEnd()) {
    line.ReadNext(file);
    if (line.Is("PVM_FOVCM")) {
      line.TakeValue();
      const std::int16_t count = ParseInt3(ws, line.text).A;
      line.ReadNext(file);
      if (count == 2 || (count == 3 && values.RecoThreeSizes)) {
        const Float3 fov = ParseFloat3(ws, line.text);
        values.FovX = fov.A * 10.0f;
        values.FovY = fov.B * 10.0f;
        if (count == 3 && values.slices != 0) {
          values.sliceSeparation =
              static_cast<float>(static_cast<double>(fov.C * 10.0f) / values.slices);
          thicknessFromFov = true;
        }
      }
    }
    // The package count; ACQ_NS_LIST_SIZE counts echoes in multi-echo series.
    if (line.Is("PVM_NSPACKS")) {
      line.TakeValue();
      if (!TakeInt16(ws, "PVM_NSPACKS", ParseFloat3(ws, line.text).A, values.SlicePackages))
        return PhaseResult::Stopped;
    }
    // Newer acqp files may give no ACQ_SLICE_SEPN; the method then still has the distance.
    if (line.Is("PVM_SPACKARRSLICEDISTANCE")) {
      line.ReadNext(file);
      sliceDistance = ParseFloat3(ws, line.text).A;
    }
  }
  // A separation read from acqp wins, and so does the thickness of a 3D field of view.
  if (sliceDistance && !values.SliceSepnRead && !thicknessFromFov)
    values.sliceSeparation = *sliceDistance;
  return PhaseResult::Completed;
}

std::optional<BrukerLayout> ReadBrukerLayout(WindowServices& ws, ParamFile& file,
                                             const std::string& recoPath,
                                             const std::string& acqpPath,
                                             const std::string& methodPath, bool epiBigEndian) {
  BrukerLayout layout;
  file.Open(recoPath);
  if (ReadRecoPhase(ws, file, layout) == PhaseResult::Stopped) return std::nullopt;
  file.Close();
  file.Open(acqpPath);
  if (ReadAcqpPhase(ws, file, layout, acqpPath, epiBigEndian) == PhaseResult::Stopped)
    return std::nullopt;
  if (!methodPath.empty()) {
    file.Close();
    file.Open(methodPath);
    if (ReadMethodPhase(ws, file, layout) == PhaseResult::Stopped) return std::nullopt;
  }
  return layout;
}

}  // namespace palomir
