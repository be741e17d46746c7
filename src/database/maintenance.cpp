// The store's maintenance thread and its tasks (see maintenance.h).
#include "database/maintenance.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::maintenance {
namespace {

struct Task {
  std::string key;
  Clock::time_point when;
  std::function<void()> run;
};

// Never destroyed: a commit or a dropped manager during static destruction still finds it.
struct Thread {
  std::mutex mu;
  std::condition_variable wake;  // a task came, or the thread should stop
  std::condition_variable done;  // a task ended
  std::vector<Task> waiting;
  std::string running;  // the key of the task being run; empty when none
  bool is_running = false;
  bool stopping = false;
  std::vector<std::function<void()>> stops;
  std::thread thread;
  pid_t pid = 0;
};

Thread& state() {
  static Thread* t = new Thread;
  return *t;
}

void shut_down() {
  Thread& t = state();
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(t.mu);
    t.stopping = true;
    t.waiting.clear();
    stops = t.stops;
  }
  for (auto& stop : stops) stop();
  t.wake.notify_all();
  if (t.thread.joinable() && t.pid == ::getpid()) t.thread.join();
}

// The thread must stop before the cryptography library's own clean-up at exit, or what the library
// keeps for the thread is never freed. Exit handlers run in the reverse order of their registration,
// so the library registers its own first (an option is needed: with none it returns at once, before
// registering anything), and ours follows, once, when the thread starts.
void stop_at_exit() {
  static const bool registered = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    return std::atexit(shut_down) == 0;
  }();
  (void)registered;
}

// The waiting task due first, when it is due by `now`.
std::vector<Task>::iterator due(Thread& t, Clock::time_point now) {
  auto first = std::min_element(t.waiting.begin(), t.waiting.end(),
                                [](const Task& a, const Task& b) { return a.when < b.when; });
  return first != t.waiting.end() && first->when <= now ? first : t.waiting.end();
}

void run(Thread& t) {
  std::unique_lock lock(t.mu);
  for (;;) {
    if (t.stopping) return;
    const auto now = Clock::now();
    auto next = due(t, now);
    if (next == t.waiting.end()) {
      auto first = std::min_element(t.waiting.begin(), t.waiting.end(),
                                    [](const Task& a, const Task& b) { return a.when < b.when; });
      if (first == t.waiting.end()) {
        t.wake.wait(lock);
      } else {
        const Clock::time_point until = first->when;  // the list may change while the thread waits
        t.wake.wait_until(lock, until);
      }
      continue;
    }
    Task task = std::move(*next);
    t.waiting.erase(next);
    t.running = task.key;
    t.is_running = true;
    lock.unlock();
    task.run();
    task.run = nullptr;  // what the task holds goes before it is seen as done
    // What the cryptography library keeps for this thread is freed after each task, not only at exit.
    OPENSSL_thread_stop();
    lock.lock();
    t.running.clear();
    t.is_running = false;
    t.done.notify_all();
  }
}

}  // namespace

bool schedule(const std::string& key, Clock::time_point when, std::function<void()> task) {
  Thread& t = state();
  {
    std::lock_guard lock(t.mu);
    if (t.stopping) return false;
    // A forked child's copy of the thread object runs nothing.
    if (t.thread.joinable() && t.pid != ::getpid()) return false;
    auto same = std::find_if(t.waiting.begin(), t.waiting.end(), [&](const Task& w) { return w.key == key; });
    if (same != t.waiting.end()) {
      same->when = std::min(same->when, when);
      same->run = std::move(task);
    } else {
      t.waiting.push_back(Task{key, when, std::move(task)});
    }
    if (!t.thread.joinable()) {
      stop_at_exit();
      t.thread = std::thread([&t] { run(t); });
      t.pid = ::getpid();
    }
  }
  t.wake.notify_all();
  return true;
}

void cancel(const std::string& key) {
  Thread& t = state();
  std::vector<Task> dropped;  // destroyed outside the lock
  std::unique_lock lock(t.mu);
  for (auto it = t.waiting.begin(); it != t.waiting.end();) {
    if (it->key == key) {
      dropped.push_back(std::move(*it));
      it = t.waiting.erase(it);
    } else {
      ++it;
    }
  }
  t.done.notify_all();
  // Called from a task of its own key it would wait for itself; a forked child has no thread to wait for.
  if (t.thread.get_id() == std::this_thread::get_id() || t.pid != ::getpid()) return;
  t.done.wait(lock, [&] { return !(t.is_running && t.running == key); });
}

bool pending(const std::string& key) {
  Thread& t = state();
  std::lock_guard lock(t.mu);
  if (t.is_running && t.running == key) return true;
  return std::any_of(t.waiting.begin(), t.waiting.end(), [&](const Task& w) { return w.key == key; });
}

void wait_idle() {
  Thread& t = state();
  std::unique_lock lock(t.mu);
  for (;;) {
    if (t.stopping || t.pid != ::getpid()) return;
    const bool idle = !t.is_running && due(t, Clock::now()) == t.waiting.end();
    if (idle) return;
    t.done.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void on_stop(std::function<void()> stop) {
  Thread& t = state();
  std::lock_guard lock(t.mu);
  t.stops.push_back(std::move(stop));
}

}  // namespace velmora::maintenance
