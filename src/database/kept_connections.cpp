#include "database/kept_connections.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "database/checkpoints.h"
#include "database/connection_settings.h"
#include "database/database.h"
#include "database/maintenance.h"
#include "database/search/fts_postings.h"

namespace velmora::kept_connections {
namespace {

using Clock = std::chrono::steady_clock;

struct Idle {
  std::unique_ptr<SharedConnection> conn;
  KeyFileStamp key;
  Clock::time_point since;
};

// Never destroyed, so that a manager dropped during static destruction still finds it; the idle
// connections are closed at exit. Those idle past the limit are closed by the store's maintenance
// thread (maintenance.h).
struct Pool {
  std::mutex mu;
  // Held while the connections idle past the limit are taken out and closed, so that a count of the
  // idle ones never misses one that is being closed (what it leaves for the next one not left yet).
  std::mutex expiring;
  std::map<std::filesystem::path, std::vector<Idle>> idle;  // oldest first
  std::chrono::milliseconds limit = kIdleLimit;
  bool stopping = false;
};

// The maintenance thread's task that closes idle connections, by its key.
constexpr const char* kCloseTask = "kept connections: close the idle ones";

void shut_down();

Pool& pool() {
  static Pool* p = [] {
    auto* made = new Pool;
    std::atexit(shut_down);
    return made;
  }();
  return *p;
}

std::filesystem::path key_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

// Connections are closed outside the pool's lock: the last one to a file checkpoints its log.
void close_all(std::vector<Idle>& gone) { gone.clear(); }

void close_expired();

// Asks the maintenance thread to close idle connections at `when`.
void close_expired_at(Clock::time_point when) { maintenance::schedule(kCloseTask, when, close_expired); }

// Closes the connections idle past the limit, and asks to be run again when the next one will be.
void close_expired() {
  Pool& p = pool();
  std::lock_guard expiring(p.expiring);
  std::vector<Idle> gone;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(p.mu);
    if (p.stopping) return;
    const auto now = Clock::now();
    for (auto it = p.idle.begin(); it != p.idle.end();) {
      auto& list = it->second;
      std::size_t expired = 0;
      while (expired < list.size() && now - list[expired].since >= p.limit) ++expired;
      for (std::size_t i = 0; i < expired; ++i) gone.push_back(std::move(list[i]));
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(expired));
      if (!list.empty() && (!next || list.front().since + p.limit < *next)) next = list.front().since + p.limit;
      it = list.empty() ? p.idle.erase(it) : std::next(it);
    }
  }
  close_all(gone);
  if (next) close_expired_at(*next);
}

void shut_down() {
  Pool& p = pool();
  std::vector<Idle> gone;
  {
    std::lock_guard lock(p.mu);
    p.stopping = true;
    for (auto& [path, list] : p.idle)
      for (auto& e : list) gone.push_back(std::move(e));
    p.idle.clear();
  }
  close_all(gone);
}

// Whether `read` (a statement of one row and one column) reads as `value`.
bool reads_as(sqlite3* db, const char* read, const char* value) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, read, -1, &stmt, nullptr) != SQLITE_OK) return false;
  bool same = false;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    same = text != nullptr && std::strcmp(text, value) == 0;
  }
  sqlite3_finalize(stmt);
  return same;
}

// A connection fit to be handed to the next manager: no transaction and no statement left open (a
// statement stepped and never reset keeps its read transaction: the next holder would see the store as
// it was then, and no checkpoint could pass it), nothing attached, and every setting of its opening as
// the opening made it (connection_settings.h).
bool fit_to_keep(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) return false;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s))
    if (sqlite3_stmt_busy(s)) return false;
  if (sqlite3_db_name(db, 2) != nullptr) return false;
  for (const auto& setting : connection_settings::kSettings)
    if (!reads_as(db, setting.read, setting.value)) return false;
  return true;
}

std::size_t idle_total(const Pool& p) {
  std::size_t n = 0;
  for (const auto& [path, list] : p.idle) n += list.size();
  return n;
}

void evict_oldest(Pool& p, std::vector<Idle>& gone) {
  auto oldest = p.idle.end();
  for (auto it = p.idle.begin(); it != p.idle.end(); ++it)
    if (oldest == p.idle.end() || it->second.front().since < oldest->second.front().since) oldest = it;
  if (oldest == p.idle.end()) return;
  gone.push_back(std::move(oldest->second.front()));
  oldest->second.erase(oldest->second.begin());
  if (oldest->second.empty()) p.idle.erase(oldest);
}

void give_back(SharedConnection* raw, const std::filesystem::path& path, const KeyFileStamp& key) {
  std::unique_ptr<SharedConnection> conn(raw);
  if (conn->db == nullptr || !fit_to_keep(conn->db)) return;
  Pool& p = pool();
  std::vector<Idle> gone;
  Clock::time_point due;
  {
    std::lock_guard lock(p.mu);
    if (p.stopping) return;
    auto& list = p.idle[path];
    const auto now = Clock::now();
    list.push_back(Idle{std::move(conn), key, now});
    due = now + p.limit;
    while (list.size() > kIdlePerStore) {
      gone.push_back(std::move(list.front()));
      list.erase(list.begin());
    }
    for (std::size_t total = idle_total(p); total > kIdleTotal; --total) evict_oldest(p, gone);
  }
  close_expired_at(due);
  close_all(gone);
}

bool file_has_moved(sqlite3* db) {
  int moved = 1;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return true;
  return moved != 0;
}

}  // namespace

KeyFileStamp stamp_key_file(const std::filesystem::path& key_path) {
  struct stat st {};
  if (::stat(key_path.c_str(), &st) != 0) return {};
  KeyFileStamp s;
  s.present = true;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mode = static_cast<std::uint64_t>(st.st_mode);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

std::shared_ptr<SharedConnection> take(const std::filesystem::path& db_path, const KeyFileStamp& key_now) {
  const auto path = key_of(db_path);
  Pool& p = pool();
  std::vector<Idle> gone;
  std::shared_ptr<SharedConnection> found;
  for (;;) {
    Idle candidate;
    {
      std::lock_guard lock(p.mu);
      auto it = p.idle.find(path);
      if (it == p.idle.end()) break;
      auto& list = it->second;
      // A key file that changed makes every idle connection of the file stale at once.
      if (!key_now.present || list.back().key != key_now) {
        for (auto& e : list) gone.push_back(std::move(e));
        p.idle.erase(it);
        break;
      }
      // The most recently used one: its page cache is the warmest.
      candidate = std::move(list.back());
      list.pop_back();
      if (list.empty()) p.idle.erase(it);
    }
    if (file_has_moved(candidate.conn->db)) {
      gone.push_back(std::move(candidate));
      continue;
    }
    KeyFileStamp key = candidate.key;
    found = std::shared_ptr<SharedConnection>(
        candidate.conn.release(), [path, key](SharedConnection* c) { give_back(c, path, key); });
    break;
  }
  close_all(gone);
  return found;
}

std::shared_ptr<SharedConnection> keep(std::unique_ptr<SharedConnection> conn, std::filesystem::path db_path,
                                       KeyFileStamp key_then) {
  return std::shared_ptr<SharedConnection>(
      conn.release(), [path = key_of(db_path), key_then](SharedConnection* c) { give_back(c, path, key_then); });
}

void close_idle(const std::filesystem::path& db_path) {
  // A connection the log's checkpoint uses comes back idle once it is done.
  checkpoints::settle(db_path);
  Pool& p = pool();
  std::vector<Idle> gone;
  {
    std::lock_guard lock(p.mu);
    if (auto it = p.idle.find(key_of(db_path)); it != p.idle.end()) {
      gone = std::move(it->second);
      p.idle.erase(it);
    }
  }
  close_all(gone);
  // What the closed connections left for the next one goes too: its file is about to be deleted or
  // its user is no longer the one using it.
  fts_postings::forget_kept(db_path);
}

std::size_t idle_count(const std::filesystem::path& db_path) {
  Pool& p = pool();
  std::lock_guard expiring(p.expiring);
  std::lock_guard lock(p.mu);
  auto it = p.idle.find(key_of(db_path));
  return it == p.idle.end() ? 0 : it->second.size();
}

void set_idle_limit(std::chrono::milliseconds limit) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mu);
    p.limit = limit;
  }
  close_expired_at(Clock::now());
}

}  // namespace kept_connections
