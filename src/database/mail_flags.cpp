/*
 * Both setters pass their UPDATE to one helper that binds the flag as ?1 and the id as ?2, so any
 * statement given to it must number them that way.
 */
#include "database/mail_flags.h"

#include "database/sql.h"

namespace velmora::mail_flags {
namespace {

Result<bool> set_flag(sqlite3* db, const char* text, std::string_view mail_id, bool value) {
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, value); !r) return fail(r.error());
  if (auto r = stmt->bind(2, mail_id); !r) return fail(r.error());
  if (auto r = stmt->exec(); !r) return fail(r.error());
  // SQLite counts the rows the UPDATE matched, so writing the value a flag already has still gives
  // true.
  return sqlite3_changes64(db) > 0;
}

}  // namespace

Result<bool> set_unread(sqlite3* db, std::string_view mail_id, bool unread) {
  return set_flag(db, "UPDATE mails SET unread = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", mail_id, unread);
}

Result<bool> set_ai_sensitive(sqlite3* db, std::string_view mail_id, bool sensitive) {
  return set_flag(db, "UPDATE mails SET ai_sensitive = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", mail_id,
                  sensitive);
}

}  // namespace velmora::mail_flags
