/*
 * Saves, lists and deletes the account rows of one database. The public methods take the
 * connection's mutex for the whole operation, while the helpers above them take no lock and rely
 * on the caller holding it. Saving goes through save_account_tx, which wraps its two statements in
 * a transaction; listing hands read_account to rows::list to turn rows into records. Errors from
 * the statements run here are returned with a phrase saying which operation failed.
 */
#include <mutex>

#include "database/database.h"
#include "database/database_texts.h"
#include "database/rows.h"
#include "database/sql.h"

namespace velmora {
namespace {

// Columns are read by position, 0 to 12, in the order of the SELECT in get_accounts; adding or
// moving a column there means renumbering here.
Result<AccountRecord> read_account(const sql::Stmt& s) {
  AccountRecord a;
  VELMORA_ROW(a.id, s.column_text(0));
  VELMORA_ROW(a.email, s.column_text(1));
  VELMORA_ROW(a.password, s.column_text(2));
  // Only a text is a method; anything else an older version left there reads as none.
  if (s.column_type(3) == SQLITE_TEXT) VELMORA_ROW(a.auth_method, s.column_optional_text(3));
  VELMORA_ROW(a.server, s.column_text(4));
  VELMORA_ROW(a.port, rows::i32(s, 5));
  a.ssl = DatabaseManager::parse_unread_from_row(s.get(), 6);
  VELMORA_ROW(a.smtp_server, s.column_optional_text(7));
  VELMORA_ROW(a.smtp_port, rows::optional_i32(s, 8));
  a.smtp_ssl = DatabaseManager::parse_unread_from_row(s.get(), 9);
  a.enabled = DatabaseManager::parse_unread_from_row(s.get(), 10);
  VELMORA_ROW(a.created_at, s.column_text(11));
  VELMORA_ROW(a.updated_at, s.column_text(12));
  return a;
}

// Both steps in one transaction, so a failure leaves the other account (and its mailboxes) in place.
Result<void> save_account_tx(sqlite3* db, const AccountRecord& a) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  // An account of another id with this e-mail address is replaced; its mailboxes go by cascade.
  if (auto r = rows::run(db, "DELETE FROM accounts WHERE email = ?1 AND id <> ?2", a.email, a.id); !r) return r;
  // Updating in place keeps created_at and the mailboxes that depend on the row.
  auto r = rows::run(db,
                     "INSERT INTO accounts (id, email, password, auth_method, server, port, ssl, smtp_server, "
                     "smtp_port, smtp_ssl, enabled, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, CURRENT_TIMESTAMP) "
                     "ON CONFLICT(id) DO UPDATE SET email = excluded.email, password = excluded.password, "
                     "auth_method = excluded.auth_method, server = excluded.server, port = excluded.port, "
                     "ssl = excluded.ssl, smtp_server = excluded.smtp_server, smtp_port = excluded.smtp_port, "
                     "smtp_ssl = excluded.smtp_ssl, enabled = excluded.enabled, updated_at = CURRENT_TIMESTAMP",
                     a.id, a.email, a.password, a.auth_method.value_or("password"), a.server, a.port, a.ssl,
                     a.smtp_server.value_or(""), a.smtp_port.value_or(465), a.smtp_ssl, a.enabled);
  // Returning before commit is what keeps the DELETE above from taking effect when the insert
  // fails.
  if (!r) return r;
  return tx->commit();
}

}  // namespace

// Saving id B with the address of account A removes A first, then inserts or updates B. Absent
// optional values are stored as defaults: no method becomes "password", no SMTP server becomes an
// empty text and no SMTP port becomes 465. account_from_record reads that empty text as an account
// without SMTP.
Result<void> DatabaseManager::save_account(const AccountRecord& account) {
  // A SQLite transaction belongs to the connection, so the lock must last until the commit;
  // otherwise another thread's statements on this connection could land inside it.
  std::lock_guard lock(conn_->mutex);
  if (auto r = save_account_tx(conn_->db, account); !r)
    return fail(rows::with(database_texts::kSaveAccount.phrase(), r.error()));
  return {};
}

Result<std::vector<AccountRecord>> DatabaseManager::get_accounts() {
  std::lock_guard lock(conn_->mutex);
  static constexpr rows::ListPhrases kPhrases{database_texts::kPrepareAccounts.phrase(),
                                              database_texts::kRunAccounts.phrase(),
                                              database_texts::kParseAccount.phrase()};
  // The order by address matters to callers: get_account_email_for_user takes the first row as the
  // user's address, so another order could change which one it gives.
  return rows::list<AccountRecord>(
      conn_->db,
      "SELECT id, email, password, auth_method, server, port, ssl, smtp_server, smtp_port, smtp_ssl, enabled, "
      "created_at, updated_at FROM accounts ORDER BY email ASC",
      kPhrases, rows::no_params, read_account);
}

// An unknown id is no error: the DELETE matches no row and the call succeeds.
Result<void> DatabaseManager::delete_account(const std::string& id) {
  std::lock_guard lock(conn_->mutex);
  if (auto r = rows::run(conn_->db, "DELETE FROM accounts WHERE id = ?1", id); !r)
    return fail(rows::with(database_texts::kDeleteAccount.phrase(), r.error()));
  return {};
}

}  // namespace velmora
