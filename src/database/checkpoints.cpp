#include "database/checkpoints.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/log.h"
#include "database/database.h"
#include "database/maintenance.h"
#include "database/open_registry.h"

namespace velmora::checkpoints {
namespace {

// The checkpoint in progress on the maintenance thread, for an interrupt. Never destroyed.
struct Running {
  std::mutex mu;
  std::filesystem::path path;
  sqlite3* db = nullptr;
  std::multiset<std::filesystem::path> settling;  // files whose checkpoints must not start
  bool stopping = false;
};

Running& running() {
  static Running* r = [] {
    auto* made = new Running;
    // At exit a checkpoint in progress is interrupted, so that the thread can be joined at once.
    maintenance::on_stop([made] {
      std::lock_guard lock(made->mu);
      made->stopping = true;
      if (made->db != nullptr) sqlite3_interrupt(made->db);
    });
    return made;
  }();
  return *r;
}

std::filesystem::path normal(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

std::string task_key(const std::filesystem::path& normal_path) { return "checkpoint " + normal_path.string(); }

// Busy: another checkpoint of the file is running, or a reader or writer is in the log; interrupted:
// the store is being closed. Neither is a failure.
void log_failure(int rc) {
  const int primary = rc & 0xff;
  if (primary != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_LOCKED && primary != SQLITE_INTERRUPT)
    log::err("[DB] Checkpoint dziennika WAL nie powiódł się: {}", sqlite3_errstr(rc));
}

void run_one(const Origin& origin, const std::filesystem::path& path) {
  Running& r = running();
  std::unique_ptr<OpenFileRegistration> open_here;
  {
    // Looked at and counted as one of the file's connections in one step, under the lock a hold
    // takes: a deletion either finds this connection counted (and its hold waits for it) or keeps it
    // from opening the files. With no connection of this process left on the file, its last close
    // checkpointed it.
    std::lock_guard lock(r.mu);
    if (r.stopping || r.settling.contains(path)) return;
    open_here = OpenFileRegistration::join_open(origin.db_path);
    if (!open_here) return;
  }
  auto db = open_plain_connection(origin.db_path, origin.key_path);
  if (!db) {
    log::err("[DB] Checkpoint dziennika WAL nie powiódł się: {}", db.error());
    return;
  }
  {
    std::lock_guard lock(r.mu);
    if (r.stopping || r.settling.contains(path)) return;
    r.path = path;
    r.db = db->get();
  }
  // Copies what it can without waiting for anyone: readers and writers go on meanwhile.
  int in_log = -1, copied = -1;
  int rc = sqlite3_wal_checkpoint_v2(db->get(), "main", SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
  log_failure(rc);
  // The whole log copied: emptied as well, unless someone is reading or writing it (then it stays, to
  // be written over from its start). Otherwise the file kept the size of the largest commit (a VACUUM,
  // a large mail) until the store closed, and a truncating checkpoint asked for meanwhile met this one
  // (SQLite answers busy at once to a second checkpoint, without waiting).
  if (rc == SQLITE_OK && in_log > 0 && copied == in_log) {
    sqlite3_busy_timeout(db->get(), 0);
    log_failure(sqlite3_wal_checkpoint_v2(db->get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr));
  }
  {
    std::lock_guard lock(r.mu);
    r.db = nullptr;
    r.path.clear();
  }
}

// Called by SQLite after each commit, on the committing thread, with the log's size in pages.
int on_commit(void* arg, sqlite3* db, const char* schema, int pages) {
  if (pages < kLogPages) return SQLITE_OK;
  const auto* origin = static_cast<const Origin*>(arg);
  auto path = normal(origin->db_path);
  const std::string key = task_key(path);
  (void)running();  // set up before the first task, for the stop at exit
  // One checkpoint copies the whole log of the file, whichever connection runs it.
  const bool behind = pages >= kCeilingPages && maintenance::pending(key);
  if (!behind && maintenance::schedule(key, maintenance::Clock::now(),
                                       [o = *origin, path] { run_one(o, path); }))
    return SQLITE_OK;
  // The thread fell behind (or there is none, in a forked child): past the ceiling the log is
  // checkpointed here, between this commit and the caller's next statement.
  if (pages >= kCeilingPages) sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace

void watch(sqlite3* db, const Origin* origin) {
  sqlite3_wal_hook(db, on_commit, const_cast<Origin*>(origin));
}

Hold::Hold(const std::filesystem::path& db_path) : path_(normal(db_path)) {
  Running& r = running();
  {
    std::lock_guard lock(r.mu);
    r.settling.insert(path_);
    if (r.db != nullptr && r.path == path_) sqlite3_interrupt(r.db);
  }
  maintenance::cancel(task_key(path_));
}

Hold::~Hold() {
  Running& r = running();
  std::lock_guard lock(r.mu);
  r.settling.erase(r.settling.find(path_));
}

void settle(const std::filesystem::path& db_path) { const Hold hold(db_path); }

void wait_idle() { maintenance::wait_idle(); }

}  // namespace velmora::checkpoints
