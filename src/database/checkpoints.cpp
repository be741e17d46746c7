#include "database/checkpoints.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.h"
#include "database/database.h"
#include "database/open_registry.h"

namespace velmora::checkpoints {
namespace {

struct Job {
  std::filesystem::path path;  // normalised, as settle() compares it
  Origin origin;
};

// Never destroyed, like the pool of kept connections: a commit during static destruction still finds it.
struct Worker {
  std::mutex mu;
  std::condition_variable wake;  // a job came, or the worker should stop
  std::condition_variable done;  // a job ended
  std::deque<Job> queue;
  std::filesystem::path running;  // the file of the job being run; empty when none
  sqlite3* running_db = nullptr;  // set while its checkpoint runs, for an interrupt
  bool cancel = false;            // the running job is to stop
  bool stopping = false;
  std::thread thread;
  pid_t pid = 0;  // a forked child has no worker to join
};

void shut_down();

Worker& worker() {
  static Worker* w = new Worker;
  return *w;
}

// The worker must stop before the cryptography library's own clean-up at exit, or what the library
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

std::filesystem::path normal(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

void run_one(Worker& w, const Job& job) {
  // With no connection of this process left on the file, its last close checkpointed it; an opening
  // now could only make a store that is gone anew.
  if (!is_database_file_open(job.origin.db_path)) return;
  auto db = DatabaseManager::open(job.origin.app, job.origin.user_id);
  if (!db) {
    log::err("[DB] Checkpoint dziennika WAL nie powiódł się: {}", db.error());
    return;
  }
  auto conn = db->get_connection();
  {
    std::lock_guard lock(w.mu);
    if (w.cancel || w.stopping) return;
    w.running_db = conn.get();
  }
  const int rc = sqlite3_wal_checkpoint_v2(conn.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  {
    std::lock_guard lock(w.mu);
    w.running_db = nullptr;
  }
  // Busy: another checkpoint of the file is running; interrupted: the store is being closed.
  const int primary = rc & 0xff;
  if (primary != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_LOCKED && primary != SQLITE_INTERRUPT)
    log::err("[DB] Checkpoint dziennika WAL nie powiódł się: {}", sqlite3_errstr(rc));
}

void run(Worker& w) {
  std::unique_lock lock(w.mu);
  for (;;) {
    w.wake.wait(lock, [&] { return w.stopping || !w.queue.empty(); });
    if (w.stopping) return;
    Job job = std::move(w.queue.front());
    w.queue.pop_front();
    w.running = job.path;
    w.cancel = false;
    lock.unlock();
    run_one(w, job);
    // What the cryptography library keeps for this thread is freed after each job, not only at exit.
    OPENSSL_thread_stop();
    lock.lock();
    w.running.clear();
    w.cancel = false;
    w.done.notify_all();
  }
}

void shut_down() {
  Worker& w = worker();
  {
    std::lock_guard lock(w.mu);
    w.stopping = true;
    w.queue.clear();
    if (w.running_db != nullptr) sqlite3_interrupt(w.running_db);
  }
  w.wake.notify_all();
  if (w.thread.joinable() && w.pid == ::getpid()) w.thread.join();
}

void ask(std::filesystem::path path, const Origin& origin) {
  Worker& w = worker();
  {
    std::lock_guard lock(w.mu);
    if (w.stopping) return;
    // One checkpoint copies the whole log of the file, whichever connection runs it.
    for (const auto& queued : w.queue)
      if (queued.path == path) return;
    // A forked child has no worker (its copy of the parent's is no thread): its log waits for its close.
    if (w.thread.joinable() && w.pid != ::getpid()) return;
    w.queue.push_back(Job{std::move(path), origin});
    if (!w.thread.joinable()) {
      stop_at_exit();
      w.thread = std::thread([&w] { run(w); });
      w.pid = ::getpid();
    }
  }
  w.wake.notify_all();
}

// Called by SQLite after each commit, on the committing thread, with the log's size in pages.
int on_commit(void* arg, sqlite3*, const char*, int pages) {
  if (pages < kLogPages) return SQLITE_OK;
  const auto* origin = static_cast<const Origin*>(arg);
  ask(normal(origin->db_path), *origin);
  return SQLITE_OK;
}

}  // namespace

void watch(sqlite3* db, const Origin* origin) {
  sqlite3_wal_hook(db, on_commit, const_cast<Origin*>(origin));
}

void settle(const std::filesystem::path& db_path) {
  const auto path = normal(db_path);
  Worker& w = worker();
  std::unique_lock lock(w.mu);
  std::erase_if(w.queue, [&](const Job& j) { return j.path == path; });
  w.done.notify_all();
  if (w.running != path) return;
  w.cancel = true;
  if (w.running_db != nullptr) sqlite3_interrupt(w.running_db);
  w.done.wait(lock, [&] { return w.running != path; });
}

void wait_idle() {
  Worker& w = worker();
  std::unique_lock lock(w.mu);
  w.done.wait(lock, [&] { return w.queue.empty() && w.running.empty(); });
}

}  // namespace velmora::checkpoints
