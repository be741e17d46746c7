/*
 * Saves, lists and deletes mailbox rows. Each method holds the connection's mutex while its
 * statement runs, and the saving and deleting methods put their own phrase in front of an error.
 * Both lists share one column list and one row reader, which must agree on the order of the
 * columns.
 */
#include <mutex>

#include "database/database.h"
#include "database/database_texts.h"
#include "database/rows.h"
#include "database/sql.h"

namespace velmora {
namespace {

// The space at the end separates the table name from the clause each list appends.
constexpr std::string_view kColumns =
    "SELECT id, name, mailbox_type, account_id, enabled, created_at, updated_at FROM mailboxes ";

// The numbers are positions in kColumns, so a column added or moved there must be moved here too.
Result<MailboxRecord> read_mailbox(const sql::Stmt& s) {
  MailboxRecord m;
  VELMORA_ROW(m.id, s.column_text(0));
  VELMORA_ROW(m.name, s.column_text(1));
  VELMORA_ROW(m.mailbox_type, s.column_text(2));
  VELMORA_ROW(m.account_id, s.column_text(3));
  m.enabled = DatabaseManager::parse_unread_from_row(s.get(), 4);
  VELMORA_ROW(m.created_at, s.column_text(5));
  VELMORA_ROW(m.updated_at, s.column_text(6));
  return m;
}

}  // namespace

Result<void> DatabaseManager::save_mailbox(const MailboxRecord& mailbox) {
  std::lock_guard lock(conn_->mutex);
  // REPLACE removes a row with the same key and inserts a new one, so a column not named here gets
  // its default, not its former value.
  auto r = rows::run(conn_->db,
                     "INSERT OR REPLACE INTO mailboxes (id, name, mailbox_type, account_id, enabled, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, CURRENT_TIMESTAMP)",
                     mailbox.id, mailbox.name, mailbox.mailbox_type, mailbox.account_id, mailbox.enabled);
  if (!r) return fail(rows::with(database_texts::kSaveMailbox.phrase(), r.error()));
  return {};
}

Result<std::vector<MailboxRecord>> DatabaseManager::get_mailboxes() {
  std::lock_guard lock(conn_->mutex);
  static constexpr rows::ListPhrases kPhrases{database_texts::kPrepareMailboxes.phrase(),
                                              database_texts::kRunMailboxes.phrase(),
                                              database_texts::kParseMailbox.phrase()};
  // Mailboxes of the same type come in no fixed order among themselves.
  return rows::list<MailboxRecord>(conn_->db, std::string(kColumns) + "ORDER BY mailbox_type ASC", kPhrases,
                                   rows::no_params, read_mailbox);
}

Result<std::vector<MailboxRecord>> DatabaseManager::get_mailboxes_for_account(const std::string& account_id) {
  std::lock_guard lock(conn_->mutex);
  static constexpr rows::ListPhrases kPhrases{database_texts::kPrepareAccountMailboxes.phrase(),
                                              database_texts::kRunAccountMailboxes.phrase(),
                                              database_texts::kParseMailbox.phrase()};
  return rows::list<MailboxRecord>(
      conn_->db, std::string(kColumns) + "WHERE account_id = ?1 ORDER BY mailbox_type ASC", kPhrases,
      [&](sql::Stmt& s) { return rows::bind_all(s, account_id); }, read_mailbox);
}

Result<void> DatabaseManager::delete_mailbox(const std::string& id) {
  std::lock_guard lock(conn_->mutex);
  // An id that matches no row is still a success, and the caller is not told the difference.
  if (auto r = rows::run(conn_->db, "DELETE FROM mailboxes WHERE id = ?1", id); !r)
    return fail(rows::with(database_texts::kDeleteMailbox.phrase(), r.error()));
  return {};
}

}  // namespace velmora
