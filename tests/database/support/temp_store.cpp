#include "database/support/temp_store.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "database/cipher_vfs.h"
#include "database/sql.h"

namespace velmora::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-store-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempStore::TempStore(std::string user_id) : user_id_(std::move(user_id)) {
  app_.config_dir_override = tmp_.path() / "config";
  app_.download_dir_override = tmp_.path() / "downloads";
  reopen();
}

bool TempStore::reopen() {
  db_.reset();
  auto db = DatabaseManager::open(app_, user_id_);
  if (db) {
    db_.emplace(std::move(*db));
    error_.clear();
  } else {
    error_ = db.error();
  }
  return db_.has_value();
}

std::filesystem::path TempStore::db_path() const { return dir() / ("velmora_" + sanitize_user_id(user_id_) + ".db"); }
std::filesystem::path TempStore::key_path() const {
  return dir() / ("encryption_" + sanitize_user_id(user_id_) + ".key");
}

Result<void> exec_sql(DatabaseManager& db, const std::string& text) {
  auto conn = db.get_connection();
  char* err = nullptr;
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
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velmora::testing
