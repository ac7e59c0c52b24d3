#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/aligned_buffer.h"
#include "common/byte_stream.h"
#include "common/fileio.h"

namespace palomir {

// The output files of a run. Nothing is ever written through a symbolic link and no existing
// file is ever replaced: each file is written to a new temporary beside its final name (hidden,
// or where the system has them without any name) and moved or linked there only when complete,
// by a step that refuses to replace anything. Until then (and
// until its whole group is in place) the file is removed again on every way the run can end,
// a signal included (see RemoveLiveOutputs).

// A directory entry of that name exists: a file, a folder, or a link (dangling or not).
bool NameTaken(const std::string& path);

// Whether the names a run plans fit their folders' file systems (NAME_MAX and PATH_MAX, asked
// once per folder: a split run's names share one).
class NameLengthCheck {
 public:
  // Throws FileError (ENAMETOOLONG) naming path when it is too long.
  void Check(const std::string& path);

 private:
  std::string folder_ = "\n";  // no folder's name
  long nameMax_ = -1, pathMax_ = -1;
};

// The final name of an output appeared after it was checked.
class NameTakenError : public FileError {
 public:
  explicit NameTakenError(const std::string& path);
};

// A destination folder, open for the files created in it; closed with its last user.
struct OutputFolder {
  std::string path;  // as the output names give it ("" for the current folder)
  int fd = -1;
  std::size_t nameMax = 255;  // the longest name its file system takes
  bool anonymous = true;      // false once its file system refused an unnamed temporary
  OutputFolder() = default;
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  ~OutputFolder();
};

// The folder for path's file: the one the current output set opened for it, else opened now
// (and shared by that set's later files). Throws FileError naming path.
std::shared_ptr<OutputFolder> OpenOutputFolder(const std::string& folder, const std::string& path);

// One output file. Created as a temporary; Commit moves it to its final name, Keep makes that
// final. Destroyed before Keep, it takes itself back: the temporary is removed, or the moved
// file when it is still the one this object wrote.
class SafeOutFile {
 public:
  // Creates the temporary (exclusively, never following links). Throws FileError naming path.
  explicit SafeOutFile(const std::string& path);
  ~SafeOutFile();
  SafeOutFile(SafeOutFile&& other) noexcept;
  SafeOutFile& operator=(SafeOutFile&&) = delete;
  SafeOutFile(const SafeOutFile&) = delete;
  SafeOutFile& operator=(const SafeOutFile&) = delete;

  // Sequential writes at the current end.
  void WriteExact(const void* buffer, std::uint64_t n);
  void Write(const std::string& text) { WriteExact(text.data(), text.size()); }
  // Positioned writes, for outputs that are filled out of order.
  void WriteAt(const void* buffer, std::uint64_t n, std::uint64_t offset);
  // Appends n bytes of file from offset at the current end, by a range copy.
  void AppendRange(const InFile& file, std::uint64_t offset, std::uint64_t n);
  // The open temporary, for kernel-side copies into it; -1 once closed.
  int fd() const { return fd_; }

  // Closes the file and moves it to its final name. Throws NameTakenError (the temporary
  // removed) when the name is taken, FileError for any other failure.
  void Commit();
  // Closes the file and puts it in place of whatever is at its final name (by an exchange of
  // names where it can, see NameMoveMethods, else a rename over it), and keeps it: for
  // the derived tables a dataset rebuilds, the one kind of output ever replaced. A signal before
  // the rename takes the temporary back; after it, the new file stays. Throws FileError.
  // With removeOldLater, an old file that an exchange of names put under the temporary's name
  // stays there until RemoveReplaced (or the destructor): a task removes the old table once it
  // has let go of the dataset lock. A signal meanwhile removes it too.
  void CommitReplacing(bool removeOldLater = false);
  void RemoveReplaced() noexcept;
  // The moved file stays whatever happens next.
  void Keep();
  // Takes the file back now (as the destructor would).
  void Abandon() noexcept;

  const std::string& path() const { return path_; }
  const std::string& temporaryPath() const { return tempPath_; }

 private:
  void Release() noexcept;
  bool CreateAnonymous();
  void CommitAnonymous();
  void NameAnonymous();
  void CommitByCopy(const std::string& tempName, const std::string& name);
  void CopyInto(int in, const std::string& name);

  std::string path_;                      // final name
  std::string tempPath_;                  // the hidden temporary beside it
  std::shared_ptr<OutputFolder> folder_;  // so every step works in the same folder
  int dirFd_ = -1;
  int fd_ = -1;
  int slot_ = -1;  // in the signal registry
  enum class State { Temporary, Moved, Kept, Gone } state_ = State::Gone;
  bool anonymous_ = false;           // a temporary without a name (tempPath_ empty) until Commit
  bool oldLeft_ = false;             // the replaced file is still under tempPath_'s name
  std::uint64_t dev_ = 0, ino_ = 0;  // of the temporary, to recognise it after the move
#ifdef _WIN32
  std::uint64_t end_ = 0;  // where the sequential writes go on
#endif
};

// Bytes written in order into an output's temporary.
class SafeOutSink final : public ByteSink {
 public:
  explicit SafeOutSink(SafeOutFile& file) : file_(file) {}
  void Write(const void* data, std::size_t n) override { file_.WriteExact(data, n); }
  bool CopyFrom(const InFile& file, std::uint64_t offset, std::uint64_t n) override {
    file_.AppendRange(file, offset, n);
    return true;
  }

 private:
  SafeOutFile& file_;
};

// Bytes written in order into a fresh output's temporary through a page-aligned staging buffer,
// so that every write starts at a multiple of the buffer size in the file: the kernel copies
// such writes markedly faster than writes or range copies off the page boundary (a .nii's
// voxels start 352 bytes in). Ranges of a file are read straight into the buffer. This sink is
// the only writer of the file; Finish writes what is still staged, before the file is committed.
// The buffer is kept for the thread's next sink: a run of many small files allocates it once.
// 128 KiB stays in a core's cache: a 1 MiB series is copied in half the time of a 1 MiB buffer
// (whose first touch alone was 256 page faults), and a 64 MiB one as fast.
class StagedOutSink final : public ByteSink {
 public:
  static constexpr std::size_t kBufferBytes = std::size_t{128} << 10;
  explicit StagedOutSink(SafeOutFile& file);
  ~StagedOutSink() override;
  StagedOutSink(const StagedOutSink&) = delete;
  StagedOutSink& operator=(const StagedOutSink&) = delete;
  void Write(const void* data, std::size_t n) override;
  bool CopyFrom(const InFile& file, std::uint64_t offset, std::uint64_t n) override;
  void Finish();

 private:
  void Flush();
  SafeOutFile& file_;
  PageBuffer buffer_;
  std::size_t used_ = 0;
  std::uint64_t flushed_ = 0;  // bytes already in the file, where buffer_[0] goes
};

// What a run wrote, in the order the files were put in place.
enum class OutputKind { Image, Header, Table };
struct WrittenFile {
  std::string path;
  OutputKind kind;
  bool operator==(const WrittenFile&) const = default;
};

// The files one run writes: files that belong together (an image and its header) are put in
// place as one group (the run checks every name it plans before it writes anything).
// While sets are alive on a thread (a batch's around those of its runs), the files created in
// one folder share one descriptor of it instead of opening it again each.
class OutputSet {
 public:
  explicit OutputSet(std::vector<WrittenFile>* written = nullptr);
  ~OutputSet();
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;

  // Commits the files in order (an image before its header), then keeps them all. When one
  // cannot be moved, those already moved are taken back and the error propagates.
  struct Member {
    SafeOutFile* file;
    OutputKind kind;
  };
  void CommitGroup(const std::vector<Member>& group);

 private:
  friend std::shared_ptr<OutputFolder> OpenOutputFolder(const std::string&, const std::string&);
  static std::shared_ptr<OutputFolder> SharedFolder(const std::string& folder);
  static void ShareFolder(const std::shared_ptr<OutputFolder>& folder);

  std::vector<WrittenFile>* written_;
  OutputSet* outer_;                      // the set that was current before this one
  std::shared_ptr<OutputFolder> folder_;  // the folder of its latest new file
};

// The two ways Commit puts a finished temporary at its final name without replacing anything:
// a no-replace rename, else a new hard link (each returns 0, or -1 with errno). Where a file
// system has neither, Commit creates the final name exclusively and copies the temporary into
// it. Tests put refusing ones in place to play such a file system; nullptr restores the system's.
using NameMoveMethod = int (*)(int dirFd, const char* from, const char* to);
// Links the open unnamed temporary fd in as `to` (see SetAnonymousTemporaries).
using NameLinkMethod = int (*)(int fd, int dirFd, const char* to);
// CommitReplacing swaps the new file with an old regular file by an atomic exchange of the two
// names, then removes the old one, where the system has it: ext4 starts a file's writeback
// before it returns from a rename over another, which a task holding the dataset lock would
// wait for. Where the exchange is refused, the plain rename over the old file.
struct NameMoveMethods {
  NameMoveMethod renameNoReplace = nullptr;
  NameMoveMethod link = nullptr;
  NameLinkMethod linkUnnamed = nullptr;
  NameMoveMethod exchange = nullptr;
};
void SetNameMoveMethods(const NameMoveMethods& methods);
NameMoveMethods GetNameMoveMethods();

// Where the system offers them (Linux's O_TMPFILE), a temporary has no name at all: Commit links
// it in under its final name, which fails on a taken name as the no-replace move does. Nothing
// partial is ever visible, and a file costs one directory entry instead of a create, a move and
// a delete. Where the file system refuses them, the named temporaries above are used. Tests turn
// them off to exercise the named path on any file system.
void SetAnonymousTemporaries(bool allowed);
bool AnonymousTemporaries();

// For a signal handler: removes every temporary of this process and every moved file whose group
// is not complete. Async-signal-safe (no allocation, no locks, only unlinkat and fstatat).
void RemoveLiveOutputs() noexcept;

}  // namespace palomir
