/*
 * Keeps key/value settings as rows of the `config` table. Reads share one column list and one row
 * reader, so a single lookup and the full listing build records the same way. Each operation holds
 * the connection's mutex from start to end, and a failure returns the engine's error joined to a
 * phrase for the step that failed.
 */
#include <mutex>

#include "database/database.h"
#include "database/database_texts.h"
#include "database/rows.h"
#include "database/sql.h"

namespace velmora {
namespace {

// The order must match the indexes 0 to 4 in read_config. The trailing space lets a WHERE or ORDER
// BY clause be appended directly.
constexpr std::string_view kColumns = "SELECT id, key, value, created_at, updated_at FROM config ";

Result<ConfigRecord> read_config(const sql::Stmt& s) {
  ConfigRecord c;
  VELMORA_ROW(c.id, s.column_text(0));
  VELMORA_ROW(c.key, s.column_text(1));
  VELMORA_ROW(c.value, s.column_text(2));
  VELMORA_ROW(c.created_at, s.column_text(3));
  VELMORA_ROW(c.updated_at, s.column_text(4));
  return c;
}

}  // namespace

// The record's created_at and updated_at are not written; updated_at comes from the engine's
// clock, in UTC.
Result<void> DatabaseManager::save_config(const ConfigRecord& config) {
  std::lock_guard lock(conn_->mutex);
  // REPLACE also removes a row of another id holding the same key: one row per key.
  auto r = rows::run(conn_->db,
                     "INSERT OR REPLACE INTO config (id, key, value, updated_at) "
                     "VALUES (?1, ?2, ?3, CURRENT_TIMESTAMP)",
                     config.id, config.key, config.value);
  if (!r) return fail(rows::with(database_texts::kSaveConfig.phrase(), r.error()));
  return {};
}

Result<std::optional<ConfigRecord>> DatabaseManager::get_config(const std::string& key) {
  // Declared before the statement, so the statement is destroyed while the lock is still held. The
  // connection is opened with SQLITE_OPEN_NOMUTEX, so the engine does not serialise its use
  // itself.
  std::lock_guard lock(conn_->mutex);
  auto s = sql::Stmt::prepare(conn_->db, std::string(kColumns) + "WHERE key = ?1");
  if (!s) return fail(rows::with(database_texts::kPrepareConfig.phrase(), s.error()));
  constexpr std::string_view kExec = database_texts::kRunConfig.phrase();
  if (auto b = s->bind(1, key); !b) return fail(rows::with(kExec, b.error()));
  auto step = s->step();
  if (!step) return fail(rows::with(kExec, step.error()));
  // No row means the key is not stored: a success holding an empty optional, which callers can
  // tell from a failure.
  if (!*step) return std::optional<ConfigRecord>();
  auto c = read_config(*s);
  if (!c) return fail(rows::with(kExec, c.error()));
  return std::optional<ConfigRecord>(std::move(*c));
}

Result<std::vector<ConfigRecord>> DatabaseManager::get_all_configs() {
  std::lock_guard lock(conn_->mutex);
  static constexpr rows::ListPhrases kPhrases{database_texts::kPrepareConfig.phrase(),
                                              database_texts::kRunConfig.phrase(),
                                              database_texts::kParseConfig.phrase()};
  return rows::list<ConfigRecord>(conn_->db, std::string(kColumns) + "ORDER BY key ASC", kPhrases, rows::no_params,
                                  read_config);
}

Result<void> DatabaseManager::delete_config(const std::string& key) {
  std::lock_guard lock(conn_->mutex);
  // In SQL, deleting a key that has no row is not an error.
  if (auto r = rows::run(conn_->db, "DELETE FROM config WHERE key = ?1", key); !r)
    return fail(rows::with(database_texts::kDeleteConfig.phrase(), r.error()));
  return {};
}

}  // namespace velmora
