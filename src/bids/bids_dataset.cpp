#include "bids/bids_dataset.h"

#ifdef _WIN32
#include <windows.h>

#include "common/wide_paths.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "bids/bids_sidecar.h"
#include "common/fileio.h"
#include "common/paths.h"

namespace palomir {

namespace {

using Json = nlohmann::ordered_json;

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || IsPathSeparator(folder.back())) return folder + name;
  return folder + PathSeparator() + name;
}

std::string ReadSmall(const std::string& path) {
  InFile in(path);
  return in.ReadAll(16u << 20);
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

struct SubjectFacts {
  std::string sex, weight;
  bool done = false;
};

// The first sidecar below folder (depth-first, natural order) that records sex or weight.
void FindFacts(const std::string& folder, int depth, SubjectFacts& facts) {
  if (depth > 3 || facts.done) return;
  for (const FolderEntry& e : ListEntries(folder)) {
    const std::string path = Join(folder, e.name);
    if (e.isFolder) {
      FindFacts(path, depth + 1, facts);
    } else if (e.name.size() > 5 && e.name.compare(e.name.size() - 5, 5, ".json") == 0) {
      const Json j = Json::parse(ReadSmall(path), nullptr, false);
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

#ifdef _WIN32

// Holds an exclusive lock on a folder while alive: Windows locks files, not folders, so a
// hidden file in it stands for the folder.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    const std::string path = Join(folder, ".palomir.lock");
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
  ~FolderLock() { CloseHandle(file_); }  // closing releases the lock
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  HANDLE file_;
};

#else

// Holds an exclusive lock on a folder while alive.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw FileError("Cannot open", folder, SystemErrorText());
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const std::string reason = SystemErrorText();
      ::close(fd_);
      throw FileError("Cannot lock", folder, reason);
    }
  }
  ~FolderLock() { ::close(fd_); }  // closing releases the lock
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

#endif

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
  const std::string description = Join(folder, "dataset_description.json");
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

void ReplaceFileAtomically(const std::string& path, const std::string& text) {
  const std::string temp = Join(
      FolderPart(path), "." + FileNamePart(path) + "." + std::to_string(GetCurrentProcessId()));
  HANDLE file = CreateFileW(WidePath(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw FileError("Cannot create", temp, SystemErrorText());
  DWORD wrote = 0;
  const bool written =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) &&
      wrote == text.size() && FlushFileBuffers(file);
  const std::string reason = written ? "" : SystemErrorText();
  CloseHandle(file);
  if (!written) {
    DeleteFileW(WidePath(temp).c_str());
    throw FileError("Cannot write", temp, reason);
  }
  if (!MoveFileExW(WidePath(temp).c_str(), WidePath(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const std::string failed = SystemErrorText();
    DeleteFileW(WidePath(temp).c_str());
    throw FileError("Cannot rename", temp, failed);
  }
}

#else

void ReplaceFileAtomically(const std::string& path, const std::string& text) {
  std::string temp = Join(FolderPart(path), "." + FileNamePart(path) + ".XXXXXX");
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw FileError("Cannot create", temp, SystemErrorText());
  auto fail = [&](const char* action, const std::string& reason) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw FileError(action, temp, reason);
  };
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Cannot write", SystemErrorText());
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) fail("Cannot write", SystemErrorText());
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    throw FileError("Cannot close", temp, SystemErrorText());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string reason = SystemErrorText();
    ::unlink(temp.c_str());
    throw FileError("Cannot rename", temp, reason);
  }
}

#endif

void RebuildParticipants(const std::string& dataset) {
  FolderLock lock(dataset);
  std::string tsv = "participant_id\tspecies\tsex\tweight\n";
  for (const std::string& sub : ListSubfolders(dataset)) {
    if (!StartsWith(sub, "sub-")) continue;
    SubjectFacts facts;
    FindFacts(Join(dataset, sub), 0, facts);
    tsv += sub + "\tn/a\t" + OrNa(facts.sex) + "\t" + OrNa(facts.weight) + "\n";
  }
  Json j = Json::object();
  j["participant_id"] = {{"Description",
                          "The subject's label: SUBJECT_id of the study's subject "
                          "file (letters and digits), else the study folder's name"}};
  j["species"] = {{"Description", "The subject's species (not recorded by the scanner)"}};
  j["sex"] = {{"Description", "The subject's sex, from SUBJECT_sex or VisuSubjectSex"},
              {"Levels", {{"M", "male"}, {"F", "female"}, {"O", "other"}}}};
  j["weight"] = {{"Description", "The subject's weight, from SUBJECT_weight or VisuSubjectWeight"},
                 {"Units", "kg"}};
  ReplaceFileAtomically(Join(dataset, "participants.tsv"), tsv);
  ReplaceFileAtomically(Join(dataset, "participants.json"), j.dump(2) + "\n");
}

}  // namespace palomir
