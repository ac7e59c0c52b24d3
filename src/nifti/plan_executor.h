#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fileio.h"
#include "nifti/nifti_plan.h"

namespace palomir {

// Where a plan reads from: positioned reads of exactly n bytes (or an exception).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual void ReadAt(std::uint64_t offset, void* buffer, std::size_t n) = 0;
};

// Where a plan writes to: bytes in order (a plain file, a temporary file, a compressor...).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(const void* data, std::size_t n) = 0;
};

class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string& path) : file_(path) {}
  void ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override;

 private:
  InFile file_;
};

// A new file (an existing one is refused); Close() reports a failing close.
class FileSink : public ByteSink {
 public:
  explicit FileSink(const std::string& path) : file_(path, OutFile::Mode::CreateNew) {}
  void Write(const void* data, std::size_t n) override { file_.WriteExact(data, n); }
  void Close() { file_.Close(); }

 private:
  OutFile file_;
};

// Bytes moved through the buffer at a time: memory stays constant whatever the series size.
constexpr std::size_t kPlanChunkBytes = 1u << 20;

// Writes one file of the plan: the 352 header bytes, then every piece in order (float
// conversion chunk by chunk). Returns the bytes written, FileBytes() of the plan.
std::uint64_t ExecuteNiftiFile(const NiftiFilePlan& plan, ByteSource& source, ByteSink& sink);

}  // namespace palomir
