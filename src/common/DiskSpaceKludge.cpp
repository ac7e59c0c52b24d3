/*
 * Sends each free-space query through one process-wide function pointer, which starts at the file
 * system's own query.
 */
#include "common/DiskSpaceKludge.h"

#include <filesystem>
#include <limits>
#include <system_error>

#include "common/wide_paths.h"

namespace palomir {

namespace {

std::int64_t FileSystemFreeBytes(const std::string& root) {
  std::error_code ec;
  const auto info = std::filesystem::space(PathFromUtf8(root), ec);
  // Without the second test, an unknown size (all bits set) would be clamped below to a huge free
  // space.
  if (ec || info.available == static_cast<std::uintmax_t>(-1)) return -1;
  // 2^63 would turn negative in the cast and read as a failure, so it becomes 2^63 - 1.
  if (info.available > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(info.available);
}

DiskFreeBytesMethod gMethod = &FileSystemFreeBytes;

}  // namespace

std::int64_t DiskFreeBytes(const std::string& root) {
  return gMethod(root);
}

void SetDiskFreeBytesMethod(DiskFreeBytesMethod method) {
  // Keeps gMethod non-null, since DiskFreeBytes calls it unchecked.
  gMethod = method ? method : &FileSystemFreeBytes;
}

DiskFreeBytesMethod GetDiskFreeBytesMethod() {
  return gMethod;
}

}  // namespace palomir
