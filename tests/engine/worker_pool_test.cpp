// Jobs run on a few workers and are collected in the order they were given, each with what it
// threw.
#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace palomir::test
