/*
 * Copies a byte range between two open descriptors at explicit offsets. Where the Linux calls are
 * in use, CopyRange first lets copy_file_range move what it can, then CopyThroughBuffer finishes
 * the rest with positioned reads and writes. The count of bytes done passes from one to the other,
 * and both add it to the two start offsets, so the change of method neither skips nor repeats a
 * byte. The buffer path also settles whether a source that yields nothing has really ended.
 */
#include "common/range_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "common/aligned_buffer.h"
#include "common/fileio.h"
#include "common/platform.h"

namespace palomir {

namespace {

// The upper bound of the buffer and of each step through it; a copy of 300 KiB asks for a buffer
// of just that size.
constexpr std::uint64_t kFallbackChunk = std::uint64_t{1} << 20;

[[noreturn]] void ThrowShort(const RangeEnd& source) {
  throw FileError("Cannot read", *source.path, "the file ends before the expected data");
}

#if PALOMIR_LINUX_CALLS

// Errors that mean "not here", not "failed": the rest is copied in user space.
bool KernelCannotCopy(int error) {
  // Giving up on the kernel hides no real fault: a descriptor that is truly bad fails again in
  // pread or pwrite, where it is clear which file to name.
  return error == ENOSYS || error == EXDEV || error == EOPNOTSUPP || error == EINVAL ||
         error == EBADF || error == ETXTBSY || error == EPERM;
}

#endif

#ifdef _WIN32

// Positioned reads and writes of the descriptors' handles: no file position is shared, so
// workers may copy into one file at once, as with pread and pwrite.
void CopyThroughBuffer(const RangeEnd& source, const RangeEnd& dest, std::uint64_t done,
                       std::uint64_t length) {
  // Also keeps length - done, which is unsigned, from wrapping round.
  if (done >= length) return;
  const auto in = reinterpret_cast<HANDLE>(_get_osfhandle(source.fd));
  const auto out = reinterpret_cast<HANDLE>(_get_osfhandle(dest.fd));
  const PageBuffer buffer =
      AllocatePageBuffer(static_cast<std::size_t>(std::min(length - done, kFallbackChunk)));
  // Splits the 64-bit offset into the two halves that OVERLAPPED takes: 5 GiB (0x140000000)
  // becomes OffsetHigh 1 and Offset 0x40000000.
  const auto at = [](std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
  };
  while (done < length) {
    const auto chunk = static_cast<DWORD>(std::min(length - done, kFallbackChunk));
    DWORD got = 0;
    while (got < chunk) {
      OVERLAPPED o = at(source.offset + done + got);
      DWORD n = 0;
      // A positioned read at or past the end may fail with ERROR_HANDLE_EOF; it is let through
      // with n at 0, so that ThrowShort reports it.
      if (!ReadFile(in, buffer.get() + got, chunk - got, &n, &o) &&
          GetLastError() != ERROR_HANDLE_EOF)
        throw FileError("Cannot read", *source.path,
                        "read error " + std::to_string(GetLastError()));
      if (n == 0) ThrowShort(source);
      got += n;
    }
    DWORD put = 0;
    while (put < chunk) {
      OVERLAPPED o = at(dest.offset + done + put);
      DWORD n = 0;
      if (!WriteFile(out, buffer.get() + put, chunk - put, &n, &o) || n == 0) {
        const DWORD error = GetLastError();
        throw FileError("Cannot write", *dest.path,
                        error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || n == 0
                            ? std::strerror(ENOSPC)
                            : "write error " + std::to_string(error));
      }
      put += n;
    }
    done += chunk;
  }
}

#else

void CopyThroughBuffer(const RangeEnd& source, const RangeEnd& dest, std::uint64_t done,
                       std::uint64_t length) {
  // The kernel may have copied everything already; then no buffer is allocated.
  if (done >= length) return;
  const PageBuffer buffer =
      AllocatePageBuffer(static_cast<std::size_t>(std::min(length - done, kFallbackChunk)));
  while (done < length) {
    const auto chunk = static_cast<std::size_t>(std::min(length - done, kFallbackChunk));
    std::size_t got = 0;
    // A read may return less than asked, so the chunk is filled completely before any of it is
    // written.
    while (got < chunk) {
      errno = 0;
      const ssize_t n = ::pread(source.fd, buffer.get() + got, chunk - got,
                                static_cast<off_t>(source.offset + done + got));
      // Interrupted before any byte moved: the same offset is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw FileError("Cannot read", *source.path, SystemErrorText());
      if (n == 0) ThrowShort(source);
      got += static_cast<std::size_t>(n);
    }
    std::size_t put = 0;
    while (put < chunk) {
      errno = 0;
      const ssize_t n = ::pwrite(dest.fd, buffer.get() + put, chunk - put,
                                 static_cast<off_t>(dest.offset + done + put));
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes counts as a failure, since put would not advance and the loop would not
      // end. It sets no errno, so ENOSPC stands in for the message.
      if (n <= 0) {
        errno = n < 0 ? errno : ENOSPC;
        throw FileError("Cannot write", *dest.path, SystemErrorText());
      }
      put += static_cast<std::size_t>(n);
    }
    done += chunk;
  }
}

#endif

}  // namespace

std::uint64_t CopyRange(const RangeEnd& source, const RangeEnd& dest, std::uint64_t length,
                        RangeCopyWay way) {
  std::uint64_t done = 0;
#if PALOMIR_LINUX_CALLS
  if (way == RangeCopyWay::KernelFirst) {
    while (done < length) {
      // The call reads and advances these local offsets instead of the descriptors' own positions.
      // They are computed afresh from done each time, so a short copy or a retry goes on at the
      // right byte.
      auto in = static_cast<off_t>(source.offset + done);
      auto out = static_cast<off_t>(dest.offset + done);
      // At most 1 GiB per call, so 2.5 GiB takes at least three.
      const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1u << 30));
      errno = 0;
      const ssize_t n = ::copy_file_range(source.fd, &in, dest.fd, &out, chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && KernelCannotCopy(errno)) break;
      if (n < 0) {
        // A failure of the destination (full disk, quota) names it; others name the source.
        const bool destFault = errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
        throw FileError(destFault ? "Cannot write" : "Cannot read",
                        destFault ? *dest.path : *source.path, SystemErrorText());
      }
      // Nothing moved: the source ends here, or the kernel would not say; the buffer path tells
      // which.
      if (n == 0) break;
      done += static_cast<std::uint64_t>(n);
    }
  }
#else
  (void)way;  // no kernel copy here: read and write only
#endif
  // Bytes that go through the buffer are not counted: if the kernel moves 2 MiB of 3 MiB, the
  // result is 2 MiB. With ReadWriteOnly it is 0.
  const std::uint64_t byKernel = done;
  CopyThroughBuffer(source, dest, done, length);
  return byKernel;
}

}  // namespace palomir
