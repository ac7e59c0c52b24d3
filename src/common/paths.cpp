/*
 * Takes path strings apart, compares names, and answers questions about files and folders. The
 * splitting helpers rest on FileNameStart, so FolderPart and FileNamePart together give back the
 * whole path. When PALOMIR_ZIP is set, the queries about files and folders first ask InArchive
 * whether the path leads into an archive and answer from its members. Otherwise they ask the file
 * system through error codes, so a failure there comes back as false, zero or a shorter list
 * instead of an exception.
 */
#include "common/paths.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/DiskSpaceKludge.h"
#include "common/wide_paths.h"
#if PALOMIR_ZIP
#include "common/zip_archive.h"
#endif

namespace fs = std::filesystem;

namespace palomir {

bool IsPathSeparator(char c) {
#ifdef _WIN32
  // The colon counts so that "C:scan.nii" splits into "C:" and "scan.nii", and JoinPath adds no
  // backslash after "C:", which would point at the drive's root instead.
  return c == '\\' || c == '/' || c == ':';
#else
  return c == '/';
#endif
}

char PathSeparator() {
#ifdef _WIN32
  return '\\';
#else
  return '/';
#endif
}

namespace {

// Gives the index just past the last separator: 3 for "/a/b.nii", 0 for a bare name, and the full
// length when the path ends in a separator, which leaves an empty name.
std::size_t FileNameStart(const std::string& path) {
  for (std::size_t i = path.size(); i > 0; --i)
    if (IsPathSeparator(path[i - 1])) return i;
  return 0;
}

bool IsHiddenName(const std::string& name) {
  return !name.empty() && name[0] == '.';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string JoinPath(const std::string& folder, const std::string& name) {
  // An empty folder must yield the bare name, since a separator in front would make it a path from
  // the root.
  if (folder.empty() || IsPathSeparator(folder.back())) return folder + name;
  return folder + PathSeparator() + name;
}

std::string FolderPart(const std::string& path) {
  return path.substr(0, FileNameStart(path));
}

std::string FileNamePart(const std::string& path) {
  return path.substr(FileNameStart(path));
}

std::string ReplaceExtension(const std::string& path, const std::string& ext) {
  const std::size_t start = FileNameStart(path);
  const std::size_t dot = path.rfind('.');
  // A dot before start belongs to a folder: in "/run.1/scan" the dot is at 4 and the name starts
  // at 7, so ext is appended.
  if (dot != std::string::npos && dot >= start) return path.substr(0, dot) + ext;
  return path + ext;
}

namespace {

// Compares the bytes just before end. Only text is lowered, so suffix must be given in lower case.
bool EndsWithNoCase(const std::string& text, std::size_t end, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (end < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[end - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

// Finds each path component with an archive's suffix and returns the offsets just past them, in
// ascending order: "/d/a.zip/b.ZIP" gives 8 and 14. It looks at the text alone, so a plain folder
// named that way is listed too.
std::vector<std::size_t> ArchiveNameEnds(const std::string& path) {
  std::vector<std::size_t> ends;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && !IsPathSeparator(path[i])) continue;
    if (EndsWithNoCase(path, i, ".zip") || EndsWithNoCase(path, i, ".pvdatasets"))
      ends.push_back(i);
  }
  return ends;
}

bool MayRunThroughArchive(const std::string& path) {
#if PALOMIR_ZIP
  return !ArchiveNameEnds(path).empty();
#else
  (void)path;
  return false;
#endif
}

#if PALOMIR_ZIP
namespace {

// path resolved inside the archive it runs through; nullopt when it runs through none.
std::optional<ArchivePath> InArchive(const std::string& path) {
  // The name test costs no disk access, so ordinary paths never reach ResolveArchivePath.
  if (path.empty() || !MayRunThroughArchive(path)) return std::nullopt;
  return ResolveArchivePath(path);
}

}  // namespace
#endif

bool RunsThroughArchive(const std::string& path) {
#if PALOMIR_ZIP
  return InArchive(path).has_value();
#else
  (void)path;
  return false;
#endif
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
#if PALOMIR_ZIP
  // An archive is read as the folder it holds.
  if (const auto at = InArchive(path)) return at->archive->FindMember(at->inner) != nullptr;
#endif
  std::error_code ec;
  // Follows links, so a dangling link counts as absent here although NameTaken reports its name as
  // taken.
  const auto status = fs::status(PathFromUtf8(path), ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

bool FolderExists(const std::string& path) {
#if PALOMIR_ZIP
  if (const auto at = InArchive(path)) return at->archive->IsFolder(at->inner);
#endif
  std::error_code ec;
  return !path.empty() && fs::is_directory(PathFromUtf8(path), ec);
}

bool NaturalLess(const std::string& a, const std::string& b) {
  return NaturalLess(std::string_view(a), std::string_view(b));
}

// Digit runs compare by value without being converted, so their length cannot overflow: in "img2"
// and "img10" the runs have 1 and 2 significant digits, which puts "img2" first.
bool NaturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && IsDigit(a[ie])) ++ie;
      while (je < b.size() && IsDigit(b[je])) ++je;
      std::size_t is = i, js = j;  // skip leading zeros for the value comparison
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      const std::size_t la = ie - is, lb = je - js;
      if (la != lb) return la < lb;
      const int cmp = a.compare(is, la, b, js, lb);
      if (cmp != 0) return cmp < 0;
      i = ie;
      j = je;
    } else {
      // Unsigned, so that bytes of 128 and above sort after ASCII whether or not char is signed.
      const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
      if (ca != cb) return ca < cb;
      ++i;
      ++j;
    }
  }
  // Compares what is left, not the total lengths: "a01" and "a1b" are equally long, but after the
  // equal numbers 0 and 1 bytes remain, so "a01" comes first.
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;  // equal by value ("01" and "1"): fall back to bytes for a total order
}

bool CanListFolder(const std::string& folder) {
#if PALOMIR_ZIP
  if (const auto at = InArchive(folder)) return at->archive->IsFolder(at->inner);
#endif
  std::error_code error;
  // Opening the iterator is the whole test. It tells an unreadable folder from an empty one, which
  // ListEntries both returns as no entries.
  fs::directory_iterator(PathFromUtf8(folder), error);
  return !error;
}

std::vector<FolderEntry> ListEntries(const std::string& folder) {
#if PALOMIR_ZIP
  if (const auto at = InArchive(folder)) return at->archive->List(at->inner);
#endif
  std::vector<FolderEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(PathFromUtf8(folder.empty() ? "." : folder), ec);
  if (ec) return entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = Utf8FromPath(it->path().filename());
    if (IsHiddenName(name)) continue;  // also "." and ".."
    // Kept apart from ec, so an entry whose type cannot be read is listed as a non-folder and the
    // loop goes on.
    std::error_code dirEc;
    entries.push_back({name, it->is_directory(dirEc)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& x, const FolderEntry& y) { return NaturalLess(x.name, y.name); });
  return entries;
}

std::vector<std::string> ListSubfolders(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : ListEntries(folder))
    if (e.isFolder) names.push_back(e.name);
  return names;
}

std::string StripExt(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot is part of the name, so ".cache" stays whole; "a.nii.gz" loses only ".gz".
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string StripPathExt(const std::string& path) {
  return FolderPart(path) + StripExt(FileNamePart(path));
}

std::int64_t FreeBytesOnDisk(const std::string& path) {
  // The volume is the one that holds the path's folder (the current folder for a bare name).
  std::string folder = FolderPart(path);
  if (folder.empty()) folder = ".";
  return DiskFreeBytes(folder);
}

// Zero can mean an empty file, a path FileExists rejects, or a size that could not be read.
std::int64_t FileSizeBytes(const std::string& path) {
  if (!FileExists(path)) return 0;
#if PALOMIR_ZIP
  if (const auto at = InArchive(path))
    return static_cast<std::int64_t>(at->archive->FindMember(at->inner)->size);
#endif
  std::error_code ec;
  const auto size = fs::file_size(PathFromUtf8(path), ec);
  if (ec) return 0;
  return static_cast<std::int64_t>(size);
}

}  // namespace palomir
