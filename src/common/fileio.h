#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/byte_stream.h"
#include "common/errors.h"
#include "common/range_copy.h"

namespace palomir {

class ZipMemberReader;

// The system's text for the current errno.
std::string SystemErrorText();

// Throws FileError naming path unless it is (or links to) a regular file: a folder, FIFO,
// device or socket cannot be study data, and opening some of them would block or never end.
// Returns its size, from the same look-up.
std::int64_t RequireRegularFile(const std::string& path);
// The same from a look-up of path already made: the mode and size it gave.
std::int64_t RequireRegularFile(const std::string& path, unsigned mode, std::int64_t size);

// The mode (S_IFREG, S_IFDIR, ...) and size of path, links followed; false when it cannot be
// looked at (errno says why).
bool LookUpFile(const std::string& path, unsigned& mode, std::int64_t& size);

// A regular file opened for binary reading; closed on destruction. The open never blocks (a
// FIFO or device is refused, with a FileError naming it, before anything is read from it). A
// path through a zip archive opens the member it names (common/zip_archive.h).
class InFile {
 public:
  explicit InFile(const std::string& path);
  ~InFile();
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;

  // Reads exactly n bytes or throws.
  void ReadExact(void* buffer, std::uint64_t n);
  // Reads exactly n bytes at offset, leaving the read position where it was, or throws.
  void ReadAt(std::uint64_t offset, void* buffer, std::uint64_t n);
  void SeekTo(std::uint64_t offset);
  // Tells the system the file will be read once from start to end, so it reads ahead further.
  // Advice only; a system without it is not an error.
  void AdviseSequential();
  // The open descriptor, for kernel-side copies from it; -1 once closed, and for a member of
  // an archive (CopyTo copies from every kind).
  int fd() const;
  // Copies length bytes from offset to dest, as CopyRange does (a member stored in an archive
  // is a range of the archive's file; a compressed one is inflated through a buffer). Returns
  // the bytes that the kernel copied.
  std::uint64_t CopyTo(std::uint64_t offset, const RangeEnd& dest, std::uint64_t length,
                       RangeCopyWay way = RangeCopyWay::KernelFirst) const;
  // Reads the whole rest of the file; one larger than maxBytes is refused with a FileError.
  std::string ReadAll(std::uint64_t maxBytes);
  // The size of the file when it was opened.
  std::uint64_t Size() const { return size_; }
  void Close();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
#ifdef _WIN32
  std::FILE* file_ = nullptr;
#else
  // A bare descriptor: callers move whole slices or more at a time, so a stdio stream would only
  // add copies and system calls.
  int fd_ = -1;
#endif
  std::uint64_t size_ = 0;
  struct MemberDeleter {
    void operator()(ZipMemberReader* reader) const;
  };
  std::unique_ptr<ZipMemberReader, MemberDeleter> member_;  // a member of an archive
  std::uint64_t position_ = 0;                              // a member's read position
};

// An open file read by position, for formats that write their files as streams.
class InFileSource final : public ByteSource {
 public:
  explicit InFileSource(InFile& file) : file_(file) {}
  void ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override {
    file_.SeekTo(offset);
    file_.ReadExact(buffer, n);
  }
  const InFile* File() const override { return &file_; }

 private:
  InFile& file_;
};

// A file opened for binary writing; closed on destruction (errors there are only reported by
// an explicit Close()).
class OutFile {
 public:
  enum class Mode { Replace, CreateNew };
  OutFile(const std::string& path, Mode mode);
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  void WriteExact(const void* buffer, std::uint64_t n);
  void Write(const std::string& text) { WriteExact(text.data(), text.size()); }
  void Close();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

}  // namespace palomir
