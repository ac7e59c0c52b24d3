#include "common/outputs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "common/paths.h"
#include "common/platform.h"
#include "common/range_copy.h"
#include "common/worker_thread.h"

namespace palomir {

namespace {

// ---------------------------------------------------------------------------------------------
// The registry a signal handler reads: fixed slots, so the handler needs no allocation and no
// lock. A slot is claimed (Busy) while its fields change and published by its state.

// Moving: the temporary is being moved to the final name, so either name may be the file.
enum SlotState : int { Free = 0, Busy = 1, LiveTemporary = 2, LiveMoving = 3, LiveMoved = 4 };

// Most runs hold one image and its companions at a time; a split transposed run holds every
// pair of its one pass, which the executor keeps to 64 pairs (128 slots) so room remains.
constexpr int kSlots = 256;
constexpr std::size_t kNameBytes = 256;  // a file name (NAME_MAX) and its terminating zero

struct Slot {
  std::atomic<int> state{Free};
  int dirFd = -1;
  char temporary[kNameBytes] = {};
  char final[kNameBytes] = {};
  dev_t dev = 0;
  ino_t ino = 0;
};
static_assert(std::atomic<int>::is_always_lock_free);

Slot gSlots[kSlots];

int ClaimSlot() {
  for (int i = 0; i < kSlots; ++i) {
    int expected = Free;
    if (gSlots[i].state.compare_exchange_strong(expected, Busy)) return i;
  }
  return -1;
}

void CopyName(char (&to)[kNameBytes], const std::string& name) {
  std::memset(to, 0, sizeof to);
  std::memcpy(to, name.data(), std::min(name.size(), kNameBytes - 1));
}

// Publishes both names of the file of slot i once: every later step is one store of the state,
// which a signal sees whole, so those steps need no blocked signals.
void SetSlot(int i, int dirFd, const std::string& temporary, const std::string& final, dev_t dev,
             ino_t ino) {
  Slot& s = gSlots[i];
  s.state.store(Busy);
  s.dirFd = dirFd;
  CopyName(s.temporary, temporary);
  CopyName(s.final, final);
  s.dev = dev;
  s.ino = ino;
  s.state.store(LiveTemporary);
}

void SetSlotState(int i, SlotState state) {
  gSlots[i].state.store(state);
}

// Points slot i, while its file is being moved, at another file under the final name (a copy).
void RetargetSlot(int i, dev_t dev, ino_t ino) {
  Slot& s = gSlots[i];
  s.state.store(Busy);
  s.dev = dev;
  s.ino = ino;
  s.state.store(LiveMoving);
}

void FreeSlot(int i) {
  if (i >= 0) gSlots[i].state.store(Free);
}

// Removes name in dirFd only when it is still the file (dev, ino): a name taken back must not
// take another program's file with it.
void RemoveIfSame(int dirFd, const char* name, dev_t dev, ino_t ino) noexcept {
  struct stat st {};
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino)
    unlinkat(dirFd, name, 0);
}

// The hidden temporary's name: it starts with '.', so listings and batches pass it over, and it
// carries the final name so a person can tell what it was.
// nameMax is the folder's longest name.
std::string TemporaryName(const std::string& name, unsigned serial, std::size_t nameMax) {
  static const pid_t pid = getpid();  // a child process's names still differ by the serial
  const std::string tail = "." + std::to_string(pid) + "-" + std::to_string(serial) + ".part";
  const std::size_t longest = std::min(kNameBytes - 1, nameMax);
  const std::size_t room = longest > tail.size() + 1 ? longest - 1 - tail.size() : 1;
  return "." + name.substr(0, std::min(name.size(), room)) + tail;
}

// Runs on two threads (the window's study view beside a conversion) must never share a name.
std::atomic<unsigned> gSerial{0};

int SystemRenameNoReplace(int dirFd, const char* from, const char* to) {
#if PALOMIR_LINUX_CALLS && defined(RENAME_NOREPLACE)
  return renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE);
#elif defined(__APPLE__) && defined(RENAME_EXCL)
  return renameatx_np(dirFd, from, dirFd, to, RENAME_EXCL);
#else
  (void)dirFd, (void)from, (void)to;
  errno = ENOSYS;
  return -1;
#endif
}

int SystemExchange(int dirFd, const char* from, const char* to) {
#if PALOMIR_LINUX_CALLS && defined(RENAME_EXCHANGE)
  return renameat2(dirFd, from, dirFd, to, RENAME_EXCHANGE);
#else
  (void)dirFd, (void)from, (void)to;
  errno = ENOSYS;
  return -1;
#endif
}

int SystemLink(int dirFd, const char* from, const char* to) {
  return linkat(dirFd, from, dirFd, to, 0);
}

// Through /proc: a link from the descriptor itself (AT_EMPTY_PATH) needs a privilege a user does
// not have.
int SystemLinkUnnamed(int fd, int dirFd, const char* to) {
#if PALOMIR_LINUX_CALLS
  char from[40];
  std::snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, from, dirFd, to, AT_SYMLINK_FOLLOW);
#else
  (void)fd, (void)dirFd, (void)to;
  errno = ENOSYS;
  return -1;
#endif
}

NameMoveMethods gMoves{&SystemRenameNoReplace, &SystemLink, &SystemLinkUnnamed, &SystemExchange};

// The file system does not offer the move (FUSE passthroughs, shared folders of virtual
// machines, some network mounts say so in one of these ways), as opposed to a move that failed.
bool MoveRefused(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EPERM;
}

}  // namespace

OutputFolder::~OutputFolder() {
  if (fd >= 0) close(fd);
}

std::shared_ptr<OutputFolder> OpenOutputFolder(const std::string& folder, const std::string& path) {
  if (auto shared = OutputSet::SharedFolder(folder)) return shared;
#ifdef O_PATH
  constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  auto opened = std::make_shared<OutputFolder>();
  opened->path = folder;
  opened->fd = open(folder.empty() ? "." : folder.c_str(), kDirFlags);
  if (opened->fd < 0) throw FileError("Cannot create", path, std::strerror(errno));
  if (const long max = fpathconf(opened->fd, _PC_NAME_MAX); max > 0)
    opened->nameMax = static_cast<std::size_t>(max);
  OutputSet::ShareFolder(opened);
  return opened;
}

bool NameTaken(const std::string& path) {
  // Inside an archive a name is taken by a member or a folder (no member is a link).
  if (MayRunThroughArchive(path) && RunsThroughArchive(path))
    return FileExists(path) || FolderExists(path);
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0;
}

void NameLengthCheck::Check(const std::string& name) {
  if (FolderPart(name) != folder_) {
    folder_ = FolderPart(name);
    const char* at = folder_.empty() ? "." : folder_.c_str();
    nameMax_ = pathconf(at, _PC_NAME_MAX);
    pathMax_ = pathconf(at, _PC_PATH_MAX);
  }
  const std::size_t length = FileNamePart(name).size();
  if (length >= kNameBytes || (nameMax_ > 0 && length > static_cast<std::size_t>(nameMax_)) ||
      (pathMax_ > 0 && name.size() >= static_cast<std::size_t>(pathMax_)))
    throw FileError("Cannot create", name, std::strerror(ENAMETOOLONG));
}

NameTakenError::NameTakenError(const std::string& path)
    : FileError("Cannot create", path, std::strerror(EEXIST)) {}

SafeOutFile::SafeOutFile(const std::string& path) : path_(path) {
  const std::string name = FileNamePart(path);
  if (name.empty() || name == "." || name == ".." || name.size() >= kNameBytes)
    throw FileError("Cannot create", path, "not a usable file name");
  folder_ = OpenOutputFolder(FolderPart(path), path);
  dirFd_ = folder_->fd;

  slot_ = ClaimSlot();  // Busy: a signal passes it over until it names a file
  if (slot_ < 0) {
    folder_.reset();
    throw FileError("Cannot create", path, "too many output files open at once");
  }
  if (CreateAnonymous()) return;
  for (;;) {
    // The slot names the temporary before it exists: a signal meanwhile removes nothing, or the
    // new file. No signal needs blocking for that.
    const std::string tempName = TemporaryName(name, ++gSerial, folder_->nameMax);
    SetSlot(slot_, dirFd_, tempName, name, 0, 0);
    fd_ = openat(dirFd_, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0666);
    if (fd_ >= 0) {
      tempPath_ = FolderPart(path) + tempName;
      struct stat st {};
      fstat(fd_, &st);
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      // Read by a signal only once the slot says the file is moving.
      gSlots[slot_].dev = st.st_dev;
      gSlots[slot_].ino = st.st_ino;
      state_ = State::Temporary;
      return;
    }
    const int err = errno;
    SetSlotState(slot_, Busy);    // its name is not ours: a signal must leave it
    if (err == EEXIST) continue;  // a leftover of an earlier process of the same number
    FreeSlot(slot_);
    slot_ = -1;
    folder_.reset();
    throw FileError("Cannot create", path, std::strerror(err));
  }
}

// A temporary without a name in the folder, where the system and the folder's file system
// offer one; false leaves the named way to the caller. It needs no registry entry: the kernel
// drops it with the process.
bool SafeOutFile::CreateAnonymous() {
#if PALOMIR_LINUX_CALLS && defined(O_TMPFILE)
  if (!folder_->anonymous || !AnonymousTemporaries()) return false;
  // Readable too, for the copy where the file system refuses to link it in.
  fd_ = openat(dirFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    // Refused by the file system (or an older kernel): every later file of the folder is named.
    // Other errors (no room, no permission) are the named create's to report.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)
      folder_->anonymous = false;
    fd_ = -1;
    return false;
  }
  anonymous_ = true;
  state_ = State::Temporary;
  return true;
#else
  return false;
#endif
}

SafeOutFile::SafeOutFile(SafeOutFile&& other) noexcept
    : path_(std::move(other.path_)),
      tempPath_(std::move(other.tempPath_)),
      folder_(std::move(other.folder_)),
      dirFd_(std::exchange(other.dirFd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)),
      state_(std::exchange(other.state_, State::Gone)),
      anonymous_(other.anonymous_),
      oldLeft_(std::exchange(other.oldLeft_, false)),
      dev_(other.dev_),
      ino_(other.ino_) {}

SafeOutFile::~SafeOutFile() {
  Abandon();
}

void SafeOutFile::WriteExact(const void* buffer, std::uint64_t n) {
  const auto* in = static_cast<const char*>(buffer);
  while (n > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 30));
    const ssize_t put = write(fd_, in, chunk);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw FileError("Cannot write", path_, std::strerror(put < 0 ? errno : ENOSPC));
    in += put;
    n -= static_cast<std::uint64_t>(put);
  }
}

void SafeOutFile::WriteAt(const void* buffer, std::uint64_t n, std::uint64_t offset) {
  const auto* in = static_cast<const char*>(buffer);
  while (n > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 30));
    const ssize_t put = pwrite(fd_, in, chunk, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw FileError("Cannot write", path_, std::strerror(put < 0 ? errno : ENOSPC));
    in += put;
    n -= static_cast<std::uint64_t>(put);
    offset += static_cast<std::uint64_t>(put);
  }
}

void SafeOutFile::AppendRange(const InFile& file, std::uint64_t offset, std::uint64_t n) {
  // A range copy leaves the file position where it was: move it past the copied bytes, so
  // that sequential writes go on after them.
  const off_t at = lseek(fd_, 0, SEEK_CUR);
  if (at < 0) throw FileError("Cannot write", path_, std::strerror(errno));
  file.CopyTo(offset, {fd_, &path_, static_cast<std::uint64_t>(at)}, n);
  if (lseek(fd_, at + static_cast<off_t>(n), SEEK_SET) < 0)
    throw FileError("Cannot write", path_, std::strerror(errno));
}

void SafeOutFile::Commit() {
  if (state_ != State::Temporary) return;
  if (anonymous_) {
    CommitAnonymous();
    return;
  }
  const int fd = std::exchange(fd_, -1);
  // Some file systems report a failed write only here.
  if (close(fd) != 0 && errno != EINTR)
    throw FileError("Cannot close", path_, std::strerror(errno));

  const std::string tempName = FileNamePart(tempPath_);
  const std::string name = FileNamePart(path_);
  SetSlotState(slot_, LiveMoving);
  int rc = gMoves.renameNoReplace(dirFd_, tempName.c_str(), name.c_str());
  if (rc != 0 && MoveRefused(errno)) {
    // A new link fails on an existing name as the move does; then the temporary goes.
    rc = gMoves.link(dirFd_, tempName.c_str(), name.c_str());
    if (rc == 0) {
      unlinkat(dirFd_, tempName.c_str(), 0);
    } else if (MoveRefused(errno)) {
      CommitByCopy(tempName, name);
      return;
    }
  }
  if (rc != 0) {
    const int err = errno;
    Abandon();
    if (err == EEXIST) throw NameTakenError(path_);
    throw FileError("Cannot create", path_, std::strerror(err));
  }
  SetSlotState(slot_, LiveMoved);
  state_ = State::Moved;
}

// The link fails on a taken name as the no-replace move does. The slot names the final name
// (with the file's identity) before the link: a signal then removes it only if it is this file.
void SafeOutFile::CommitAnonymous() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    const int err = errno;
    Abandon();
    throw FileError("Cannot create", path_, std::strerror(err));
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  const std::string name = FileNamePart(path_);
  SetSlot(slot_, dirFd_, "", name, st.st_dev, st.st_ino);
  SetSlotState(slot_, LiveMoving);
  if (gMoves.linkUnnamed(fd_, dirFd_, name.c_str()) != 0) {
    const int err = errno;
    if (MoveRefused(err) || err == ENOENT) {
      // The file system (or a system without /proc) will not link it: copy it, as where
      // neither move is offered, and name the folder's later temporaries.
      folder_->anonymous = false;
      CopyInto(fd_, name);
      return;
    }
    Abandon();
    if (err == EEXIST) throw NameTakenError(path_);
    throw FileError("Cannot create", path_, std::strerror(err));
  }
  state_ = State::Moved;
  SetSlotState(slot_, LiveMoved);
  // Some file systems report a failed write only here; the linked file is then taken back.
  if (close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    const int err = errno;
    Abandon();
    throw FileError("Cannot close", path_, std::strerror(err));
  }
}

// Gives the unnamed temporary a hidden name, for the moves that need one.
void SafeOutFile::NameAnonymous() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    const int err = errno;
    Abandon();
    throw FileError("Cannot create", path_, std::strerror(err));
  }
  const std::string name = FileNamePart(path_);
  for (;;) {
    const std::string tempName = TemporaryName(name, ++gSerial, folder_->nameMax);
    SetSlot(slot_, dirFd_, tempName, name, st.st_dev, st.st_ino);
    if (gMoves.linkUnnamed(fd_, dirFd_, tempName.c_str()) == 0) {
      tempPath_ = FolderPart(path_) + tempName;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      anonymous_ = false;
      return;
    }
    const int err = errno;
    SetSlotState(slot_, Busy);
    if (err == EEXIST) continue;
    Abandon();
    throw FileError("Cannot create", path_, std::strerror(err));
  }
}

void SafeOutFile::CommitReplacing(bool removeOldLater) {
  if (state_ != State::Temporary) return;
  if (anonymous_) NameAnonymous();
  const int fd = std::exchange(fd_, -1);
  if (close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    Abandon();
    throw FileError("Cannot close", path_, std::strerror(err));
  }
  int rc = 0, err = 0;
  {
    // The rename and the registry's slot change as one: a signal sees the temporary (and removes
    // it) or the table in place (and leaves it).
    const TerminationSignalsBlocked block;
    const std::string tempName = FileNamePart(tempPath_);
    const std::string name = FileNamePart(path_);
    // Swapped only with a regular file, which then goes under the temporary's name as the
    // rename would have removed it. Anything else in the way gets the rename's own answer.
    struct stat old {};
    rc = -1;
    if (fstatat(dirFd_, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
        gMoves.exchange(dirFd_, tempName.c_str(), name.c_str()) == 0) {
      // The slot still names the temporary: a signal from here on removes the old file.
      if (removeOldLater)
        oldLeft_ = true;
      else
        unlinkat(dirFd_, tempName.c_str(), 0);
      rc = 0;
    } else {
      rc = renameat(dirFd_, tempName.c_str(), dirFd_, name.c_str());
      err = errno;
    }
    if (rc == 0) {
      state_ = State::Kept;
      if (!oldLeft_) Release();
    }
  }
  if (rc != 0) {
    Abandon();
    throw FileError("Cannot rename", path_, std::strerror(err));
  }
}

void SafeOutFile::RemoveReplaced() noexcept {
  if (!std::exchange(oldLeft_, false)) return;
  unlinkat(dirFd_, FileNamePart(tempPath_).c_str(), 0);
  Release();
}

// Neither move is offered: the final name is created exclusively (so it never replaces
// anything either) and the temporary copied into it. The registry names the copy from its
// creation, so a failure or a signal before the copy is complete takes both names back.
void SafeOutFile::CommitByCopy(const std::string& tempName, const std::string& name) {
  const int in = openat(dirFd_, tempName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || fstat(in, &st) != 0 || st.st_dev != static_cast<dev_t>(dev_) ||
      st.st_ino != static_cast<ino_t>(ino_)) {
    const int err = in < 0 ? errno : ESTALE;  // the temporary is gone or another file
    if (in >= 0) close(in);
    Abandon();
    throw FileError("Cannot create", path_, std::strerror(err));
  }
  try {
    CopyInto(in, name);
  } catch (...) {
    close(in);
    throw;
  }
  close(in);
  unlinkat(dirFd_, tempName.c_str(), 0);
}

// Creates name exclusively and copies the temporary's bytes (read from in) into it; on any
// failure both are taken back. The temporary itself is left to the caller when this returns.
void SafeOutFile::CopyInto(int in, const std::string& name) {
  int out = -1;
  struct stat made {};
  {
    const TerminationSignalsBlocked block;
    out = openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out >= 0) {
      fstat(out, &made);
      RetargetSlot(slot_, made.st_dev, made.st_ino);
    }
  }
  if (out < 0) {
    const int err = errno;
    Abandon();
    if (err == EEXIST) throw NameTakenError(path_);
    throw FileError("Cannot create", path_, std::strerror(err));
  }
  const auto takeBack = [&] {
    RemoveIfSame(dirFd_, name.c_str(), made.st_dev, made.st_ino);
    Abandon();  // the temporary
  };
  struct stat st {};
  if (fstat(in, &st) != 0) {
    const int err = errno;
    close(out);
    takeBack();
    throw FileError("Cannot create", path_, std::strerror(err));
  }
  try {
    const std::string& from = anonymous_ ? path_ : tempPath_;
    CopyRange({in, &from, 0}, {out, &path_, 0}, static_cast<std::uint64_t>(st.st_size));
  } catch (...) {
    close(out);
    takeBack();
    throw;
  }
  if (close(out) != 0 && errno != EINTR) {
    const int err = errno;
    takeBack();
    throw FileError("Cannot close", path_, std::strerror(err));
  }
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  dev_ = made.st_dev;
  ino_ = made.st_ino;
  SetSlotState(slot_, LiveMoved);
  state_ = State::Moved;
}

void SafeOutFile::Abandon() noexcept {
  RemoveReplaced();
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  if (state_ == State::Temporary && !anonymous_)
    unlinkat(dirFd_, FileNamePart(tempPath_).c_str(), 0);
  else if (state_ == State::Moved)
    RemoveIfSame(dirFd_, FileNamePart(path_).c_str(), static_cast<dev_t>(dev_),
                 static_cast<ino_t>(ino_));
  if (state_ != State::Kept) state_ = State::Gone;
  Release();
}

void SafeOutFile::Release() noexcept {
  FreeSlot(std::exchange(slot_, -1));
  dirFd_ = -1;
  folder_.reset();
}

void SetNameMoveMethods(const NameMoveMethods& methods) {
  gMoves.renameNoReplace =
      methods.renameNoReplace ? methods.renameNoReplace : &SystemRenameNoReplace;
  gMoves.link = methods.link ? methods.link : &SystemLink;
  gMoves.linkUnnamed = methods.linkUnnamed ? methods.linkUnnamed : &SystemLinkUnnamed;
  gMoves.exchange = methods.exchange ? methods.exchange : &SystemExchange;
}

NameMoveMethods GetNameMoveMethods() {
  return gMoves;
}

void RemoveLiveOutputs() noexcept {
  for (Slot& s : gSlots) {
    const int state = s.state.load();
    if (state == LiveTemporary || state == LiveMoving) unlinkat(s.dirFd, s.temporary, 0);
    if (state == LiveMoving || state == LiveMoved) RemoveIfSame(s.dirFd, s.final, s.dev, s.ino);
  }
}

}  // namespace palomir
