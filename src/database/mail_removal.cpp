/*
 * Deletes in two steps and tags an error with the step it came from; nothing is undone here, so
 * after a kDelete failure the caller must roll back or the mail may stay without its index row.
 */
#include "database/mail_removal.h"

#include "database/sql.h"

namespace velmora::mail_removal {
namespace {

std::unexpected<Failure> failed(Failure::Step step, std::string text) {
  return std::unexpected<Failure>(Failure{step, std::move(text)});
}

}  // namespace

std::expected<bool, Failure> remove(sqlite3* db, mail_index::Form form, std::string_view mail_id) {
  if (auto r = mail_index::remove(db, form, mail_id); !r) return failed(Failure::Step::kUnindex, r.error());
  auto stmt = sql::Stmt::prepare(db, "DELETE FROM mails WHERE id = ?1");
  if (!stmt) return failed(Failure::Step::kDelete, stmt.error());
  if (auto r = stmt->bind(1, mail_id); !r) return failed(Failure::Step::kDelete, r.error());
  if (auto r = stmt->exec(); !r) return failed(Failure::Step::kDelete, r.error());
  // Rows deleted by cascade are not in this count.
  return sqlite3_changes64(db) > 0;
}

}  // namespace velmora::mail_removal
