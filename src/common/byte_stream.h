#pragma once
#include <cstddef>
#include <cstdint>

namespace palomir {

// Where bytes are read from: positioned reads of exactly n bytes, or an exception.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual void ReadAt(std::uint64_t offset, void* buffer, std::size_t n) = 0;
};

// Where bytes go, in stream order (a file's temporary, a compressor, memory); a failure throws.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(const void* data, std::size_t n) = 0;
};

}  // namespace palomir
