#pragma once
// Shared fixture code for the store's tests: a private configuration directory, an AppHandle pointing
// at it, and a database opened there.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "database/database.h"
#include "platform/app_handle.h"

namespace velmora::testing {

// A fresh directory under the system's temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary configuration directory with the database of one user id opened in it.
//   TempStore store;                  // opens "jan.kowalski@example.com"
//   ASSERT_TRUE(store.ok()) << store.open_error();
//   store.db().save_mail(...);
class TempStore {
 public:
  explicit TempStore(std::string user_id = "jan.kowalski@example.com");
  // Only the directories; open with reopen() (e.g. after placing files of an earlier version there).
  struct Deferred {};
  TempStore(std::string user_id, Deferred);
  // Closes the store's connections (and waits for a checkpoint of it) before its directory goes.
  ~TempStore();
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  bool ok() const { return db_.has_value(); }
  const std::string& open_error() const { return error_; }
  DatabaseManager& db() { return *db_; }

  const std::string& user_id() const { return user_id_; }
  const AppHandle& app() const { return app_; }
  // The configuration directory (created by the opening).
  const std::filesystem::path& dir() const { return *app_.config_dir_override; }
  std::filesystem::path db_path() const;
  std::filesystem::path key_path() const;

  // A second, independent manager on the same database (another connection).
  Result<DatabaseManager> open_again() const { return DatabaseManager::open(app_, user_id_); }
  // Drops the manager and closes its connection (not kept for reuse), e.g. before touching the files.
  void close();
  // Drops the manager only: its connection stays open, kept for the next opening.
  void close_manager_only() { db_.reset(); }
  // Closes the manager's connection and opens the store again, as a first opening does.
  bool reopen();

 private:
  TempDir tmp_;
  AppHandle app_;
  std::string user_id_;
  std::optional<DatabaseManager> db_;
  std::string error_;
};

// Writes a database for `user_id` into `dir` the way an earlier version would have: a plain key file
// holding `key`, the engine with that key, WAL, then `sql`. The engine's message on failure.
Result<void> create_database_from_sql(const std::filesystem::path& dir, const std::string& user_id,
                                      const std::string& sql,
                                      const std::string& key = std::string(64, 'K'));
// The text of a file under tests/fixtures.
std::string read_fixture(const std::string& relative_path);

// Runs SQL on the manager's connection; the engine's message on failure.
Result<void> exec_sql(DatabaseManager& db, const std::string& sql);
// The first column of every row, as text ("NULL" for NULL).
Result<std::vector<std::string>> query_column(DatabaseManager& db, const std::string& sql);

// PRAGMA integrity_check and the full-text index's own 'integrity-check'; empty when both pass, else
// what failed.
std::string store_consistency_problems(DatabaseManager& db);

// A mail with every text field filled from `id`, unread, in "inbox" of "jan.kowalski@example.com".
MailRecord sample_mail(const std::string& id);

// True when databases are really encrypted (the page codec is in the build, not the plain stand-in).
bool encryption_active();

// The whole file as bytes (empty when it cannot be read).
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

}  // namespace velmora::testing
