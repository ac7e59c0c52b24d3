#include "common/worker_pool.h"

#include <system_error>
#include <utility>

#ifndef _WIN32
#include <signal.h>
#endif

namespace palomir {

namespace {

void RunJob(WorkerPool::Job& job) {
  try {
    job.work();
  } catch (...) {
    job.error = std::current_exception();
  }
  job.work = nullptr;  // what it holds goes now, not with the ticket
}

}  // namespace

WorkerPool::WorkerPool(int threads) {
#ifndef _WIN32
  // New threads inherit the mask: a signal handler that takes back the outputs must never run
  // on a worker while the submitting thread creates a file the registry does not yet describe.
  sigset_t set, previous;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, &previous);
#endif
  try {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the work still gets done.
  }
#ifndef _WIN32
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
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
    if (queue_.empty()) return;
    const Ticket job = std::move(queue_.front());
    queue_.pop_front();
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
