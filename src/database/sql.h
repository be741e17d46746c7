#pragma once
// Thin RAII helpers over prepared statements, shared by the store's operations.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "common/result.h"

namespace velmora::sql {

// The connection's current error message.
inline std::string errmsg(sqlite3* db) { return sqlite3_errmsg(db); }

class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) { finalize(); db_ = o.db_; stmt_ = o.stmt_; o.stmt_ = nullptr; }
    return *this;
  }
  ~Stmt() { finalize(); }

  // Prepares `sql`; the error is the engine's message.
  static Result<Stmt> prepare(sqlite3* db, std::string_view text) {
    Stmt s;
    s.db_ = db;
    if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &s.stmt_, nullptr) != SQLITE_OK)
      return fail(errmsg(db));
    return s;
  }

  Result<void> bind(int index, std::string_view text) {
    return check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  // Text that the caller keeps alive and unchanged until the statement is reset or finalized: not copied.
  Result<void> bind_unowned(int index, std::string_view text) {
    return check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
  }
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }
  Result<void> bind(int index, int value) { return check(sqlite3_bind_int64(stmt_, index, value)); }
  Result<void> bind(int index, std::uint32_t value) {
    return check(sqlite3_bind_int64(stmt_, index, static_cast<std::int64_t>(value)));
  }
  Result<void> bind(int index, bool value) { return check(sqlite3_bind_int64(stmt_, index, value ? 1 : 0)); }
  // An empty blob stays a blob: SQLite would bind NULL for a null data pointer.
  Result<void> bind_blob(int index, std::span<const std::uint8_t> bytes) {
    static const std::uint8_t kEmpty = 0;
    const void* data = bytes.empty() ? &kEmpty : bytes.data();
    return check(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
  }
  Result<void> bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }
  Result<void> bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, *text) : bind_null(index);
  }

  // One step: true when a row is ready, false when done; the error is the engine's message.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(errmsg(db_));
  }
  // Runs to completion (for statements without rows).
  Result<void> exec() {
    for (;;) {
      auto r = step();
      if (!r) return fail(r.error());
      if (!*r) return {};
    }
  }

  sqlite3_stmt* get() const { return stmt_; }
  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
  std::int64_t column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  // The column as text when it holds text; the error names the column.
  Result<std::string> column_text(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT)
      return fail(std::string("Invalid column type at index ") + std::to_string(col) + ", name: " +
                  sqlite3_column_name(stmt_, col));
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  // The same text in place, valid until the statement steps again or goes.
  Result<std::string_view> column_text_view(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT)
      return fail(std::string("Invalid column type at index ") + std::to_string(col) + ", name: " +
                  sqlite3_column_name(stmt_, col));
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  // NULL gives nullopt; text gives the text; anything else is an error naming the column.
  Result<std::optional<std::string>> column_optional_text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
    auto t = column_text(col);
    if (!t) return fail(t.error());
    return std::optional<std::string>(std::move(*t));
  }

 private:
  Result<void> check(int rc) {
    if (rc != SQLITE_OK) return fail(errmsg(db_));
    return {};
  }
  void finalize() {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs one statement without parameters.
inline Result<void> exec(sqlite3* db, std::string_view text) {
  auto s = Stmt::prepare(db, text);
  if (!s) return fail(s.error());
  return s->exec();
}

// Statements prepared once for a run of many writes on one connection (a batch of mails), found again by
// their text: preparing is a good part of a small statement's cost. Each one comes reset, without
// bindings, and is reset again when its Use ends, so that none is left part-way through its rows; a
// statement is not asked for again while a Use of it lives.
class StatementCache {
 public:
  class Use {
   public:
    explicit Use(Stmt* stmt) : stmt_(stmt) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { sqlite3_reset(stmt_->get()); }
    Stmt* operator->() const { return stmt_; }
    Stmt& operator*() const { return *stmt_; }

   private:
    Stmt* stmt_;
  };

  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  Result<Use> get(std::string_view text) {
    for (auto& [key, stmt] : stmts_)
      if (key == text) {
        sqlite3_reset(stmt.get());
        sqlite3_clear_bindings(stmt.get());
        return Result<Use>(std::in_place, &stmt);
      }
    auto stmt = Stmt::prepare(db_, text);
    if (!stmt) return fail(stmt.error());
    stmts_.emplace_back(std::string(text), std::move(*stmt));
    return Result<Use>(std::in_place, &stmts_.back().second);
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
  std::deque<std::pair<std::string, Stmt>> stmts_;  // a deque: handed-out statements never move
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when not committed.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db) {
    if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return fail(r.error());
    return Transaction(db);
  }
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction(const Transaction&) = delete;
  ~Transaction() {
    if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Result<void> commit() {
    auto r = exec(db_, "COMMIT");
    if (r) db_ = nullptr;
    return r;
  }

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// A read transaction around several statements: they see one state of the store and take its locks
// once. Inside a transaction already open on the connection it does nothing.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(sqlite3_get_autocommit(db) ? db : nullptr) {
    if (db_ && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) db_ = nullptr;
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction() {
    if (db_ && !sqlite3_get_autocommit(db_) && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_;
};

}  // namespace velmora::sql
