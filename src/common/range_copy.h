#pragma once
#include <cstdint>
#include <string>

namespace palomir {

// How CopyRange moves the bytes: in the kernel where it can (falling back by itself), or only
// through read and write in user space.
enum class RangeCopyWay { KernelFirst, ReadWriteOnly };

// One end of a range copy: an open descriptor, the name for messages, and the first byte.
struct RangeEnd {
  int fd = -1;
  const std::string* path = nullptr;
  std::uint64_t offset = 0;
};

// Copies length bytes from source to dest at their explicit offsets; neither descriptor's own
// position moves. The kernel copy is used while the file systems allow it; where they do not
// (another file system, an old kernel, a file system without it) the rest goes through a
// buffer of 1 MiB. Returns the bytes that the kernel copied. A source that ends early and any
// read or write failure throw FileError naming the file.
std::uint64_t CopyRange(const RangeEnd& source, const RangeEnd& dest, std::uint64_t length,
                        RangeCopyWay way = RangeCopyWay::KernelFirst);

}  // namespace palomir
