#include "common/folder_identity.h"

#ifdef _WIN32
#include <windows.h>

#include "common/wide_paths.h"
#else
#include <sys/stat.h>
#endif

#if PALOMIR_ZIP
#include "common/zip_archive.h"
#endif

namespace palomir {

#ifdef _WIN32

std::optional<FolderId> FolderIdentity(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // A folder opens only with backup semantics; the handle asks for its attributes alone, so a
  // folder that cannot be read is still told apart.
  const HANDLE h = CreateFileW(WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!known || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return FolderId{info.dwVolumeSerialNumber,
                  (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

#else

std::optional<FolderId> FolderIdentity(const std::string& path) {
#if PALOMIR_ZIP
  // A folder inside an archive: the archive's number in this run (above any device number)
  // and the folder's among its folders.
  if (!path.empty() && MayRunThroughArchive(path))
    if (const std::optional<ArchivePath> at = ResolveArchivePath(path)) {
      const std::int64_t index = at->archive->FolderIndex(at->inner);
      if (index < 0) return std::nullopt;
      return FolderId{~std::uint64_t{0} - at->archive->Serial(), static_cast<std::uint64_t>(index)};
    }
#endif
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

#endif

}  // namespace palomir
