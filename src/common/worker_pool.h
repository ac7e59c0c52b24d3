#pragma once
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace palomir {

// A few threads that start the submitted jobs in the order given. Each job's end, and what it
// threw, stays with its ticket until the submitter asks for it, so work that finishes out of
// order can still be used in order. The workers never take the terminating signals: those reach
// the submitting thread, which is the one that creates and registers output files.
class WorkerPool {
 public:
  struct Job {
    std::function<void()> work;
    bool done = false;
    std::exception_ptr error;
  };
  using Ticket = std::shared_ptr<Job>;

  // Starts up to `threads` threads (fewer when the system gives fewer); with none, each job runs
  // within Submit.
  explicit WorkerPool(int threads);
  // Waits for every submitted job, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Ticket Submit(std::function<void()> work);
  // Waits for the job to end; rethrows what it threw.
  void Wait(const Ticket& job);
  // Waits for every submitted job; what they threw stays with their tickets.
  void WaitAll();
  int threads() const { return static_cast<int>(threads_.size()); }

 private:
  void Serve();

  std::mutex mutex_;
  std::condition_variable queued_, ended_;
  std::deque<Ticket> queue_;
  int running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace palomir
