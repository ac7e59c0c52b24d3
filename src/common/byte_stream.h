#pragma once
#include <cstddef>
#include <cstdint>

namespace palomir {

class InFile;

// Where bytes are read from: positioned reads of exactly n bytes, or an exception.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual void ReadAt(std::uint64_t offset, void* buffer, std::size_t n) = 0;
  // The open file behind the bytes, for sinks that can copy from it directly; null if none.
  virtual const InFile* File() const { return nullptr; }
};

// Where bytes go, in stream order (a file's temporary, a compressor, memory); a failure throws.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(const void* data, std::size_t n) = 0;
  // Appends n bytes of file from offset as Write would, copied without passing through the
  // caller; false (nothing written) when this sink cannot, and the caller writes them itself.
  virtual bool CopyFrom(const InFile& file, std::uint64_t offset, std::uint64_t n) {
    (void)file;
    (void)offset;
    (void)n;
    return false;
  }
};

}  // namespace palomir
