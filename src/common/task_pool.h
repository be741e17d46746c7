#pragma once
// The one task pool that runs every command that is not bound to the window's thread, and the
// background work. Fixed number of workers; tasks are plain callables.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

class TaskPool {
 public:
  // 0: hardware concurrency, at least 4. The workers start with the first task, so that creating the
  // application starts no thread.
  explicit TaskPool(unsigned workers = 0);
  ~TaskPool();                             // finishes queued tasks, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);
  // Blocks until every task spawned so far (and those they spawn) has finished. For tests.
  void wait_idle();

 private:
  void worker();
  void start_locked();  // mutex_ held

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  unsigned running_ = 0;
  bool stopping_ = false;
  unsigned workers_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace velmora
