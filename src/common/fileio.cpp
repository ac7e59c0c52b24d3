#include "common/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "common/wide_paths.h"
#else
#include <unistd.h>
#endif

#if PALOMIR_ZIP
#include "common/zip_archive.h"
#endif

namespace palomir {

FileError::FileError(const std::string& action, const std::string& path, const std::string& reason)
    : RunError(action + " \"" + path + "\": " + reason), path_(path) {}

std::string SystemErrorText() {
  return std::strerror(errno);
}

namespace {

// fread/fwrite take size_t; move very large blocks in pieces that every platform handles.
constexpr std::uint64_t kMaxChunk = std::uint64_t{1} << 30;

}  // namespace

namespace {

// What a file of that mode is when it is not regular, for the message; empty for a regular file.
std::string NonRegularKind(unsigned mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) return "a folder";
#ifndef _WIN32
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
#endif
  return "not a regular file";
}

#ifdef _WIN32
// 64-bit sizes, and the path as Windows takes it.
using Stat = struct _stat64;
int StatPath(const std::string& path, Stat& st) {
  return _wstat64(WidePath(path).c_str(), &st);
}
#else
using Stat = struct stat;
int StatPath(const std::string& path, Stat& st) {
  return ::stat(path.c_str(), &st);
}
#endif

[[noreturn]] void ThrowNotRegular(const std::string& path, const std::string& kind) {
  throw FileError("Cannot open", path, "it is " + kind + ", not a regular file");
}

}  // namespace

#if PALOMIR_ZIP
namespace {

// Looks path up inside the archive it runs through: true when it does (mode and size then say
// what it names there, mode 0 for nothing).
bool LookUpInArchive(const std::string& path, unsigned& mode, std::int64_t& size) {
  if (!MayRunThroughArchive(path)) return false;
  const std::optional<ArchivePath> at = ResolveArchivePath(path);
  if (!at) return false;
  mode = 0;
  size = 0;
  if (const ZipMember* m = at->archive->FindMember(at->inner)) {
    mode = S_IFREG;
    size = static_cast<std::int64_t>(m->size);
  } else if (at->archive->IsFolder(at->inner)) {
    mode = S_IFDIR;
  }
  return true;
}

}  // namespace
#endif

std::int64_t RequireRegularFile(const std::string& path) {
#if PALOMIR_ZIP
  unsigned mode = 0;
  std::int64_t size = 0;
  if (LookUpInArchive(path, mode, size)) {
    if (mode == 0) throw FileError("Cannot open", path, std::strerror(ENOENT));
    return RequireRegularFile(path, mode, size);
  }
#endif
  Stat st{};
  errno = 0;
  if (StatPath(path, st) != 0) throw FileError("Cannot open", path, SystemErrorText());
  const std::string kind = NonRegularKind(static_cast<unsigned>(st.st_mode));
  if (!kind.empty()) ThrowNotRegular(path, kind);
  return static_cast<std::int64_t>(st.st_size);
}

bool LookUpFile(const std::string& path, unsigned& mode, std::int64_t& size) {
#if PALOMIR_ZIP
  if (LookUpInArchive(path, mode, size)) {
    errno = ENOENT;
    return mode != 0;
  }
#endif
  Stat st{};
  if (StatPath(path, st) != 0) return false;
  mode = static_cast<unsigned>(st.st_mode);
  size = static_cast<std::int64_t>(st.st_size);
  return true;
}

std::int64_t RequireRegularFile(const std::string& path, unsigned mode, std::int64_t size) {
  const std::string kind = NonRegularKind(mode);
  if (!kind.empty()) ThrowNotRegular(path, kind);
  return size;
}

void InFile::MemberDeleter::operator()(ZipMemberReader* reader) const {
#if PALOMIR_ZIP
  delete reader;
#else
  (void)reader;
#endif
}

InFile::InFile(const std::string& path) : path_(path) {
#if PALOMIR_ZIP
  if (MayRunThroughArchive(path)) {
    if (const std::optional<ArchivePath> at = ResolveArchivePath(path)) {
      const ZipMember* m = at->archive->FindMember(at->inner);
      if (!m && at->archive->IsFolder(at->inner)) ThrowNotRegular(path, "a folder");
      if (!m) throw FileError("Cannot open", path, std::strerror(ENOENT));
      member_.reset(new ZipMemberReader(at->archive, *m, path));
      size_ = m->size;
      return;
    }
  }
#endif
#ifdef _WIN32
  RequireRegularFile(path);
  errno = 0;
  file_ = _wfopen(WidePath(path).c_str(), L"rb");
  if (!file_) throw FileError("Cannot open", path, SystemErrorText());
  struct _stat64 st {};
  if (_fstat64(_fileno(file_), &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  // Callers move whole slices or more at a time; a stdio buffer would only add copies.
  std::setvbuf(file_, nullptr, _IONBF, 0);
#else
  // Non-blocking, so a FIFO without a writer cannot hang the open; the descriptor is then
  // checked, which also covers a file swapped for a FIFO after a name-based test.
  errno = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw FileError("Cannot open", path, SystemErrorText());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::string reason = SystemErrorText();
    ::close(fd);
    throw FileError("Cannot open", path, reason);
  }
  const std::string kind = NonRegularKind(static_cast<unsigned>(st.st_mode));
  if (!kind.empty()) {
    ::close(fd);
    ThrowNotRegular(path, kind);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  // Only O_NONBLOCK among the changeable status flags was asked for: clearing them all clears it.
  ::fcntl(fd, F_SETFL, 0);
  fd_ = fd;
#endif
}

InFile::~InFile() {
#ifdef _WIN32
  if (file_) std::fclose(file_);
#else
  if (fd_ >= 0) ::close(fd_);
#endif
}

#ifndef _WIN32
namespace {

// One read into buffer, retried when a signal interrupts it; the byte count, 0 at the end.
std::size_t ReadSome(int fd, char* buffer, std::size_t n, const std::string& path) {
  for (;;) {
    errno = 0;
    const ssize_t got = ::read(fd, buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw FileError("Cannot read", path, SystemErrorText());
  }
}

}  // namespace
#endif

void InFile::ReadExact(void* buffer, std::uint64_t n) {
#if PALOMIR_ZIP
  if (member_) {
    member_->ReadAt(position_, buffer, n);
    position_ += n;
    return;
  }
#endif
  auto* out = static_cast<char*>(buffer);
  while (n > 0) {
    const std::size_t chunk = static_cast<std::size_t>(n < kMaxChunk ? n : kMaxChunk);
#ifdef _WIN32
    errno = 0;
    const std::size_t got = std::fread(out, 1, chunk, file_);
    if (got != chunk) {
      if (std::ferror(file_)) throw FileError("Cannot read", path_, SystemErrorText());
      throw FileError("Cannot read", path_, "the file ends before the expected data");
    }
#else
    const std::size_t got = ReadSome(fd_, out, chunk, path_);
    if (got == 0) throw FileError("Cannot read", path_, "the file ends before the expected data");
#endif
    out += got;
    n -= got;
  }
}

void InFile::ReadAt(std::uint64_t offset, void* buffer, std::uint64_t n) {
#if PALOMIR_ZIP
  if (member_) return member_->ReadAt(offset, buffer, n);
#endif
#ifdef _WIN32
  // Positioned reads of the handle: workers may read one file at once.
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
  auto* out = static_cast<char*>(buffer);
  while (n > 0) {
    const auto chunk = static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(h, out, chunk, &got, &at) && GetLastError() != ERROR_HANDLE_EOF)
      throw FileError("Cannot read", path_, "read error " + std::to_string(GetLastError()));
    if (got == 0) throw FileError("Cannot read", path_, "the file ends before the expected data");
    out += got;
    n -= got;
    offset += got;
  }
#else
  auto* out = static_cast<char*>(buffer);
  while (n > 0) {
    const std::size_t chunk = static_cast<std::size_t>(n < kMaxChunk ? n : kMaxChunk);
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      throw FileError("Cannot seek in", path_, "offset out of range");
    errno = 0;
    const ssize_t got = ::pread(fd_, out, chunk, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FileError("Cannot read", path_, SystemErrorText());
    if (got == 0) throw FileError("Cannot read", path_, "the file ends before the expected data");
    out += got;
    n -= static_cast<std::uint64_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
#endif
}

void InFile::AdviseSequential() {
#if defined(POSIX_FADV_SEQUENTIAL)
  // A file within the first read-ahead window is read whole by its first read anyway. No read
  // of the start is asked for on top: on a cold cache that made the copy slower (1.17x), as the
  // forced read and the copy's own read-ahead then compete for the disk.
  constexpr std::uint64_t kAdviceFromBytes = std::uint64_t{128} << 10;
  if (fd_ >= 0 && size_ > kAdviceFromBytes) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

int InFile::fd() const {
#if PALOMIR_ZIP
  // A member's bytes are not the whole of any descriptor: no caller may take one for them.
  if (member_) return -1;
#endif
#ifdef _WIN32
  return file_ ? _fileno(file_) : -1;
#else
  return fd_;
#endif
}

void InFile::SeekTo(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
    throw FileError("Cannot seek in", path_, "offset out of range");
  if (member_) {
    position_ = offset;
    return;
  }
  errno = 0;
#ifdef _WIN32
  const int rc = _fseeki64(file_, static_cast<long long>(offset), SEEK_SET);
  if (rc != 0) throw FileError("Cannot seek in", path_, SystemErrorText());
#else
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
    throw FileError("Cannot seek in", path_, SystemErrorText());
#endif
}

std::string InFile::ReadAll(std::uint64_t maxBytes) {
  const auto tooLarge = [&] {
    return FileError("Cannot read", path_,
                     "the file is larger than " + std::to_string(maxBytes >> 20) + " MiB");
  };
  if (size_ > maxBytes) throw tooLarge();
#if PALOMIR_ZIP
  if (member_) {
    if (position_ != 0) {
      std::string rest(static_cast<std::size_t>(position_ < size_ ? size_ - position_ : 0), '\0');
      member_->ReadAt(position_, rest.data(), rest.size());
      position_ += rest.size();
      return rest;
    }
    position_ = size_;
    return member_->ReadAll();
  }
#endif
  std::string data;
#ifdef _WIN32
  data.reserve(static_cast<std::size_t>(size_));
  char block[65536];
  for (;;) {
    errno = 0;
    const std::size_t got = std::fread(block, 1, sizeof block, file_);
    // The file may grow while it is read; the limit holds for what is read, too.
    if (data.size() + got > maxBytes) throw tooLarge();
    data.append(block, got);
    if (got < sizeof block) {
      if (std::ferror(file_)) throw FileError("Cannot read", path_, SystemErrorText());
      break;
    }
  }
#else
  // The size seen at open, and one byte more to see whether the file grew: a file that still
  // has that size is read by one read. Otherwise it is read on to its end, in blocks.
  constexpr std::size_t kBlock = 65536;
  std::size_t want = static_cast<std::size_t>(size_) + 1;
  std::size_t used = 0;
  for (;;) {
    if (used + want > maxBytes + 1) want = static_cast<std::size_t>(maxBytes + 1 - used);
    data.resize(used + want);
    const std::size_t got = ReadSome(fd_, data.data() + used, want, path_);
    used += got;
    // The file may grow while it is read; the limit holds for what is read, too.
    if (used > maxBytes) throw tooLarge();
    if (got == 0 || (used == size_ && got < want)) break;
    want = kBlock;
  }
  data.resize(used);
#endif
  return data;
}

std::uint64_t InFile::CopyTo(std::uint64_t offset, const RangeEnd& dest, std::uint64_t length,
                             RangeCopyWay way) const {
#if PALOMIR_ZIP
  if (member_) {
    if (offset > size_ || length > size_ - offset)
      throw FileError("Cannot read", path_, "the file ends before the expected data");
    if (member_->Stored()) {
      // A member's bytes lie wherever the archive put them: when they do not sit at the same
      // place within a page as their destination, the kernel's copy moves them a piece of a
      // page at a time (1.7x the time of an aligned one on ext4), and a copy through a buffer
      // is faster.
      const std::uint64_t from = member_->DataOffset() + offset;
      constexpr std::uint64_t kPage = 4096;
      if (from % kPage != dest.offset % kPage) way = RangeCopyWay::ReadWriteOnly;
      return CopyRange({member_->fd(), &path_, from}, dest, length, way);
    }
    // Inflated through a buffer, then written where the range copy would have put it.
    constexpr std::uint64_t kBlock = std::uint64_t{1} << 20;
    std::unique_ptr<char[]> block(new char[kBlock]);
    for (std::uint64_t done = 0; done < length;) {
      const std::uint64_t k = std::min(kBlock, length - done);
      member_->ReadAt(offset + done, block.get(), k);
      for (std::uint64_t put = 0; put < k;) {
        errno = 0;
        const ssize_t wrote =
            ::pwrite(dest.fd, block.get() + put, static_cast<std::size_t>(k - put),
                     static_cast<off_t>(dest.offset + done + put));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) throw FileError("Cannot write", *dest.path, SystemErrorText());
        put += static_cast<std::uint64_t>(wrote);
      }
      done += k;
    }
    return 0;
  }
#endif
  return CopyRange({fd(), &path_, offset}, dest, length, way);
}

void InFile::Close() {
#if PALOMIR_ZIP
  if (member_) {
    member_.reset();
    return;
  }
#endif
#ifdef _WIN32
  if (!file_) return;
  std::FILE* f = file_;
  file_ = nullptr;
  errno = 0;
  if (std::fclose(f) != 0) throw FileError("Cannot close", path_, SystemErrorText());
#else
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  errno = 0;
  if (::close(fd) != 0 && errno != EINTR) throw FileError("Cannot close", path_, SystemErrorText());
#endif
}

OutFile::OutFile(const std::string& path, Mode mode) : path_(path) {
  errno = 0;
  // "x" never replaces a file that appeared after the caller's existence test.
#ifdef _WIN32
  // Not every C runtime of Windows knows fopen's "x": the exclusive create is asked of the open.
  const int flags =
      _O_WRONLY | _O_CREAT | _O_BINARY | (mode == Mode::CreateNew ? _O_EXCL : _O_TRUNC);
  const int fd = _wopen(WidePath(path).c_str(), flags, _S_IREAD | _S_IWRITE);
  file_ = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
  if (fd >= 0 && !file_) _close(fd);
#else
  file_ = std::fopen(path.c_str(), mode == Mode::CreateNew ? "wbx" : "wb");
#endif
  if (!file_) throw FileError("Cannot create", path, SystemErrorText());
  std::setvbuf(file_, nullptr, _IONBF, 0);  // as for InFile
}

OutFile::~OutFile() {
  if (file_) std::fclose(file_);
}

void OutFile::WriteExact(const void* buffer, std::uint64_t n) {
  const auto* in = static_cast<const char*>(buffer);
  while (n > 0) {
    const std::size_t chunk = static_cast<std::size_t>(n < kMaxChunk ? n : kMaxChunk);
    errno = 0;
    const std::size_t put = std::fwrite(in, 1, chunk, file_);
    if (put != chunk) throw FileError("Cannot write", path_, SystemErrorText());
    in += put;
    n -= put;
  }
}

void OutFile::Close() {
  if (!file_) return;
  std::FILE* f = file_;
  file_ = nullptr;
  errno = 0;
  if (std::fclose(f) != 0) throw FileError("Cannot close", path_, SystemErrorText());
}

}  // namespace palomir
