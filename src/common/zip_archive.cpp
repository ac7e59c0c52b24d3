/*
 * Reads files inside zip archives as if each archive were a folder. ResolveArchivePath finds the
 * archive file within a path and gives the ZipArchive for it, from a cache shared by all threads,
 * together with the cleaned path inside. The ZipArchive constructor reads and checks the whole
 * directory of members once, and its lookups then search sorted tables in memory. ZipMemberReader
 * opens the archive file itself and reads one member at given offsets: stored data directly,
 * deflated data through a stream that only moves forward. Refusals and damaged data are reported
 * as FileError.
 */
#include "common/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/fileio.h"

namespace palomir {

namespace {

[[noreturn]] void Refuse(const std::string& archive, const std::string& reason) {
  throw FileError("Cannot read", archive, reason);
}

std::string Quoted(const std::string& name) {
  return "\"" + name + "\"";
}

// Why a member's name cannot be taken as a path inside the archive; empty when it can.
std::string NameProblem(const std::string& name) {
  if (name.empty()) return "a member has no name";
  if (name.front() == '/') return "the member " + Quoted(name) + " has an absolute name";
  if (name.find('\\') != std::string::npos)
    return "the member " + Quoted(name) + " has a backslash in its name";
  if (name.find(':') != std::string::npos)
    return "the member " + Quoted(name) + " names a drive or a stream";
  std::size_t start = 0;
  // One trailing '/' marks a folder and is left out of the parts. "a/b/" has end 3 and gives "a"
  // and "b"; "a//" has end 2 and gives "a" and an empty part, which is refused.
  const std::size_t end = name.back() == '/' ? name.size() - 1 : name.size();
  while (start <= end) {
    std::size_t stop = name.find('/', start);
    if (stop == std::string::npos || stop > end) stop = end;
    const std::string part = name.substr(start, stop - start);
    if (part == "..") return "the member " + Quoted(name) + " has a name that leaves the archive";
    if (part.empty() || part == ".")
      return "the member " + Quoted(name) + " has an empty or \".\" part in its name";
    start = stop + 1;
  }
  return "";
}

// The file type a Unix-made member records in its attributes (0 when it records none).
unsigned UnixType(const unz_file_info64& info) {
  // The high byte of the version field names the system that made the entry: 0x031E gives 3. Only
  // for the two accepted systems are the upper attribute bits read as a Unix mode.
  const unsigned host = static_cast<unsigned>(info.version >> 8) & 0xFF;
  if (host != 3 && host != 19) return 0;  // Unix, macOS
  // The upper 16 bits hold the Unix mode, and the mask keeps its type bits: 0x81A4, a regular file
  // with mode 0644, gives 0x8000.
  return static_cast<unsigned>(info.external_fa >> 16) & 0xF000u;
}

bool IsHidden(const std::string& name) {
  return !name.empty() && name[0] == '.';
}

// Source of the serial numbers, starting at 1. Atomic, so archives constructed on different
// threads get different numbers; an archive that is then refused has used up its number too.
std::atomic<std::uint64_t> gSerials{0};

// The part of a path after the archive, as '/'-separated names without "." or empty ones.
std::string CleanInner(const std::string& rest) {
  // Works on the text alone: "/a/./b/../c" becomes "a/c". A ".." with nothing before it is
  // dropped, so the result cannot climb out of the archive.
  std::vector<std::string> parts;
  std::string part;
  const auto flush = [&] {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (const char c : rest) {
    if (IsPathSeparator(c))
      flush();
    else
      part += c;
  }
  // The last name has no separator after it, so it is taken here.
  flush();
  std::string inner;
  for (const std::string& p : parts) inner += (inner.empty() ? "" : "/") + p;
  return inner;
}

}  // namespace

ZipArchive::ZipArchive(const std::string& path, std::uint64_t fileSize)
    : path_(path), fileSize_(fileSize), serial_(++gSerials) {
  unzFile zip = unzOpen64(path.c_str());
  if (!zip) Refuse(path, "it is not a zip archive, or it is cut short or damaged");
  // Refuse throws out of the constructor, where ~ZipArchive would not run; this local closes the
  // handle on each way out.
  struct Closer {
    unzFile zip;
    ~Closer() { unzClose(zip); }
  } closer{zip};

  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK)
    Refuse(path, "its directory of members cannot be read");
  // Folder path to its entries, each a name and whether it is a folder. A set, because many
  // members imply the same parent folder again and again.
  std::map<std::string, std::set<std::pair<std::string, bool>>> folders;
  // The root is present even when the archive has no members, so it can be found and listed as
  // empty.
  folders[""];
  std::set<std::string> names;  // members and the folders they imply, to find one given twice
  const auto addFolders = [&](const std::string& name, bool isFolder) {
    // Every folder above name, and name itself when it is one.
    std::size_t slash = 0;
    // For "a/b/c.txt" the loop enters "a" in the root and "b" in "a"; the insertion after it
    // enters "c.txt" in "a/b". The substr drops the parent and its slash.
    std::string parent;
    while ((slash = name.find('/', slash)) != std::string::npos) {
      const std::string folder = name.substr(0, slash);
      folders[parent].insert({folder.substr(parent.empty() ? 0 : parent.size() + 1), true});
      folders[folder];
      parent = folder;
      ++slash;
    }
    folders[parent].insert({name.substr(parent.empty() ? 0 : parent.size() + 1), isFolder});
    if (isFolder) folders[name];
  };

  // A zip name length is a 16-bit field, at most 65535, so every name fits with its terminator.
  std::vector<char> nameBuffer(65536 + 1);
  int rc = unzGoToFirstFile(zip);
  for (ZPOS64_T i = 0; i < global.number_entry; ++i) {
    if (rc != UNZ_OK) Refuse(path, "its directory of members is cut short or damaged");
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nameBuffer.data(),
                                static_cast<uLong>(nameBuffer.size() - 1), nullptr, 0, nullptr,
                                0) != UNZ_OK)
      Refuse(path, "its directory of members is cut short or damaged");
    nameBuffer[std::min<std::size_t>(info.size_filename, nameBuffer.size() - 1)] = '\0';
    // Built from a C string, so it stops at the first NUL; a length that differs from the recorded
    // one shows that there was one.
    std::string name(nameBuffer.data());
    if (name.size() != info.size_filename)
      Refuse(path, "the member " + Quoted(name) + " has a NUL byte in its name");
    if (const std::string problem = NameProblem(name); !problem.empty()) Refuse(path, problem);
    const unsigned type = UnixType(info);
    if (type == 0xA000u) Refuse(path, "the member " + Quoted(name) + " is a link");
    const bool isFolder = name.back() == '/' || type == 0x4000u;
    if (type != 0 && type != 0x8000u && type != 0x4000u)
      Refuse(path, "the member " + Quoted(name) + " is not a regular file or a folder");
    // Removed only after isFolder has been decided from it. From here "a/" and "a" are the same
    // name, so an archive holding both is refused as a duplicate.
    if (name.back() == '/') name.pop_back();
    if (!names.insert(name).second)
      Refuse(path, "the member " + Quoted(name) + " is in the archive twice");
    if (isFolder) {
      addFolders(name, true);
    } else {
      // Bit 0 of the general purpose flags marks an encrypted member.
      if (info.flag & 1u) Refuse(path, "the member " + Quoted(name) + " is encrypted");
      if (info.compression_method != 0 && info.compression_method != Z_DEFLATED)
        Refuse(path, "the member " + Quoted(name) + " is compressed in a way this program " +
                         "does not read (method " + std::to_string(info.compression_method) + ")");
      // Opening the member compares its own header with the directory's entry.
      if (unzOpenCurrentFile(zip) != UNZ_OK)
        Refuse(path, "the member " + Quoted(name) +
                         " has a local header that does not agree with the directory");
      ZipMember m;
      m.name = name;
      m.deflated = info.compression_method == Z_DEFLATED;
      // The position of the packed data is known only while the member is open, so it is taken
      // before unzCloseCurrentFile. ReadPacked later adds its offsets to it.
      m.dataOffset = unzGetCurrentFileZStreamPos64(zip);
      m.packedSize = info.compressed_size;
      m.size = info.uncompressed_size;
      m.crc = static_cast<std::uint32_t>(info.crc);
      unzCloseCurrentFile(zip);
      if (!m.deflated && m.packedSize != m.size)
        Refuse(path, "the stored member " + Quoted(name) + " has two different sizes");
      // Compared by subtraction so that a huge size cannot wrap a sum. In an archive of 1000 bytes
      // with data at 900, a packed size of 101 exceeds the 100 left and is refused.
      if (m.dataOffset > fileSize_ || m.packedSize > fileSize_ - m.dataOffset)
        Refuse(path, "the member " + Quoted(name) + " runs past the end of the archive");
      members_.push_back(std::move(m));
      addFolders(name, false);
    }
    rc = unzGoToNextFile(zip);
  }
  // A folder that is also a member's name (a file "a" and a file "a/b").
  for (const ZipMember& m : members_)
    if (folders.count(m.name))
      Refuse(path, "the member " + Quoted(m.name) + " is in the archive twice");

  // FindMember and Resolved search members_ by bisection and need this byte order. folders_ needs
  // the same order for FindFolder and gets it from the map's iteration.
  std::sort(members_.begin(), members_.end(),
            [](const ZipMember& a, const ZipMember& b) { return a.name < b.name; });
  for (auto& [folderPath, entries] : folders) {
    Folder f;
    f.path = folderPath;
    // Hidden names are left out of listings only; they stay in members_ and folders_ and can still
    // be found by their exact path.
    for (const auto& [entryName, entryIsFolder] : entries)
      if (!IsHidden(entryName)) f.entries.push_back({entryName, entryIsFolder});
    std::sort(f.entries.begin(), f.entries.end(), [](const FolderEntry& x, const FolderEntry& y) {
      return NaturalLess(x.name, y.name);
    });
    folders_.push_back(std::move(f));
  }
  // When the root holds a single entry and it is a folder, its name is kept so that Resolved can
  // look below it. Hidden entries count here, so a folder beside a hidden file is not the only
  // one.
  const auto& top = folders[""];
  if (top.size() == 1 && top.begin()->second) onlyTop_ = top.begin()->first;
}

// The result points into folders_ and is valid as long as the archive lives; null when there is no
// such folder.
const ZipArchive::Folder* ZipArchive::FindFolder(const std::string& inner) const {
  const auto at =
      std::lower_bound(folders_.begin(), folders_.end(), inner,
                       [](const Folder& f, const std::string& p) { return f.path < p; });
  return at != folders_.end() && at->path == inner ? &*at : nullptr;
}

// Lets a path omit the single top folder: with onlyTop_ "study", "1/acqp" becomes "study/1/acqp"
// unless "1/acqp" exists as given. The returned name may not exist, so callers look it up again.
std::string ZipArchive::Resolved(const std::string& inner, bool wantFolder) const {
  const auto there = [&](const std::string& p) {
    if (wantFolder) return FindFolder(p) != nullptr;
    const auto at =
        std::lower_bound(members_.begin(), members_.end(), p,
                         [](const ZipMember& m, const std::string& n) { return m.name < n; });
    return at != members_.end() && at->name == p;
  };
  if (there(inner) || onlyTop_.empty() || inner.empty()) return inner;
  return onlyTop_ + "/" + inner;
}

const ZipMember* ZipArchive::FindMember(const std::string& inner) const {
  const std::string name = Resolved(inner, false);
  const auto at =
      std::lower_bound(members_.begin(), members_.end(), name,
                       [](const ZipMember& m, const std::string& n) { return m.name < n; });
  return at != members_.end() && at->name == name ? &*at : nullptr;
}

bool ZipArchive::IsFolder(const std::string& inner) const {
  return FindFolder(Resolved(inner, true)) != nullptr;
}

// A position in folders_, fixed for the life of the archive. The root is 0, as the empty path
// sorts first; -1 means no such folder. A path with and without the omitted top folder gives the
// same index.
std::int64_t ZipArchive::FolderIndex(const std::string& inner) const {
  const Folder* f = FindFolder(Resolved(inner, true));
  return f ? f - folders_.data() : -1;
}

// A folder that does not exist gives the same empty list as one without visible entries; IsFolder
// tells them apart.
std::vector<FolderEntry> ZipArchive::List(const std::string& inner) const {
  const Folder* f = FindFolder(Resolved(inner, true));
  return f ? f->entries : std::vector<FolderEntry>{};
}

namespace {

// One archive of this run, with what its file looked like when it was read.
struct Cached {
  // These four values identify the state of the file that was read; a difference in any of them
  // makes ResolveArchivePath read it again.
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t changed = 0;
  std::shared_ptr<const ZipArchive> archive;
  std::exception_ptr refusal;  // the FileError that refused the archive
};

// Guards the map and its entries; hold it for every use of Cache().
std::mutex gCacheMutex;
std::map<std::string, Cached>& Cache() {
  static std::map<std::string, Cached> cache;
  return cache;
}

}  // namespace

std::optional<ArchivePath> ResolveArchivePath(const std::string& path) {
  // Candidates run from shortest to longest, and the first regular file decides. An archive name
  // further along the path is therefore looked up as a name inside that file, not opened as an
  // archive.
  for (const std::size_t end : ArchiveNameEnds(path)) {
    const std::string file = path.substr(0, end);
    struct stat st {};
    // If this leading part cannot be reached, no longer one below it can be either, so the search
    // ends.
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) continue;  // a folder named like an archive is a folder
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // Held while the archive is read as well, so threads asking for the same archive at once read
    // its directory only once. Threads asking for another archive wait meanwhile.
    std::lock_guard<std::mutex> lock(gCacheMutex);
    Cached& known = Cache()[file];
    const auto changed = static_cast<std::int64_t>(st.st_mtime);
    if (!(known.archive || known.refusal) ||
        known.device != static_cast<std::uint64_t>(st.st_dev) ||
        known.inode != static_cast<std::uint64_t>(st.st_ino) ||
        known.size != static_cast<std::uint64_t>(st.st_size) || known.changed != changed) {
      // Cleared before the attempt: if something other than a FileError escapes the construction,
      // neither archive nor refusal is set and the next call tries again.
      known = Cached{static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     changed,
                     nullptr,
                     nullptr};
      try {
        known.archive = std::make_shared<const ZipArchive>(file, known.size);
      } catch (const FileError&) {
        // Kept so that later calls throw the same error without reading the file again, until the
        // file changes.
        known.refusal = std::current_exception();
        throw;
      }
    }
    if (known.refusal) std::rethrow_exception(known.refusal);
    return ArchivePath{known.archive, CleanInner(path.substr(end))};
  }
  return std::nullopt;
}

// The inflation of one deflated member, from its start up to where it was last read.
struct ZipMemberReader::Inflater {
  static constexpr std::size_t kInput = 256 << 10;
  z_stream stream{};
  bool open = false;
  bool ended = false;
  std::uint64_t packedRead = 0;  // packed bytes taken from the file
  std::uint64_t at = 0;          // inflated bytes given out
  std::uint32_t crc = 0;
  // stream.next_in points into this buffer between calls, so it must live as long as the stream
  // and be refilled only once avail_in is 0.
  std::unique_ptr<unsigned char[]> input{new unsigned char[kInput]};
  ~Inflater() {
    if (open) inflateEnd(&stream);
  }
};

ZipMemberReader::ZipMemberReader(std::shared_ptr<const ZipArchive> archive, const ZipMember& member,
                                 std::string path)
    : archive_(std::move(archive)), member_(member), path_(std::move(path)) {
  errno = 0;
  fd_ = ::open(archive_->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) throw FileError("Cannot open", archive_->path(), SystemErrorText());
  // Only a deflated member has an Inflater; ReadAt sends stored members to ReadPacked and never
  // reaches Inflate for them.
  if (member_.deflated) inflater_ = std::make_unique<Inflater>();
}

ZipMemberReader::~ZipMemberReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Can be called repeatedly: the -1 keeps a later Close or the destructor from closing the
// descriptor again and makes ReadAt throw. It takes no lock, so no read may be under way.
void ZipMemberReader::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  inflater_.reset();
}

int ZipMemberReader::fd() const {
  return fd_;
}

void ZipMemberReader::Fail(const std::string& reason) const {
  throw FileError("Cannot read", path_, reason);
}

// offset counts from the start of the member's packed data. pread leaves the descriptor's position
// alone, so reads of a stored member do not disturb each other.
void ZipMemberReader::ReadPacked(std::uint64_t offset, void* buffer, std::uint64_t n) {
  auto* out = static_cast<char*>(buffer);
  std::uint64_t at = member_.dataOffset + offset;
  while (n > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 30));
    errno = 0;
    const ssize_t got = ::pread(fd_, out, chunk, static_cast<off_t>(at));
    // Interrupted by a signal before anything was read: repeat with the same position. A short
    // read likewise goes round again for the rest.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FileError("Cannot read", archive_->path(), SystemErrorText());
    if (got == 0) Fail("the file ends before the expected data");
    out += got;
    at += static_cast<std::uint64_t>(got);
    n -= static_cast<std::uint64_t>(got);
  }
}

void ZipMemberReader::Inflate(std::uint64_t offset, char* out, std::uint64_t n) {
  Inflater& z = *inflater_;
  // A read at or after z.at continues the stream. With z.at at 100000, offset 150000 inflates and
  // discards 50000 bytes, while offset 50000 starts over from 0; reading in ascending order is
  // much the cheapest.
  if (!z.open || offset < z.at) {
    // From the start again: deflate has no points to enter it in the middle.
    if (z.open) inflateEnd(&z.stream);
    z.stream = z_stream{};
    z.open = false;
    // Negative window bits select raw deflate data: zip members carry no zlib header or trailer.
    if (inflateInit2(&z.stream, -MAX_WBITS) != Z_OK) Fail("the inflation cannot be started");
    z.open = true;
    z.ended = false;
    z.packedRead = 0;
    z.at = 0;
    z.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  }
  // Inflates k bytes to dest (a scratch block while skipping to offset).
  const auto produce = [&](unsigned char* dest, std::uint64_t k) {
    while (k > 0) {
      const auto step = static_cast<uInt>(std::min<std::uint64_t>(k, 1u << 30));
      z.stream.next_out = dest;
      z.stream.avail_out = step;
      while (z.stream.avail_out > 0) {
        if (z.ended) Fail("the file ends before the expected data");
        if (z.stream.avail_in == 0) {
          // Input is limited to the member's own packed size, so the stream is never fed bytes of
          // whatever follows it in the archive.
          const std::uint64_t left = member_.packedSize - z.packedRead;
          if (left == 0) Fail("the file ends before the expected data");
          const auto take =
              static_cast<std::size_t>(std::min<std::uint64_t>(left, Inflater::kInput));
          ReadPacked(z.packedRead, z.input.get(), take);
          z.packedRead += take;
          z.stream.next_in = z.input.get();
          z.stream.avail_in = static_cast<uInt>(take);
        }
        // Z_BUF_ERROR with no input left only means that inflate needs more, which the next round
        // supplies. Any other error is damage.
        const int rc = inflate(&z.stream, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
          z.ended = true;
        } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.stream.avail_in == 0)) {
          Fail("its compressed data is damaged");
        }
      }
      // Skipped bytes go through here too, so the check sum covers the member from its first byte
      // whatever offsets were asked for.
      z.crc = static_cast<std::uint32_t>(crc32(z.crc, dest, step));
      z.at += step;
      dest += step;
      k -= step;
    }
  };
  // From z.at 0 to offset 150000 the skip takes blocks of 65536, 65536 and 18928 bytes.
  unsigned char scratch[65536];
  while (z.at < offset) produce(scratch, std::min<std::uint64_t>(offset - z.at, sizeof scratch));
  produce(reinterpret_cast<unsigned char*>(out), n);
  // The check sum can be compared only once the last byte is out; a read that stops earlier
  // returns data not yet compared.
  if (z.at == member_.size) {
    // All of it: it must end here (a member that inflates on past its size is refused, after
    // one byte more) and match its check sum.
    if (!z.ended) {
      // inflate can have given out the last byte without having met the end mark, so it is called
      // on with room for one byte that should stay unused.
      unsigned char extra = 0;
      z.stream.next_out = &extra;
      z.stream.avail_out = 1;
      for (;;) {
        if (z.stream.avail_in == 0 && z.packedRead < member_.packedSize) {
          const auto take = static_cast<std::size_t>(
              std::min<std::uint64_t>(member_.packedSize - z.packedRead, Inflater::kInput));
          ReadPacked(z.packedRead, z.input.get(), take);
          z.packedRead += take;
          z.stream.next_in = z.input.get();
          z.stream.avail_in = static_cast<uInt>(take);
        }
        const int rc = inflate(&z.stream, Z_NO_FLUSH);
        // Tested before the end of the stream, so a surplus byte is refused even when the stream
        // ends in the same call.
        if (z.stream.avail_out == 0) Fail("it inflates to more than its size in the archive");
        if (rc == Z_STREAM_END) {
          z.ended = true;
          break;
        }
        // With all packed bytes used and still no end mark the stream is cut short; failing here
        // also keeps the loop from running forever.
        if (rc != Z_OK || (z.stream.avail_in == 0 && z.packedRead == member_.packedSize))
          Fail("its compressed data is damaged");
      }
    }
    if (z.crc != member_.crc) Fail("its data does not match its check sum in the archive");
  }
}

void ZipMemberReader::ReadAt(std::uint64_t offset, void* buffer, std::uint64_t n) {
  if (n == 0) return;
  if (fd_ < 0) throw FileError("Cannot read", path_, std::strerror(EBADF));  // closed
  // The subtraction cannot wrap, as offset is already known to be within the size: for size 100
  // and offset 90, n may be at most 10.
  if (offset > member_.size || n > member_.size - offset)
    Fail("the file ends before the expected data");
  if (!member_.deflated) return ReadPacked(offset, buffer, n);
  // One stream and its input buffer serve all callers, so inflating reads take turns; stored reads
  // above need no lock.
  std::lock_guard<std::mutex> lock(mutex_);
  Inflate(offset, static_cast<char*>(buffer), n);
}

std::string ZipMemberReader::ReadAll() {
  std::string data(static_cast<std::size_t>(member_.size), '\0');
  ReadAt(0, data.data(), data.size());
  // ReadPacked checks no sums, so a stored member is compared only here, when it is read whole.
  // Inflate makes the comparison for deflated ones.
  if (!member_.deflated &&
      static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                       static_cast<uInt>(data.size()))) != member_.crc)
    Fail("its data does not match its check sum in the archive");
  return data;
}

}  // namespace palomir
