// Jobs run on a few workers and are collected in the order they were given, each with what it
// threw.
#include "common/worker_pool.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/worker_thread.h"
#include "support/threads.h"

namespace palomir::test {
namespace {

TEST(WorkerPool, EveryJobEndsAndItsFailureReachesOnlyItsOwnTicket) {
  for (const int threads : {0, 1, 4}) {
    SCOPED_TRACE(threads);
    constexpr int kJobs = 24;
    std::vector<std::atomic<int>> ran(kJobs);
    std::vector<WorkerPool::Ticket> tickets;
    std::vector<std::string> failures;
    {
      WorkerPool pool(threads);
      EXPECT_EQ(pool.threads(), threads);
      for (int i = 0; i < kJobs; ++i)
        tickets.push_back(pool.Submit([&ran, i] {
          // Early jobs take longest: with several workers, later ones finish first.
          std::this_thread::sleep_for(std::chrono::microseconds(kJobs - i) * 50);
          ran[static_cast<std::size_t>(i)] = 1;
          if (i % 7 == 3) throw std::runtime_error("job " + std::to_string(i));
        }));
      for (int i = 0; i < kJobs; ++i) {
        try {
          pool.Wait(tickets[static_cast<std::size_t>(i)]);
          EXPECT_EQ(ran[static_cast<std::size_t>(i)], 1) << i;
        } catch (const std::runtime_error& e) {
          failures.push_back(e.what());
        }
      }
    }
    EXPECT_EQ(failures, (std::vector<std::string>{"job 3", "job 10", "job 17"}));
  }
}

TEST(WorkerPool, TheEndWaitsForJobsNobodyCollected) {
  std::atomic<int> ended = 0;
  {
    WorkerPool pool(3);
    for (int i = 0; i < 10; ++i)
      pool.Submit([&ended] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++ended;
      });
  }
  EXPECT_EQ(ended, 10);
}

#ifndef _WIN32
// The terminating signals go to the thread that registers output files, never to a worker; the
// starting thread keeps the mask it had, whatever else it blocked.
TEST(WorkerThread, BlocksTheTerminatingSignalsInTheWorkerOnly) {
  sigset_t usr1, before, after;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
  const auto blockedHere = [](int sig) {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, sig) == 1;
  };
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_FALSE(blockedHere(sig)) << sig;

  std::atomic<int> blockedInWorker = 0;
  const auto work = [&] {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) blockedInWorker += blockedHere(sig);
  };
  StartWorkerThread(work).join();
  EXPECT_EQ(blockedInWorker, 4);
  blockedInWorker = 0;
  StartWorkerThread<JoiningThread>(work).join();
  EXPECT_EQ(blockedInWorker, 4);

  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  for (int sig = 1; sig < SIGRTMIN; ++sig)
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
}
#endif

#ifdef __linux__
TEST(WorkerPool, WorkersNeverTakeTheTerminatingSignals) {
  WorkerPool pool(3);
  ASSERT_EQ(pool.threads(), 3);
  EXPECT_EQ(OtherThreadsTakingTerminationSignals(), 0);
}
#endif

}  // namespace
}  // namespace palomir::test
