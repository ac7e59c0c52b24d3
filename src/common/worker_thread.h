#pragma once
#include <thread>
#include <utility>

#ifndef _WIN32
#include <signal.h>
#endif

namespace palomir {

// While one of these lives, the calling thread does not take SIGINT, SIGTERM or SIGHUP; its
// earlier mask comes back at the end. Threads started meanwhile inherit the blocked mask.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked();
  ~TerminationSignalsBlocked();
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

 private:
#ifndef _WIN32
  sigset_t previous_;
#endif
};

// A std::thread that joins when it goes (what std::jthread does, which not every standard
// library has yet).
class JoiningThread {
 public:
  JoiningThread() = default;
  template <typename Work>
  explicit JoiningThread(Work&& work) : thread_(std::forward<Work>(work)) {}
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~JoiningThread() {
    if (thread_.joinable()) thread_.join();
  }
  void join() { thread_.join(); }
  bool joinable() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

// Starts a worker (a std::thread or a JoiningThread) that never takes the terminating signals:
// they reach the threads that create and register output files, so a handler that takes back
// the outputs never runs on a worker while a file the registry does not yet describe is made.
template <typename Thread = std::thread, typename Work>
Thread StartWorkerThread(Work&& work) {
  const TerminationSignalsBlocked blocked;
  return Thread(std::forward<Work>(work));
}

}  // namespace palomir
