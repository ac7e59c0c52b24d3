#pragma once
#include <cstdint>
#include <string>

namespace palomir {

// Bytes available to the calling user on the volume that holds root, or -1 on failure.
std::int64_t DiskFreeBytes(const std::string& root);

// The query method, chosen once at start; tests put their own in to play a full disk.
using DiskFreeBytesMethod = std::int64_t (*)(const std::string& root);
void SetDiskFreeBytesMethod(DiskFreeBytesMethod method);  // nullptr restores the file system's
DiskFreeBytesMethod GetDiskFreeBytesMethod();

}  // namespace palomir
