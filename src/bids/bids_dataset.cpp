#include "bids/bids_dataset.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "bids/bids_labels.h"
#include "bids/bids_participants.h"
#include "bids/bids_sidecar.h"
#include "common/fileio.h"
#include "common/outputs.h"
#include "common/paths.h"
#include "common/wide_paths.h"

namespace palomir {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string ReadSmall(const std::string& path) {
  InFile in(path);
  return in.ReadAll(16u << 20);
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// An entry of a dataset folder that a walk may go on with.
struct PlainEntry {
  std::string name;
  bool isFolder = false;  // else a regular file
};

// The visible entries of folder that are plain folders or regular files, in natural order. A
// link (to anything) or any other kind of entry is passed over with a notice: the walk never
// leaves the dataset, and never opens a FIFO or a device.
std::vector<PlainEntry> PlainEntries(const std::string& folder, std::vector<std::string>& notices) {
  std::vector<PlainEntry> entries;
  std::error_code error;
  fs::directory_iterator it(PathFromUtf8(folder), error);
  if (error) return entries;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const std::string name = Utf8FromPath(it->path().filename());
    if (name.empty() || name[0] == '.') continue;  // hidden: our temporaries among them
    std::error_code statError;
    const fs::file_status status = it->symlink_status(statError);
    if (statError) continue;
    if (fs::is_directory(status) || fs::is_regular_file(status)) {
      entries.push_back({name, fs::is_directory(status)});
    } else {
      notices.push_back("palomir-convert: passed over " + JoinPath(folder, name) + ": " +
                        (fs::is_symlink(status) ? "a link" : "neither a file nor a folder"));
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const PlainEntry& a, const PlainEntry& b) { return NaturalLess(a.name, b.name); });
  return entries;
}

// What is at path, not following a link there.
fs::file_status StatusOf(const std::string& path) {
  std::error_code error;
  return fs::symlink_status(PathFromUtf8(path), error);
}

// A small regular file's text; nullopt (with a notice) when it does not read.
std::optional<std::string> ReadNoted(const std::string& path, std::vector<std::string>& notices) {
  try {
    return ReadSmall(path);
  } catch (const RunError& e) {
    notices.push_back(std::string("palomir-convert: passed over ") + e.what());
    return std::nullopt;
  }
}

bool EndsWith(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

struct SubjectFacts {
  std::string sex, weight;
  bool done = false;
};

// The first sidecar below folder (depth-first, natural order) that records sex or weight.
void FindFacts(const std::string& folder, int depth, SubjectFacts& facts,
               std::vector<std::string>& notices) {
  if (depth > 3 || facts.done) return;
  for (const PlainEntry& e : PlainEntries(folder, notices)) {
    const std::string path = JoinPath(folder, e.name);
    if (e.isFolder) {
      FindFacts(path, depth + 1, facts, notices);
    } else if (EndsWith(e.name, ".json")) {
      const std::optional<std::string> text = ReadNoted(path, notices);
      if (!text) continue;
      const Json j = Json::parse(*text, nullptr, false);
      if (!j.is_object()) continue;
      if (facts.sex.empty() && j.contains("SubjectSex") && j["SubjectSex"].is_string())
        facts.sex = j["SubjectSex"].get<std::string>();
      if (facts.weight.empty() && j.contains("SubjectWeight") && j["SubjectWeight"].is_number())
        facts.weight = j["SubjectWeight"].dump();
      // Every sidecar of a session says the same of its subject: one of ours is enough.
      if (j.contains("ConversionSoftware")) facts.done = true;
    }
    if (facts.done) return;
  }
}

// Text broken into lines of at most 100 columns at its spaces (a longer word keeps its line).
std::string Wrapped(const std::string& text) {
  constexpr std::size_t kColumns = 100;
  std::string out;
  std::size_t lineStart = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (at > lineStart && end - lineStart > kColumns) {
      out.back() = '\n';
      lineStart = at;
    }
    out.append(text, at, end - at);
    if (end < text.size()) out += ' ';
    at = end + 1;
  }
  return out;
}

std::string OrNa(const std::string& s) {
  return s.empty() ? "n/a" : s;
}

}  // namespace

std::string BidsDatasetDescription(const std::string& name) {
  Json j = Json::object();
  j["Name"] = name;
  j["BIDSVersion"] = kBidsVersion;
  j["DatasetType"] = "raw";
  Json tool = Json::object();
  tool["Name"] = kBidsTool;
  tool["Version"] = PALOMIR_VERSION;
  tool["Description"] = "Converted from ParaVision studies (2dseq and visu_pars)";
  j["GeneratedBy"] = Json::array({tool});
  // The replace handler puts U+FFFD where name holds invalid UTF-8; the default would throw.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string BidsReadme(const std::string& name) {
  std::string keys;
  for (std::string_view key : kBidsOwnSidecarKeys)
    keys.append(keys.empty() ? "" : ", ").append(key);
  return name + "\n\nMRI series converted from ParaVision studies by " + std::string(kBidsTool) +
         " " + PALOMIR_VERSION +
         ".\nEach session folder holds one study; sub-*_scans.tsv gives each file's acquisition "
         "time.\n" +
         Wrapped("Sidecar keys that BIDS does not define (" + keys +
                 ") say where each file came from.") +
         "\n";
}

DatasetState DatasetStateOf(const std::string& folder) {
  if (!FolderExists(folder)) return DatasetState::Empty;
  const std::string description = JoinPath(folder, "dataset_description.json");
  if (!FileExists(description)) {
    if (ListEntries(folder).empty()) return DatasetState::Empty;
    // Another run may have put its description in place since it was looked for.
    if (!FileExists(description)) return DatasetState::Other;
  }
  const Json j = Json::parse(ReadSmall(description), nullptr, false);
  if (!j.is_object() || !j.contains("GeneratedBy") || !j["GeneratedBy"].is_array())
    return DatasetState::Other;
  for (const Json& g : j["GeneratedBy"])
    if (g.is_object() && g.contains("Name") && g["Name"] == kBidsTool) return DatasetState::Ours;
  return DatasetState::Other;
}

std::string BidsScansTsv(const std::vector<ScanRow>& rows) {
  std::string out = "filename\tacq_time\n";
  for (const ScanRow& r : rows) out += r.file + "\t" + OrNa(r.acqTime) + "\n";
  return out;
}

#ifdef _WIN32

// Windows locks files, not folders: a hidden file in the folder stands for it.
BidsFolderLock::BidsFolderLock(const std::string& folder) {
  const std::string path = JoinPath(folder, ".palomir.lock");
  file_ = CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) throw FileError("Cannot open", path, SystemErrorText());
  OVERLAPPED at{};
  if (!LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    const std::string reason = SystemErrorText();
    CloseHandle(file_);
    throw FileError("Cannot lock", path, reason);
  }
}

BidsFolderLock::~BidsFolderLock() {
  CloseHandle(file_);  // closing releases the lock
}

#else

BidsFolderLock::BidsFolderLock(const std::string& folder) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) throw FileError("Cannot open", folder, SystemErrorText());
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const std::string reason = SystemErrorText();
    ::close(fd_);
    throw FileError("Cannot lock", folder, reason);
  }
}

BidsFolderLock::~BidsFolderLock() {
  ::close(fd_);  // closing releases the lock
}

#endif

std::string MakeDatasetFolder(const std::string& dataset, const std::string& relative) {
  std::string path = dataset;
  for (std::size_t at = 0; at < relative.size();) {
    std::size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    path = JoinPath(path, relative.substr(at, end - at));
    at = end + 1;
    fs::file_status status = StatusOf(path);
    if (status.type() == fs::file_type::not_found) {
      std::error_code error;
      fs::create_directory(PathFromUtf8(path), error);  // another run may have made it meanwhile
      if (error) throw FileError("Cannot create", path, error.message());
      status = StatusOf(path);
    }
    if (fs::is_symlink(status))
      throw FileError("Cannot write into", path,
                      "a link inside the dataset (palomir-convert writes through none)");
    if (!fs::is_directory(status)) throw FileError("Cannot create", path, "not a folder");
  }
  return path;
}

std::vector<BidsSessionFile> ReadSessionFiles(const std::string& sessionFolder,
                                              std::vector<std::string>& notices) {
  std::vector<BidsSessionFile> files;
  for (const PlainEntry& folder : PlainEntries(sessionFolder, notices)) {
    if (!folder.isFolder || StartsWith(folder.name, "ses-")) continue;
    const std::string datatype = JoinPath(sessionFolder, folder.name);
    for (const PlainEntry& e : PlainEntries(datatype, notices)) {
      if (e.isFolder) continue;
      std::string stem = e.name;
      std::string_view extension;
      for (std::string_view ext : {".nii.gz", ".json", ".bval", ".bvec", ".nii"})
        if (EndsWith(stem, ext)) {
          extension = ext;
          stem.resize(stem.size() - ext.size());
          break;
        }
      stem = folder.name + "/" + stem;
      if (files.empty() || files.back().stem != stem) files.push_back({stem, false, {}});
      BidsSessionFile& file = files.back();
      if (extension == ".nii.gz") file.image = true;
      if (extension == ".json")
        if (const auto text = ReadNoted(JoinPath(datatype, e.name), notices))
          file.source = BidsSourceOfSidecar(*text);
    }
  }
  return files;
}

void UpdateScansTable(const std::string& sessionFolder, const std::string& tableName,
                      const std::vector<BidsSessionFile>& files) {
  const std::string path = JoinPath(sessionFolder, tableName);
  std::optional<std::string> old;
  if (fs::is_regular_file(StatusOf(path))) {
    std::vector<std::string> ignored;
    old = ReadNoted(path, ignored);
  }
  // A file without a recorded source keeps the time its row gave.
  std::map<std::string, std::string> oldTimes;
  for (std::size_t at = old ? old->find('\n') : std::string::npos; at != std::string::npos;) {
    const std::size_t end = old->find('\n', at + 1);
    const std::string line = old->substr(at + 1, end == std::string::npos ? end : end - at - 1);
    if (const std::size_t tab = line.find('\t'); tab != std::string::npos)
      oldTimes[line.substr(0, tab)] = line.substr(tab + 1) == "n/a" ? "" : line.substr(tab + 1);
    at = end;
  }
  std::vector<ScanRow> rows;
  for (const BidsSessionFile& f : files) {
    if (!f.image) continue;
    const std::string name = f.stem + std::string(".nii.gz");
    rows.push_back(
        {name, f.source && f.source->recorded ? BidsAcqTime(f.source->acquired) : oldTimes[name]});
  }
  if (rows.empty() && !old) return;
  const std::string text = BidsScansTsv(rows);
  if (old != text) ReplaceFileAtomically(path, text);
}

namespace {

// The columns every table of ours has, after participant_id.
constexpr std::string_view kOwnColumns[] = {"species", "sex", "weight"};

std::string ParticipantsJson(const std::vector<std::string>& columns) {
  Json j = Json::object();
  j["participant_id"] = {{"Description",
                          "The subject's label: SUBJECT_id of the study's subject "
                          "file (letters and digits), else the study folder's name"}};
  j["species"] = {{"Description", "The subject's species (not recorded by the scanner)"}};
  j["sex"] = {{"Description", "The subject's sex, from SUBJECT_sex or VisuSubjectSex"},
              {"Levels", {{"M", "male"}, {"F", "female"}, {"O", "other"}}}};
  j["weight"] = {{"Description", "The subject's weight, from SUBJECT_weight or VisuSubjectWeight"},
                 {"Units", "kg"}};
  for (const std::string& c : columns)
    if (!j.contains(c))
      j[c] = {{"Description", c + ", from the lab's table of its animals (--bids-participants)"}};
  return j.dump(2) + "\n";
}

using ParticipantRows = std::map<std::string, std::vector<std::string>,
                                 bool (*)(const std::string&, const std::string&)>;

// participants.tsv as columns (after participant_id) and one value of each a participant.
struct ParticipantsTable {
  std::vector<std::string> columns{std::begin(kOwnColumns), std::end(kOwnColumns)};
  ParticipantRows rows{&NaturalLess};

  std::size_t ColumnOf(std::string_view name) {
    const auto at = std::find(columns.begin(), columns.end(), name);
    if (at != columns.end()) return static_cast<std::size_t>(at - columns.begin());
    columns.emplace_back(name);
    for (auto& [id, values] : rows) values.resize(columns.size(), "n/a");
    return columns.size() - 1;
  }
};

std::vector<std::string> TabCells(const std::string& line) {
  std::vector<std::string> cells;
  for (std::size_t at = 0;;) {
    const std::size_t tab = line.find('\t', at);
    cells.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
    if (tab == std::string::npos) return cells;
    at = tab + 1;
  }
}

// The table text when it is one of ours (its header starts with our columns); nullopt else.
std::optional<ParticipantsTable> OurTable(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text->size();) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    lines.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  if (lines.empty()) return std::nullopt;
  const std::vector<std::string> header = TabCells(lines.front());
  ParticipantsTable table;
  if (header.size() < 4 || header[0] != "participant_id" ||
      !std::equal(table.columns.begin(), table.columns.end(), header.begin() + 1))
    return std::nullopt;
  table.columns.assign(header.begin() + 1, header.end());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> cells = TabCells(lines[i]);
    if (cells.front().empty()) continue;
    const std::string id = cells.front();
    cells.erase(cells.begin());
    cells.resize(table.columns.size(), "n/a");
    table.rows[id] = std::move(cells);
  }
  return table;
}

// A subject's row: what its folder's sidecars say, then the lab's table where it gives a value,
// then the row it had where a value is still missing (the lab's values of an earlier run).
void MakeRow(ParticipantsTable& table, const std::string& dataset, const std::string& sub,
             const BidsParticipantsTable* lab, std::vector<std::string>& notices) {
  SubjectFacts facts;
  FindFacts(JoinPath(dataset, sub), 0, facts, notices);
  std::vector<std::size_t> labColumns;  // where each of the lab's columns is in table
  if (lab)
    for (const std::string& c : lab->columns) labColumns.push_back(table.ColumnOf(c));
  std::vector<std::string> row(table.columns.size(), "n/a");
  row[1] = OrNa(facts.sex);
  row[2] = OrNa(facts.weight);
  if (lab)
    if (const auto given = lab->rows.find(sub); given != lab->rows.end())
      for (std::size_t i = 0; i < labColumns.size(); ++i)
        if (!given->second[i].empty()) row[labColumns[i]] = given->second[i];
  if (const auto had = table.rows.find(sub); had != table.rows.end())
    for (std::size_t i = 0; i < row.size(); ++i)
      if (row[i] == "n/a") row[i] = had->second[i];
  table.rows[sub] = std::move(row);
}

// The sub-* folders of the dataset, each a plain folder.
std::vector<std::string> SubjectFolders(const std::string& dataset,
                                        std::vector<std::string>& notices) {
  std::vector<std::string> subjects;
  for (const PlainEntry& e : PlainEntries(dataset, notices))
    if (e.isFolder && StartsWith(e.name, "sub-")) subjects.push_back(e.name);
  return subjects;
}

std::string HeaderLine(const std::vector<std::string>& columns) {
  std::string line = "participant_id";
  for (const std::string& c : columns) line += "\t" + c;
  return line + "\n";
}

void AppendRow(std::string& tsv, const std::string& id, const std::vector<std::string>& values) {
  tsv += id;
  for (const std::string& v : values) tsv += "\t" + v;
  tsv += "\n";
}

// Writes participants.json when it differs from the description of columns.
void WriteParticipantsJson(const std::string& dataset, const std::vector<std::string>& columns) {
  const std::string jsonPath = JoinPath(dataset, "participants.json");
  const std::string json = ParticipantsJson(columns);
  std::optional<std::string> oldJson;
  std::vector<std::string> ignored;
  if (fs::is_regular_file(StatusOf(jsonPath))) oldJson = ReadNoted(jsonPath, ignored);
  if (oldJson != json) ReplaceFileAtomically(jsonPath, json);
}

// Writes participants.tsv when tsv differs from what it held, and participants.json when it
// differs from the description of columns.
void WriteParticipantsText(const std::string& dataset, const std::string& tsv,
                           const std::vector<std::string>& columns,
                           const std::optional<std::string>& oldTable) {
  if (oldTable != tsv) ReplaceFileAtomically(JoinPath(dataset, "participants.tsv"), tsv);
  WriteParticipantsJson(dataset, columns);
}

// Writes the participants tables that differ from table (by participant, in natural order).
void WriteParticipants(const std::string& dataset, const ParticipantsTable& table,
                       const std::optional<std::string>& oldTable) {
  std::string tsv = HeaderLine(table.columns);
  for (const auto& [id, values] : table.rows) AppendRow(tsv, id, values);
  WriteParticipantsText(dataset, tsv, table.columns, oldTable);
}

// participants.tsv as this tool writes it: a table that reads back to exactly the same bytes
// (our header, then one row a participant with a value for every column, in strictly increasing
// natural order, every line ended by a line break). A task then reads and changes only its own
// rows, found by a binary search of the text, and the other rows go back byte for byte, as a
// parse and a rewrite of the whole table would give them.
struct ExactTable {
  std::string_view text;
  std::size_t body = 0;  // where the first row starts
  std::vector<std::string> columns;

  std::string_view IdAt(std::size_t line) const {
    return text.substr(line, text.find('\t', line) - line);
  }
  std::size_t EndOf(std::size_t line) const { return text.find('\n', line) + 1; }
  // The start of the first row whose id is not before id (text.size() when there is none).
  std::size_t LowerBound(std::string_view id) const {
    std::size_t lo = body, hi = text.size();  // each the start of a line
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const std::size_t start = mid == lo ? lo : text.rfind('\n', mid - 1) + 1;
      if (NaturalLess(IdAt(start), id))
        lo = EndOf(start);
      else
        hi = start;
    }
    return lo;
  }
  bool Has(std::string_view id) const {
    const std::size_t at = LowerBound(id);
    return at < text.size() && IdAt(at) == id;
  }
};

// NaturalLess(a, b), decided at their first difference where that is enough: between two
// characters that are no digits and follow none, or inside digit runs of one length, where the
// numbers' order is their bytes'. Ids of one pattern ("sub-rat00017", "sub-rat00018") are all so.
bool IdsInOrder(std::string_view a, std::string_view b) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t k = 0;
  // Neighbouring ids share most of their bytes: eight at a time first.
  while (k + 8 <= n && std::memcmp(a.data() + k, b.data() + k, 8) == 0) k += 8;
  while (k < n && a[k] == b[k]) ++k;
  if (k < n) {
    const bool inRun = k > 0 && digit(a[k - 1]);
    if (!digit(a[k]) && !digit(b[k]) && !inRun)
      return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]);
    if (digit(a[k]) && digit(b[k])) {
      std::size_t ea = k, eb = k;
      while (ea < a.size() && digit(a[ea])) ++ea;
      while (eb < b.size() && digit(b[eb])) ++eb;
      if (ea == eb) return a[k] < b[k];
    }
  }
  return NaturalLess(a, b);
}

// text as an ExactTable when it is one; nullopt when its rewrite would change it (then the
// table is parsed and written whole).
std::optional<ExactTable> AsExactTable(const std::string& text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  ExactTable table;
  table.text = text;
  table.body = text.find('\n') + 1;
  const std::vector<std::string> header = TabCells(text.substr(0, table.body - 1));
  if (header.size() < 4 || header[0] != "participant_id" ||
      !std::equal(std::begin(kOwnColumns), std::end(kOwnColumns), header.begin() + 1))
    return std::nullopt;
  table.columns.assign(header.begin() + 1, header.end());
  // Each row: its id before its first tab, one tab a column. The library's memchr and the
  // counting loop go many bytes a step, where a loop over the bytes went one (a third of the
  // table's cost in a task at 10,000 subjects).
  const char* const data = text.data();
  const auto tabsWanted = static_cast<std::ptrdiff_t>(table.columns.size());
  std::string_view previous;
  for (std::size_t line = table.body; line < text.size();) {
    // The text ends with a line break, so every line finds one.
    const auto* end = static_cast<const char*>(std::memchr(data + line, '\n', text.size() - line));
    const auto* tab = static_cast<const char*>(std::memchr(data + line, '\t', end - data - line));
    if (tab == nullptr || tab == data + line || std::count(tab, end, '\t') != tabsWanted)
      return std::nullopt;
    const std::string_view id(data + line, static_cast<std::size_t>(tab - data) - line);
    if (line > table.body && !IdsInOrder(previous, id)) return std::nullopt;
    previous = id;
    line = static_cast<std::size_t>(end - data) + 1;
  }
  return table;
}

// UpdateParticipants over an exact table: the rows of subjects (and of the lab's animals the
// table has) made as a whole table would make them, in a table of those rows alone, then put
// in their places among the other rows, each of those given "n/a" for the columns the lab's
// table added.
// The new table's file is left in replaced, which removes the old one when it goes.
void UpdateRows(const std::string& dataset, const ExactTable& exact, const std::string& old,
                const std::vector<std::string>& subjects, std::vector<std::string>& notices,
                const BidsParticipantsTable* lab, std::optional<SafeOutFile>& replaced) {
  std::vector<std::string> touched = subjects;
  if (lab)
    for (const auto& [sub, values] : lab->rows)
      if (exact.Has(sub)) touched.push_back(sub);
  ParticipantsTable table;
  table.columns = exact.columns;
  for (const std::string& sub : touched) {
    const std::size_t at = exact.LowerBound(sub);
    if (at == old.size() || exact.IdAt(at) != sub || table.rows.count(sub)) continue;
    std::vector<std::string> cells = TabCells(old.substr(at, exact.EndOf(at) - 1 - at));
    cells.erase(cells.begin());
    table.rows[sub] = std::move(cells);
  }
  for (const std::string& sub : touched) {
    if (fs::is_directory(StatusOf(JoinPath(dataset, sub))))
      MakeRow(table, dataset, sub, lab, notices);
    else
      table.rows.erase(sub);
  }
  // What changes in the old text: at each place, the line there dropped (when it is the row of
  // a touched subject) and the new row, if any, put in.
  struct Edit {
    std::size_t at, skipTo;
    const std::pair<const std::string, std::vector<std::string>>* row;
  };
  std::vector<Edit> edits;
  for (const std::string& sub : touched)
    if (!table.rows.count(sub))
      if (const std::size_t at = exact.LowerBound(sub); at < old.size() && exact.IdAt(at) == sub)
        edits.push_back({at, exact.EndOf(at), nullptr});
  for (const auto& row : table.rows) {
    const std::size_t at = exact.LowerBound(row.first);
    const bool there = at < old.size() && exact.IdAt(at) == row.first;
    edits.push_back({at, there ? exact.EndOf(at) : at, &row});
  }
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::string padding;
  for (std::size_t i = exact.columns.size(); i < table.columns.size(); ++i) padding += "\tn/a";
  // The new table as pieces in order: the old rows kept as they are (whole runs of the old text,
  // unless they need the padding) and the text made here. They are written one after another,
  // so the old rows are copied once, by the system, instead of into a new text first.
  std::vector<std::string_view> pieces;
  std::vector<std::string> made;  // reserved for every piece, so no string moves
  made.reserve(2 * edits.size() + 2);
  const auto put = [&](std::string text) {
    made.push_back(std::move(text));
    pieces.push_back(made.back());
  };
  const auto copy = [&](std::size_t from, std::size_t to) {
    if (padding.empty()) {
      pieces.push_back(exact.text.substr(from, to - from));
      return;
    }
    std::string padded;
    padded.reserve((to - from) + padding.size() * ((to - from) / 8 + 1));
    for (std::size_t at = from; at < to; at = exact.EndOf(at))
      padded.append(exact.text.substr(at, exact.EndOf(at) - 1 - at)).append(padding) += '\n';
    put(std::move(padded));
  };
  put(HeaderLine(table.columns));
  std::size_t cursor = exact.body;
  for (const Edit& e : edits) {
    if (e.at > cursor) copy(cursor, e.at);
    cursor = std::max(cursor, e.skipTo);
    if (e.row) {
      std::string row;
      AppendRow(row, e.row->first, e.row->second);
      put(std::move(row));
    }
  }
  if (cursor < old.size()) copy(cursor, old.size());
  // Unchanged when the pieces spell the old text (the old rows in place compare as themselves).
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  bool same = size == old.size();
  for (std::size_t i = 0, at = 0; same && i < pieces.size(); at += pieces[i++].size())
    same = pieces[i].data() == old.data() + at || old.compare(at, pieces[i].size(), pieces[i]) == 0;
  if (!same) {
    SafeOutFile& out = replaced.emplace(JoinPath(dataset, "participants.tsv"));
    for (const std::string_view piece : pieces) out.WriteExact(piece.data(), piece.size());
    out.CommitReplacing(true);
  }
  WriteParticipantsJson(dataset, table.columns);
}

}  // namespace

void UpdateParticipants(const std::string& dataset, const std::vector<std::string>& subjects,
                        std::vector<std::string>& notices, const BidsParticipantsTable* lab) {
  // The old table, swapped out of its name, is removed after the lock is let go: the other
  // tasks wait for none of that.
  std::optional<SafeOutFile> replaced;
  BidsFolderLock lock(dataset);
  const std::string path = JoinPath(dataset, "participants.tsv");
  std::optional<std::string> old;
  if (fs::is_regular_file(StatusOf(path))) old = ReadNoted(path, notices);
  if (old)
    if (const std::optional<ExactTable> exact = AsExactTable(*old)) {
      UpdateRows(dataset, *exact, *old, subjects, notices, lab, replaced);
      return;
    }
  std::optional<ParticipantsTable> table = OurTable(old);
  std::vector<std::string> touched = subjects;
  if (!table) {
    // No table yet, or not one of ours: every subject's row made anew.
    table.emplace();
    touched = SubjectFolders(dataset, notices);
    touched.insert(touched.end(), subjects.begin(), subjects.end());
  }
  // The lab's facts go to every subject of the dataset its table names.
  if (lab)
    for (const auto& [sub, values] : lab->rows)
      if (table->rows.count(sub)) touched.push_back(sub);
  for (const std::string& sub : touched) {
    if (fs::is_directory(StatusOf(JoinPath(dataset, sub))))
      MakeRow(*table, dataset, sub, lab, notices);
    else
      table->rows.erase(sub);
  }
  WriteParticipants(dataset, *table, old);
}

void RebuildBidsTables(const std::string& dataset, std::vector<std::string>& notices) {
  BidsFolderLock lock(dataset);
  const std::string path = JoinPath(dataset, "participants.tsv");
  std::optional<std::string> old;
  if (fs::is_regular_file(StatusOf(path))) old = ReadNoted(path, notices);
  // The rows anew from the folders; the values only the old table has (the lab's) kept.
  ParticipantsTable kept = OurTable(old).value_or(ParticipantsTable{});
  ParticipantsTable table;
  table.columns = kept.columns;
  const std::vector<std::string> subjects = SubjectFolders(dataset, notices);
  for (const std::string& sub : subjects)
    if (const auto had = kept.rows.find(sub); had != kept.rows.end()) table.rows.insert(*had);
  for (const std::string& sub : subjects) {
    MakeRow(table, dataset, sub, nullptr, notices);
    const std::string subject = JoinPath(dataset, sub);
    bool datatypeFolders = false;
    std::vector<std::string> ignored;  // the sessions' own walks say it
    for (const PlainEntry& e : PlainEntries(subject, ignored)) {
      if (!e.isFolder) continue;
      if (!StartsWith(e.name, "ses-")) {
        datatypeFolders = true;
        continue;
      }
      const std::string session = JoinPath(subject, e.name);
      BidsFolderLock sessionLock(session);
      UpdateScansTable(session, sub + "_" + e.name + "_scans.tsv",
                       ReadSessionFiles(session, notices));
    }
    if (datatypeFolders) {
      BidsFolderLock sessionLock(subject);
      UpdateScansTable(subject, sub + "_scans.tsv", ReadSessionFiles(subject, notices));
    }
  }
  WriteParticipants(dataset, table, old);
}

void ReplaceFileAtomically(const std::string& path, const std::string& text) {
  SafeOutFile out(path);
  out.Write(text);
  out.CommitReplacing();
}

}  // namespace palomir
