/*
 * Gives the store's tests a throwaway directory, a manager opened on a database inside it, and
 * helpers that seed, query and check that database. Both the opening path and the seeding path
 * build file names from the sanitized user id, so a database seeded into a deferred store's
 * directory is the one that reopen() then finds. Opening failures are kept as text for the test to
 * assert on, while a missing fixture or temporary directory is reported straight to GoogleTest.
 */
#include "database/support/temp_store.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "database/cipher_vfs.h"
#include "database/kept_connections.h"
#include "database/sql.h"

namespace velmora::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-store-XXXXXX").string();
  // mkdtemp overwrites the six X's in the string's own buffer, so path_ can be taken from tmpl
  // only after this call.
  if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

TempStore::TempStore(std::string user_id) : user_id_(std::move(user_id)) {
  // Must be set before reopen(), whose close() already dereferences it through db_path().
  app_.config_dir_override = tmp_.path() / "config";
  app_.download_dir_override = tmp_.path() / "downloads";
  reopen();
}

TempStore::TempStore(std::string user_id, Deferred) : user_id_(std::move(user_id)) {
  app_.config_dir_override = tmp_.path() / "config";
  app_.download_dir_override = tmp_.path() / "downloads";
  std::filesystem::create_directories(*app_.config_dir_override);
}

// The manager's connection stays open, kept, after it is dropped, and a checkpoint of the store may be
// waiting: removed under them, the checkpoint would open the files half-removed.
TempStore::~TempStore() { close(); }

void TempStore::close() {
  // The manager goes first: its connection has to be idle before close_idle can close it.
  db_.reset();
  kept_connections::close_idle(db_path());
}

bool TempStore::reopen() {
  close();
  auto db = DatabaseManager::open(app_, user_id_);
  if (db) {
    db_.emplace(std::move(*db));
    error_.clear();
  } else {
    // close() has already emptied db_, so after a failure ok() is false and no earlier manager
    // lingers.
    error_ = db.error();
  }
  return db_.has_value();
}

std::filesystem::path TempStore::db_path() const { return dir() / ("velmora_" + sanitize_user_id(user_id_) + ".db"); }
std::filesystem::path TempStore::key_path() const {
  return dir() / ("encryption_" + sanitize_user_id(user_id_) + ".key");
}

Result<void> create_database_from_sql(const std::filesystem::path& dir, const std::string& user_id,
                                      const std::string& sql, const std::string& key) {
  std::filesystem::create_directories(dir);
  const std::string stem = sanitize_user_id(user_id);
  {
    // The inner scope closes the stream, so the key is flushed to disk before the engine opens the
    // database.
    std::ofstream out(dir / ("encryption_" + stem + ".key"), std::ios::binary | std::ios::trunc);
    out << key;
  }
  sqlite3* raw = nullptr;
  const auto path = (dir / ("velmora_" + stem + ".db")).string();
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, cipher::vfs_name());
  // SQLite can hand back a handle even when opening fails, so it gets its owner before rc is
  // checked; raw is null only if none could be allocated.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  std::string pragma = "PRAGMA key = '" + key + "'";
  for (const std::string& text : {pragma, std::string("PRAGMA journal_mode = WAL"), sql}) {
    char* err = nullptr;
    if (sqlite3_exec(db.get(), text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db.get());
      sqlite3_free(err);
      return fail(msg);
    }
  }
  return {};
}

std::string read_fixture(const std::string& relative_path) {
  std::ifstream in(std::filesystem::path(VELMORA_FIXTURES) / relative_path, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing fixture " << relative_path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Result<void> exec_sql(DatabaseManager& db, const std::string& text) {
  auto conn = db.get_connection();
  char* err = nullptr;
  // Stops at the first failing statement; earlier ones in the text stay applied unless the text
  // opened a transaction.
  if (sqlite3_exec(conn.get(), text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    return fail(msg);
  }
  return {};
}

Result<std::vector<std::string>> query_column(DatabaseManager& db, const std::string& text) {
  auto conn = db.get_connection();
  auto stmt = sql::Stmt::prepare(conn.get(), text);
  if (!stmt) return fail(stmt.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const auto* t = sqlite3_column_text(stmt->get(), 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
  }
  return out;
}

std::string store_consistency_problems(DatabaseManager& db) {
  std::string problems;
  auto rows = query_column(db, "PRAGMA integrity_check");
  if (!rows) problems += "integrity_check failed to run: " + rows.error() + "\n";
  else if (rows->size() != 1 || rows->front() != "ok")
    for (const auto& r : *rows) problems += "integrity_check: " + r + "\n";
  // This insert is an FTS5 command and adds no row; the non-zero rank also compares an
  // external-content index with its content table.
  if (auto r = exec_sql(db, "INSERT INTO mails_fts(mails_fts, rank) VALUES('integrity-check', 1)"); !r)
    problems += "fts integrity-check: " + r.error() + "\n";
  return problems;
}

MailRecord sample_mail(const std::string& id) {
  MailRecord m;
  m.id = id;
  m.subject = "Subject of " + id;
  m.from_email = "sender@example.com";
  m.to_email = "jan.kowalski@example.com";
  // The same for every id, so mails made here tie when sorted by date.
  m.date = "2024-03-01T10:00:00Z";
  m.content = "Content of " + id;
  m.preview = "Preview of " + id;
  m.unread = true;
  m.mailbox_type = "inbox";
  m.account_email = "jan.kowalski@example.com";
  return m;
}

bool encryption_active() { return std::strcmp(cipher::vfs_name(), "unix") != 0; }

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An unopened stream yields nothing, so a missing file looks like an empty one and, unlike in
  // read_fixture, fails no test.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velmora::testing
