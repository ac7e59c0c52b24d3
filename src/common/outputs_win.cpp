// The safe output files on Windows, with the guarantees of the POSIX form (outputs.cpp): each
// file is created new under a hidden temporary name (CREATE_NEW, never through a reparse point),
// written, and moved to its final name by MoveFileExW without MOVEFILE_REPLACE_EXISTING, which
// fails when the name is taken. A console control event (Ctrl-C, Ctrl-Break, closing the
// console) runs RemoveLiveOutputs from the registry below, on the thread Windows starts for it.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>

#include "common/outputs.h"
#include "common/paths.h"
#include "common/range_copy.h"
#include "common/wide_paths.h"

namespace palomir {

namespace {

enum SlotState : int { Free = 0, Busy = 1, LiveTemporary = 2, LiveMoving = 3, LiveMoved = 4 };

constexpr int kSlots = 256;
constexpr std::size_t kNameBytes = 256;  // a file name and its terminating zero
constexpr std::size_t kWidePath = 1024;  // a whole path, for the handler

struct Slot {
  std::atomic<int> state{Free};
  wchar_t temporary[kWidePath] = {};
  wchar_t final[kWidePath] = {};
  DWORD volume = 0;
  std::uint64_t index = 0;
};

Slot gSlots[kSlots];

int ClaimSlot() {
  for (int i = 0; i < kSlots; ++i) {
    int expected = Free;
    if (gSlots[i].state.compare_exchange_strong(expected, Busy)) return i;
  }
  return -1;
}

void CopyWide(wchar_t (&to)[kWidePath], const std::wstring& path) {
  std::wmemset(to, 0, kWidePath);
  std::wmemcpy(to, path.data(), std::min(path.size(), kWidePath - 1));
}

void FreeSlot(int i) {
  if (i >= 0) gSlots[i].state.store(Free);
}

bool FileIdentity(HANDLE h, DWORD& volume, std::uint64_t& index) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  volume = info.dwVolumeSerialNumber;
  index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

// Deletes path only when it is still the file (volume, index): opened first, compared, then
// deleted through that same handle, so no other file can take its place in between.
void RemoveIfSame(const wchar_t* path, DWORD volume, std::uint64_t index) noexcept {
  const HANDLE h = CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD v = 0;
  std::uint64_t i = 0;
  if (FileIdentity(h, v, i) && v == volume && i == index) {
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
  }
  CloseHandle(h);
}

// The system's text for a Windows error code, as errno-style text is for POSIX.
std::string WindowsErrorText(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::strerror(EEXIST);
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
      return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
      return std::strerror(EACCES);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::strerror(ENOSPC);
    default:
      break;
  }
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = text ? text : L"";
  if (text) LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.'))
    wide.pop_back();
  return wide.empty() ? "Windows error " + std::to_string(error) : Utf8FromWide(wide);
}

std::string TemporaryName(const std::string& name, unsigned serial) {
  static const int pid = _getpid();
  const std::string tail = "." + std::to_string(pid) + "-" + std::to_string(serial) + ".part";
  const std::size_t room = kNameBytes - 1 - 1 - tail.size();
  return "." + name.substr(0, std::min(name.size(), room)) + tail;
}

std::atomic<unsigned> gSerial{0};

HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// One positioned write of at most 1 GiB; the bytes written.
DWORD WriteAtOffset(HANDLE h, const char* in, DWORD n, std::uint64_t offset, DWORD& error) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD put = 0;
  error = WriteFile(h, in, n, &put, &at) ? 0 : GetLastError();
  return put;
}

}  // namespace

OutputFolder::~OutputFolder() = default;

std::shared_ptr<OutputFolder> OpenOutputFolder(const std::string& folder, const std::string& path) {
  if (auto shared = OutputSet::SharedFolder(folder)) return shared;
  // Windows has no descriptor of a folder to create files relative to: the folder is checked
  // once and its path used.
  const DWORD attributes = GetFileAttributesW(WidePath(folder.empty() ? "." : folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    throw FileError("Cannot create", path, WindowsErrorText(GetLastError()));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    throw FileError("Cannot create", path, std::strerror(ENOTDIR));
  auto opened = std::make_shared<OutputFolder>();
  opened->path = folder;
  OutputSet::ShareFolder(opened);
  return opened;
}

bool NameTaken(const std::string& path) {
  // Without following a link: a link whose target is gone still takes the name.
  return !path.empty() && GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

NameTakenError::NameTakenError(const std::string& path)
    : FileError("Cannot create", path, std::strerror(EEXIST)) {}

SafeOutFile::SafeOutFile(const std::string& path) : path_(path) {
  const std::string name = FileNamePart(path);
  if (name.empty() || name == "." || name == ".." || name.size() >= kNameBytes)
    throw FileError("Cannot create", path, "not a usable file name");
  folder_ = OpenOutputFolder(FolderPart(path), path);

  slot_ = ClaimSlot();
  if (slot_ < 0) {
    folder_.reset();
    throw FileError("Cannot create", path, "too many output files open at once");
  }
  for (;;) {
    const std::string tempPath = FolderPart(path) + TemporaryName(name, ++gSerial);
    const std::wstring wideTemp = WidePath(tempPath);
    // The slot names the temporary before it exists, so a console event during the create
    // still finds it (a removal of a name not yet created does nothing).
    Slot& s = gSlots[slot_];
    CopyWide(s.temporary, wideTemp);
    CopyWide(s.final, WidePath(path));
    s.volume = 0;
    s.index = 0;
    s.state.store(LiveTemporary);
    const HANDLE h =
        CreateFileW(wideTemp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_RDWR);
      if (fd_ < 0) {
        CloseHandle(h);
        DeleteFileW(wideTemp.c_str());
        FreeSlot(std::exchange(slot_, -1));
        folder_.reset();
        throw FileError("Cannot create", path, std::strerror(EMFILE));
      }
      tempPath_ = tempPath;
      DWORD volume = 0;
      std::uint64_t index = 0;
      FileIdentity(h, volume, index);
      s.state.store(Busy);
      s.volume = volume;
      s.index = index;
      s.state.store(LiveTemporary);
      dev_ = volume;
      ino_ = index;
      state_ = State::Temporary;
      return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;  // a leftover
    FreeSlot(std::exchange(slot_, -1));
    folder_.reset();
    throw FileError("Cannot create", path, WindowsErrorText(error));
  }
}

SafeOutFile::SafeOutFile(SafeOutFile&& other) noexcept
    : path_(std::move(other.path_)),
      tempPath_(std::move(other.tempPath_)),
      folder_(std::move(other.folder_)),
      dirFd_(std::exchange(other.dirFd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)),
      state_(std::exchange(other.state_, State::Gone)),
      dev_(other.dev_),
      ino_(other.ino_),
      end_(other.end_) {}

SafeOutFile::~SafeOutFile() {
  Abandon();
}

// Every write goes to an explicit offset, so workers writing at once never share a file
// position; the sequential writes go on at end_.
void SafeOutFile::WriteExact(const void* buffer, std::uint64_t n) {
  WriteAt(buffer, n, end_);
  end_ += n;
}

void SafeOutFile::WriteAt(const void* buffer, std::uint64_t n, std::uint64_t offset) {
  const auto* in = static_cast<const char*>(buffer);
  const HANDLE h = HandleOf(fd_);
  while (n > 0) {
    const auto chunk = static_cast<DWORD>(std::min<std::uint64_t>(n, 1u << 30));
    DWORD error = 0;
    const DWORD put = WriteAtOffset(h, in, chunk, offset, error);
    if (error != 0) throw FileError("Cannot write", path_, WindowsErrorText(error));
    if (put == 0) throw FileError("Cannot write", path_, std::strerror(ENOSPC));
    in += put;
    n -= put;
    offset += put;
  }
}

void SafeOutFile::AppendRange(const InFile& file, std::uint64_t offset, std::uint64_t n) {
  file.CopyTo(offset, {fd_, &path_, end_}, n);
  end_ += n;
}

void SafeOutFile::Commit() {
  if (state_ != State::Temporary) return;
  const int fd = std::exchange(fd_, -1);
  if (_close(fd) != 0) throw FileError("Cannot close", path_, std::strerror(errno));
  gSlots[slot_].state.store(LiveMoving);
  if (!MoveFileExW(WidePath(tempPath_).c_str(), WidePath(path_).c_str(), 0)) {
    const DWORD error = GetLastError();
    Abandon();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) throw NameTakenError(path_);
    throw FileError("Cannot create", path_, WindowsErrorText(error));
  }
  gSlots[slot_].state.store(LiveMoved);
  state_ = State::Moved;
}

void SafeOutFile::CommitReplacing(bool /*removeOldLater*/) {
  if (state_ != State::Temporary) return;
  const int fd = std::exchange(fd_, -1);
  if (_close(fd) != 0) {
    const int err = errno;
    Abandon();
    throw FileError("Cannot close", path_, std::strerror(err));
  }
  if (!MoveFileExW(WidePath(tempPath_).c_str(), WidePath(path_).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    Abandon();
    throw FileError("Cannot rename", path_, WindowsErrorText(error));
  }
  state_ = State::Kept;
  Release();
}

// MoveFileExW replaces the old file itself: nothing is ever left to remove.
void SafeOutFile::RemoveReplaced() noexcept {}

void SafeOutFile::Abandon() noexcept {
  if (fd_ >= 0) _close(std::exchange(fd_, -1));
  if (state_ == State::Temporary)
    RemoveIfSame(WidePath(tempPath_).c_str(), static_cast<DWORD>(dev_), ino_);
  else if (state_ == State::Moved)
    RemoveIfSame(WidePath(path_).c_str(), static_cast<DWORD>(dev_), ino_);
  if (state_ != State::Kept) state_ = State::Gone;
  Release();
}

void SafeOutFile::Release() noexcept {
  FreeSlot(std::exchange(slot_, -1));
  dirFd_ = -1;
  folder_.reset();
}

void NameLengthCheck::Check(const std::string& name) {
  // Windows takes names of 255 characters in paths of 32767 (with its long-path prefix); the
  // safe outputs' own limit is the tighter one.
  if (FileNamePart(name).size() >= kNameBytes)
    throw FileError("Cannot create", name, std::strerror(ENAMETOOLONG));
}

void RemoveLiveOutputs() noexcept {
  for (Slot& s : gSlots) {
    const int state = s.state.load();
    if (state == LiveTemporary || state == LiveMoving) DeleteFileW(s.temporary);
    if (state == LiveMoving || state == LiveMoved) RemoveIfSame(s.final, s.volume, s.index);
  }
}

}  // namespace palomir
