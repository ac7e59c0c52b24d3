#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace palomir {

// '/' on POSIX; '\\', '/' and ':' on Windows.
bool IsPathSeparator(char c);
char PathSeparator();

// name inside folder: one separator between them, none added after an empty folder or one that
// ends in a separator.
std::string JoinPath(const std::string& folder, const std::string& name);

// Everything up to and including the last separator (empty when there is none).
std::string FolderPart(const std::string& path);
// Everything after the last separator.
std::string FileNamePart(const std::string& path);

// The part after the last '.' of the file-name part replaced by ext (given with its dot);
// a name without such a dot gets ext appended.
std::string ReplaceExtension(const std::string& path, const std::string& ext);

// A bare file name without its last extension ("a.b.c" -> "a.b"; ".hdr" unchanged).
std::string StripExt(const std::string& name);

// The path without the last extension of its file name: folder part + StripExt(file-name part).
// Every name the system derives (header, image, numbered volume, batch output) starts from it.
std::string StripPathExt(const std::string& path);

// Bytes the user may still write on the volume that holds path, or -1 when the query fails.
std::int64_t FreeBytesOnDisk(const std::string& path);

// Size of an existing file; 0 when there is none (a folder counts as none).
std::int64_t FileSizeBytes(const std::string& path);

// A file of exactly that path exists; a folder does not count. These and the listings below
// read a path through a zip archive inside it (common/zip_archive.h): the archive is a folder.
bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);

// Name order with digit runs compared as numbers (1, 2, 10), so listings do not depend on the
// file system.
bool NaturalLess(const std::string& a, const std::string& b);
bool NaturalLess(std::string_view a, std::string_view b);

// The ends of the leading parts of path named like a zip archive (.zip or .PvDatasets, in any
// case, as the whole path or before a separator), first to last.
std::vector<std::size_t> ArchiveNameEnds(const std::string& path);
// Whether path could run through an archive at all: a test on the text alone, for the callers
// that would otherwise look at the disk. Always false in a build without zip input.
bool MayRunThroughArchive(const std::string& path);
// Whether a leading part of path is an archive file, so that path is read inside it (a folder
// only named like an archive does not count). Throws FileError for an archive that is refused.
bool RunsThroughArchive(const std::string& path);

// Whether folder's entries can be listed: a folder that cannot be hides whatever it holds.
bool CanListFolder(const std::string& folder);

// The visible subfolders of folder (hidden names and "." / ".." skipped), in natural order.
std::vector<std::string> ListSubfolders(const std::string& folder);

// Visible entries of any kind, with whether each is a folder, in natural order.
struct FolderEntry {
  std::string name;
  bool isFolder = false;
};
std::vector<FolderEntry> ListEntries(const std::string& folder);

}  // namespace palomir
