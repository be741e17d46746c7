/*
 * Stores, lists and deletes the address book rows of the `contacts` table. Saving writes absent
 * optional fields as empty text, and the row reader turns an empty default agent back into an
 * absent one. Every operation locks the connection's mutex first, because the connection is opened
 * without the engine's own locking.
 */
#include <mutex>

#include "database/database.h"
#include "database/database_texts.h"
#include "database/rows.h"
#include "database/sql.h"

namespace velmora {
namespace {

// Reads by position, so the indexes 0 to 7 must follow the SELECT in get_contacts; a column added
// there in the middle shifts all later ones. Phone and notes are passed on as read, without the
// empty-text step that default_agent_id gets.
Result<ContactRecord> read_contact(const sql::Stmt& s) {
  ContactRecord c;
  VELMORA_ROW(c.id, s.column_text(0));
  VELMORA_ROW(c.name, s.column_text(1));
  VELMORA_ROW(c.email, s.column_text(2));
  VELMORA_ROW(c.phone, s.column_optional_text(3));
  VELMORA_ROW(c.notes, s.column_optional_text(4));
  VELMORA_ROW(c.default_agent_id, s.column_optional_text(5));
  // The empty text is how "no default agent" is stored.
  if (c.default_agent_id && c.default_agent_id->empty()) c.default_agent_id.reset();
  VELMORA_ROW(c.created_at, s.column_text(6));
  VELMORA_ROW(c.updated_at, s.column_text(7));
  return c;
}

}  // namespace

// A contact with an id already stored replaces that row. The record's own timestamps are ignored:
// updated_at is set by the engine.
Result<void> DatabaseManager::save_contact(const ContactRecord& contact) {
  std::lock_guard lock(conn_->mutex);
  // Absent optional texts are kept as empty texts.
  auto r = rows::run(conn_->db,
                     "INSERT OR REPLACE INTO contacts (id, name, email, phone, notes, default_agent_id, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, CURRENT_TIMESTAMP)",
                     contact.id, contact.name, contact.email, contact.phone.value_or(""),
                     contact.notes.value_or(""), contact.default_agent_id.value_or(""));
  if (!r) return fail(rows::with(database_texts::kSaveContact.phrase(), r.error()));
  return {};
}

Result<std::vector<ContactRecord>> DatabaseManager::get_contacts() {
  std::lock_guard lock(conn_->mutex);
  static constexpr rows::ListPhrases kPhrases{database_texts::kPrepareContacts.phrase(),
                                              database_texts::kRunContacts.phrase(),
                                              database_texts::kParseContact.phrase()};
  // Contacts with equal names come in no fixed order, since name is the only sort key.
  return rows::list<ContactRecord>(
      conn_->db,
      "SELECT id, name, email, phone, notes, default_agent_id, created_at, updated_at FROM contacts "
      "ORDER BY name ASC",
      kPhrases, rows::no_params, read_contact);
}

// Matches on id alone, so at most the contact saved under that id is meant, whatever its name or
// email.
Result<void> DatabaseManager::delete_contact(const std::string& id) {
  std::lock_guard lock(conn_->mutex);
  if (auto r = rows::run(conn_->db, "DELETE FROM contacts WHERE id = ?1", id); !r)
    return fail(rows::with(database_texts::kDeleteContact.phrase(), r.error()));
  return {};
}

}  // namespace velmora
