#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"

namespace palomir {

// A study kept in a zip (a .zip or a .PvDatasets export) is read in place: a path whose leading
// part names such a file goes on inside it, as if the file were a folder ("study.zip/5/pdata/1").
// The archive's directory is read once per run and checked as a whole: a name that could leave
// the archive (an absolute one, "..", a backslash or a drive), a link, a name given twice, a
// member whose sizes disagree or whose data runs past the file refuses the archive.

// One member's data: where it starts in the zip file, how it is kept, its sizes and check sum.
struct ZipMember {
  std::string name;  // inside the archive, '/'-separated, no trailing separator
  bool deflated = false;
  std::uint64_t dataOffset = 0;
  std::uint64_t packedSize = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

class ZipArchive {
 public:
  // Reads and checks the directory of the zip file at path, a regular file of fileSize bytes;
  // throws FileError on a refusal.
  ZipArchive(const std::string& path, std::uint64_t fileSize);

  const std::string& path() const { return path_; }
  std::uint64_t FileSize() const { return fileSize_; }
  // An identity for the archive among those opened in this run, for folder identities.
  std::uint64_t Serial() const { return serial_; }

  // What inner ('/'-separated, "" for the top) names: a member, a folder, or nothing. A path not
  // found from the top is looked for inside the archive's only top folder, when it has one and
  // nothing else, so "study.zip/5" finds "study/5" in a zip of the folder "study".
  const ZipMember* FindMember(const std::string& inner) const;
  bool IsFolder(const std::string& inner) const;
  // A folder's number among the archive's folders (for its identity); -1 when there is none.
  std::int64_t FolderIndex(const std::string& inner) const;
  // The visible entries of a folder, in natural order (empty when inner is no folder).
  std::vector<FolderEntry> List(const std::string& inner) const;

 private:
  struct Folder {
    std::string path;
    std::vector<FolderEntry> entries;
  };
  std::string Resolved(const std::string& inner, bool wantFolder) const;
  const Folder* FindFolder(const std::string& inner) const;

  std::string path_;
  std::uint64_t fileSize_ = 0;
  std::uint64_t serial_ = 0;
  std::vector<ZipMember> members_;  // sorted by name
  std::vector<Folder> folders_;     // sorted by path; "" is the top
  std::string onlyTop_;             // the single top folder, when the top holds nothing else
};

// A path that runs through an archive: the archive and the path inside it.
struct ArchivePath {
  std::shared_ptr<const ZipArchive> archive;
  std::string inner;
};

// The archive path runs through and the rest of it, when a leading part of path is a regular
// file named *.zip or *.PvDatasets; nullopt otherwise. The archive is opened once per run (the
// file's size and time are looked at again each time); one that is refused throws FileError.
std::optional<ArchivePath> ResolveArchivePath(const std::string& path);

// Reads a member by position: a stored one straight from the zip file, a deflated one inflated
// as a stream (a read before the stream's position starts it again). Reads never go past the
// member's size; one whose data ends early, or inflates to more or less than its directory
// says, throws FileError naming the member.
class ZipMemberReader {
 public:
  ZipMemberReader(std::shared_ptr<const ZipArchive> archive, const ZipMember& member,
                  std::string path);
  ~ZipMemberReader();
  ZipMemberReader(const ZipMemberReader&) = delete;
  ZipMemberReader& operator=(const ZipMemberReader&) = delete;

  void ReadAt(std::uint64_t offset, void* buffer, std::uint64_t n);
  // The whole member, its check sum compared.
  std::string ReadAll();
  std::uint64_t Size() const { return member_.size; }
  bool Stored() const { return !member_.deflated; }
  // The zip file's descriptor and where the member's bytes start in it (for a stored member,
  // so range copies can take it as they take a file of its own).
  int fd() const;
  std::uint64_t DataOffset() const { return member_.dataOffset; }
  void Close();

 private:
  struct Inflater;
  void ReadPacked(std::uint64_t offset, void* buffer, std::uint64_t n);
  void Inflate(std::uint64_t offset, char* out, std::uint64_t n);
  [[noreturn]] void Fail(const std::string& reason) const;

  std::shared_ptr<const ZipArchive> archive_;
  ZipMember member_;
  std::string path_;  // as the caller named it, for messages
  int fd_ = -1;
  std::mutex mutex_;  // workers may read one member at once
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace palomir
