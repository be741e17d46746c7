/*
 * Both functions go through one helper that prepares the given UPDATE, binds the verdict as ?1 and
 * the mail id as ?2 and runs it; they differ only in the WHERE clause.
 */
#include "database/sender_type.h"

#include <sqlite3.h>

#include "database/database_texts.h"
#include "database/sql.h"

namespace velmora {
namespace {

Result<bool> update_sender_type(DatabaseManager& manager, const char* text, const std::string& mail_id,
                                const std::string& sender_type) {
  constexpr std::string_view kPhrase = database_texts::kUpdateSenderType.lead();
  auto conn = manager.get_connection();
  auto stmt = sql::Stmt::prepare(conn.get(), text);
  if (!stmt) return fail(std::string(kPhrase) + stmt.error());
  if (auto r = stmt->bind(1, sender_type); !r) return fail(std::string(kPhrase) + r.error());
  if (auto r = stmt->bind(2, mail_id); !r) return fail(std::string(kPhrase) + r.error());
  if (auto r = stmt->exec(); !r) return fail(std::string(kPhrase) + r.error());
  // An UPDATE that matches no row still succeeds, so the change count tells a hit from a miss. It
  // belongs to the connection's latest write, so read it before anything else is written there.
  return sqlite3_changes(conn.get()) > 0;
}

}  // namespace

Result<bool> update_mail_sender_type(DatabaseManager& db, const std::string& mail_id, const std::string& sender_type) {
  return update_sender_type(db, "UPDATE mails SET sender_type = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                            mail_id, sender_type);
}

Result<bool> set_mail_sender_type_if_unset(DatabaseManager& db, const std::string& mail_id,
                                           const std::string& sender_type) {
  // The test for an absent verdict is part of the UPDATE, so no other writer can get in between
  // test and write.
  return update_sender_type(
      db, "UPDATE mails SET sender_type = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND (sender_type IS NULL OR sender_type = '')",
      mail_id, sender_type);
}

}  // namespace velmora
