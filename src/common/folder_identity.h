#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace palomir {

// Which folder a path names, the same through every path to it (a link, "..", another
// spelling), so a walk can tell a folder it has been in: the device and inode on POSIX, the
// volume serial number and file index on Windows, whose C runtime gives every folder inode 0.
struct FolderId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  auto operator<=>(const FolderId&) const = default;
};

// The identity of the folder at path (links followed); nullopt when path is empty, is not a
// folder or cannot be looked at.
std::optional<FolderId> FolderIdentity(const std::string& path);

}  // namespace palomir
