/*
 * Runs submitted jobs on worker threads fed from one queue. Submit appends a job, Serve takes the
 * front one, runs it with mutex_ released, then marks it done under the lock and wakes the
 * waiters.
 */
#include "common/worker_pool.h"

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <utility>

#include "common/worker_thread.h"

namespace palomir {

namespace {

void RunJob(WorkerPool::Job& job) {
  try {
    job.work();
  } catch (...) {
    // An exception leaving a thread's function would end the program.
    job.error = std::current_exception();
  }
  job.work = nullptr;  // what it holds goes now, not with the ticket
}

}  // namespace

WorkerPool::WorkerPool(int threads) {
  threads_.reserve(static_cast<std::size_t>(std::max(threads, 0)));
  try {
    for (int i = 0; i < threads; ++i) threads_.push_back(StartWorkerThread([this] { Serve(); }));
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the work still gets done.
  }
}

WorkerPool::~WorkerPool() {
  WaitAll();
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& t : threads_) t.join();
}

WorkerPool::Ticket WorkerPool::Submit(std::function<void()> work) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  if (threads_.empty()) {
    RunJob(*job);
    job->done = true;
    return job;
  }
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(job);
  }
  queued_.notify_one();
  return job;
}

void WorkerPool::Wait(const Ticket& job) {
  {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return job->done; });
  }
  // Read without the lock: the worker sets error before it sets done under mutex_.
  if (job->error) std::rethrow_exception(job->error);
}

void WorkerPool::WaitAll() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::Serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // An empty queue here means stopping_ is set; jobs still queued run first.
    if (queue_.empty()) return;
    const Ticket job = std::move(queue_.front());
    queue_.pop_front();
    // Raised under the same lock as the pop, so WaitAll cannot miss a job in hand.
    ++running_;
    lock.unlock();
    RunJob(*job);
    lock.lock();
    job->done = true;
    --running_;
    ended_.notify_all();
  }
}

}  // namespace palomir
