#include "database/checkpoints.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.h"
#include "database/database.h"

namespace velmora::checkpoints {
namespace {

struct Job {
  std::filesystem::path path;
  std::weak_ptr<SharedConnection> conn;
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
  static Worker* w = [] {
    auto* made = new Worker;
    std::atexit(shut_down);
    return made;
  }();
  return *w;
}

std::filesystem::path normal(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

void run_one(Worker& w, Job& job) {
  auto conn = job.conn.lock();
  if (!conn) return;  // closed meanwhile: its close checkpointed if it was the last one
  // Waits for the operation in progress on the connection; the next one waits for the checkpoint.
  std::unique_lock hold(conn->mutex);
  {
    std::lock_guard lock(w.mu);
    if (w.cancel || w.stopping) return;
    w.running_db = conn->db;
  }
  int rc = SQLITE_OK;
  // A transaction left open on the connection pins the log; the next commit asks again.
  if (conn->db != nullptr && sqlite3_get_autocommit(conn->db) != 0)
    rc = sqlite3_wal_checkpoint_v2(conn->db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  {
    std::lock_guard lock(w.mu);
    w.running_db = nullptr;
  }
  const int primary = rc & 0xff;
  if (primary != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_LOCKED && primary != SQLITE_INTERRUPT)
    log::err("[DB] Checkpoint dziennika WAL nie powiódł się: {}", sqlite3_errstr(rc));
  hold.unlock();
  conn.reset();  // the last holder hands the connection back from here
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
    job.conn.reset();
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

void ask(std::filesystem::path path, std::weak_ptr<SharedConnection> conn) {
  Worker& w = worker();
  {
    std::lock_guard lock(w.mu);
    if (w.stopping) return;
    // One checkpoint copies the whole log of the file, whichever connection runs it.
    for (auto& queued : w.queue)
      if (queued.path == path) {
        queued.conn = std::move(conn);
        return;
      }
    // A forked child has no worker (its copy of the parent's is no thread): its log waits for its close.
    if (w.thread.joinable() && w.pid != ::getpid()) return;
    w.queue.push_back(Job{std::move(path), std::move(conn)});
    if (!w.thread.joinable()) {
      w.thread = std::thread([&w] { run(w); });
      w.pid = ::getpid();
    }
  }
  w.wake.notify_all();
}

// Called by SQLite after each commit, on the committing thread, with the log's size in pages.
int on_commit(void* arg, sqlite3* db, const char* schema, int pages) {
  if (pages < kLogPages) return SQLITE_OK;
  auto* conn = static_cast<SharedConnection*>(arg);
  // Only a connection handed out by the pool can be held by the worker; one being set up waits for
  // the next commit.
  if (conn->self.expired()) return SQLITE_OK;
  const char* file = sqlite3_db_filename(db, schema);
  if (file == nullptr || *file == '\0') return SQLITE_OK;
  ask(normal(file), conn->self);
  return SQLITE_OK;
}

}  // namespace

void watch(sqlite3* db, SharedConnection* conn) { sqlite3_wal_hook(db, on_commit, conn); }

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
