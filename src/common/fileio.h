#pragma once
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace palomir {

// A failure that ends the whole command (and a batch): a file-layer error or a number of a
// number list that does not convert. The text is what the user is shown.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Open, read, write or close failed, or moved fewer bytes than asked for.
class FileError : public RunError {
 public:
  // action is e.g. "Cannot open"; reason the system's text (or our own for a short read).
  FileError(const std::string& action, const std::string& path, const std::string& reason);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The system's text for the current errno.
std::string SystemErrorText();

// A file opened for binary reading; closed on destruction.
class InFile {
 public:
  explicit InFile(const std::string& path);
  ~InFile();
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;

  // Reads exactly n bytes or throws.
  void ReadExact(void* buffer, std::uint64_t n);
  void SeekTo(std::uint64_t offset);
  // Reads the whole rest of the file.
  std::string ReadAll();
  void Close();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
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
