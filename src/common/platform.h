#pragma once

// Linux has system calls that do what portable POSIX does in several steps or more slowly
// (renameat2, copy_file_range, getdents64, sched_getaffinity); each has a portable fallback with
// the same guarantees. PALOMIR_PORTABLE_POSIX (the CMake option of that name) makes a Linux build
// take the fallbacks, so that they are built and tested where the Linux calls exist.
#if defined(__linux__) && !defined(PALOMIR_PORTABLE_POSIX)
#define PALOMIR_LINUX_CALLS 1
#else
#define PALOMIR_LINUX_CALLS 0
#endif
