#pragma once
// What the other threads of this process take: read from /proc, so a test sees the workers a
// pool started without any hook into the pool.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef __linux__
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace palomir::test {

#ifdef __linux__
// Threads other than the calling one that do not block SIGINT, SIGTERM and SIGHUP. A thread
// that has ended is not counted: a joined worker can still be listed a moment, its signal
// state already gone (shown as "Threads: 0" and an empty mask).
inline int OtherThreadsTakingTerminationSignals() {
  const std::string self = std::to_string(syscall(SYS_gettid));
  const std::uint64_t wanted = std::uint64_t{1} << (SIGINT - 1) |
                               std::uint64_t{1} << (SIGTERM - 1) | std::uint64_t{1} << (SIGHUP - 1);
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    bool ended = true;  // until its thread count says otherwise; also when it is already gone
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) {
        ended = std::stoi(line.substr(8)) == 0;
      } else if (line.rfind("SigBlk:", 0) == 0) {
        if (!ended && (std::stoull(line.substr(7), nullptr, 16) & wanted) != wanted) ++n;
        break;
      }
    }
  }
  return n;
}
#endif

}  // namespace palomir::test
