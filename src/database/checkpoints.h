#pragma once
// Background checkpoints of a store's log. SQLite's own automatic checkpoint runs inside the commit that
// grew the log past its limit, so the caller that stored a large mail also waited for those pages to be
// copied into the database file. Store connections report the log's size after each commit instead, and
// the store's maintenance thread (maintenance.h) copies it on a plain connection of its own, so that
// the connection that committed is not held up either; a log it copies whole, it also empties, when
// nobody is reading or writing it. Should the thread fall behind (the checkpoint asked for is still
// waiting or running when the log has grown past kCeilingPages), the committing connection checkpoints
// itself, so that the log stays bounded.
//
// A checkpoint that is late, interrupted or never run leaves only a longer log: every commit is in the
// log, synced, before it returns, and the log is read and replayed as before. The last connection to a
// file still checkpoints and removes the log as it closes.
#include <filesystem>

#include <sqlite3.h>

namespace velmora::checkpoints {

// The log's size in pages from which a checkpoint is due: SQLite's own default.
inline constexpr int kLogPages = 1000;
// The size past which the committing connection no longer waits for the maintenance thread.
inline constexpr int kCeilingPages = 4 * kLogPages;

// The files of a store a connection is open on.
struct Origin {
  std::filesystem::path db_path;
  std::filesystem::path key_path;
};

// Makes `db`, a connection to the store of `origin`, report its log's size to the maintenance thread in
// place of checkpointing inside its commits. `origin` must outlive `db`.
void watch(sqlite3* db, const Origin* origin);

// While it lives, no checkpoint of `db_path` opens the file: making it drops the checkpoints asked for
// and waits for one that is running to stop (it is interrupted); one asked for meanwhile does nothing.
// Held while a store's files are deleted: a checkpoint that opened them half-deleted would fail on
// what is gone, and would make the log file again.
class Hold {
 public:
  explicit Hold(const std::filesystem::path& db_path);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  std::filesystem::path path_;  // normalised
};

// A hold made and let go at once: the caller can then close the file's connections.
void settle(const std::filesystem::path& db_path);

// Waits until no checkpoint is asked for or running (tests).
void wait_idle();

}  // namespace velmora::checkpoints
