/*
 * Runs queued callables on a fixed set of threads, starting them in queue order. spawn creates the
 * threads on first use and wakes one; a worker takes a task under the mutex but runs it unlocked,
 * so a task may itself spawn. The mutex guards the queue, running_ and stopping_.
 */
#include "common/task_pool.h"

#include <algorithm>

#include "common/log.h"

namespace velmora {

TaskPool::TaskPool(unsigned workers) {
  workers_ = workers == 0 ? std::max(4u, std::thread::hardware_concurrency()) : workers;
}

void TaskPool::start_locked() {
  if (!threads_.empty()) return;
  threads_.reserve(workers_);
  for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { worker(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a worker between testing its condition and falling asleep cannot
    // miss the wake-up.
    stopping_ = true;
  }
  work_cv_.notify_all();
  // No task can start the workers any more once stopping_ is set (spawn after destruction is a bug).
  for (auto& t : threads_) t.join();
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    start_locked();
    queue_.push_back(std::move(task));
  }
  work_cv_.notify_one();
}

// Must not be called from a task: that task counts in running_, so the wait would never end.
void TaskPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void TaskPool::worker() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
      // Counted in the same locked section as the pop; otherwise wait_idle could see an empty
      // queue and nothing running while this task is in hand.
      ++running_;
    }
    // An exception leaving the thread's function would end the process through std::terminate.
    try {
      task();
    } catch (const std::exception& e) {
      log::err("[TaskPool] ❌ task ended with an exception: {}", e.what());
    } catch (...) {
      log::err("[TaskPool] ❌ task ended with an unknown exception");
    }
    {
      std::lock_guard lock(mutex_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
    }
  }
}

}  // namespace velmora
