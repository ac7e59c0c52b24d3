/*
 * Swaps the calling thread's signal mask for an object's lifetime; under Windows it does nothing.
 */
#include "common/worker_thread.h"

namespace palomir {

#ifndef _WIN32

TerminationSignalsBlocked::TerminationSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

TerminationSignalsBlocked::~TerminationSignalsBlocked() {
  // Setting the whole mask, rather than unblocking, keeps blocked what was blocked before.
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

#else

TerminationSignalsBlocked::TerminationSignalsBlocked() = default;
TerminationSignalsBlocked::~TerminationSignalsBlocked() = default;

#endif

}  // namespace palomir
