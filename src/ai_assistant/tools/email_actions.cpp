/*
 * Archives, flags and deletes mails by handing a per-id step to one shared loop, which adds up the
 * steps that report a change. Archiving runs its own UPDATE, while the read state and the removal
 * go through the database layer's helpers. Failures from that layer are turned into database
 * errors here, so callers see one error type.
 */
#include "ai_assistant/tools/email_actions.h"

#include "database/indexed_write.h"
#include "database/mail_flags.h"
#include "database/mail_removal.h"
#include "database/search/mail_index.h"
#include "database/sql.h"

namespace velmora::ai_assistant::tools {
namespace {

ToolError engine_error(std::string text) { return ToolError::database_error(std::move(text)); }

// Runs `text` with `bind` applied; gives whether it changed a row.
template <class Bind>
ToolResult<bool> changed_one(sqlite3* db, const char* text, Bind&& bind) {
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return tool_fail(engine_error(stmt.error()));
  if (auto r = bind(*stmt); !r) return tool_fail(engine_error(r.error()));
  if (auto r = stmt->exec(); !r) return tool_fail(engine_error(r.error()));
  // SQLite counts the rows the UPDATE matched, even if their values stay the same; an unknown id
  // gives 0. Read it before any other write on this connection replaces the count.
  return sqlite3_changes64(db) > 0;
}

// An empty list is an error, not a count of 0. On a failure the caller gets only the error,
// without the count so far.
template <class Each>
ToolResult<std::uint32_t> count_changes(std::span<const std::string> ids, Each&& each) {
  if (ids.empty()) return tool_fail(ToolError::validation_error("email_ids cannot be empty"));
  std::uint32_t count = 0;
  for (const std::string& id : ids) {
    auto changed = each(id);
    if (!changed) return tool_fail(changed.error());
    if (*changed) ++count;
  }
  return count;
}

}  // namespace

ToolResult<std::uint32_t> archive_emails(sqlite3* db, std::span<const std::string> ids) {
  return count_changes(ids, [&](const std::string& id) {
    // An id listed twice matches twice, so archiving {a, a} gives 2.
    return changed_one(db,
                       "UPDATE mails SET mailbox_type = 'archive', unread = 0, updated_at = CURRENT_TIMESTAMP "
                       "WHERE id = ?1",
                       [&](sql::Stmt& s) { return s.bind(1, id); });
  });
}

ToolResult<std::uint32_t> mark_emails_as_read(sqlite3* db, std::span<const std::string> ids, bool read) {
  return count_changes(ids, [&](const std::string& id) -> ToolResult<bool> {
    // The column stores unread, hence the negation.
    auto changed = mail_flags::set_unread(db, id, !read);
    if (!changed) return tool_fail(engine_error(changed.error()));
    return *changed;
  });
}

ToolResult<std::uint32_t> delete_emails(sqlite3* db, std::span<const std::string> ids) {
  return count_changes(ids, [&](const std::string& id) -> ToolResult<bool> {
    // The index entry and the row go together or not at all.
    auto write = begin_indexed_write(db, {});
    if (!write) return tool_fail(engine_error(write.error()));
    auto removed = mail_removal::remove(db, write->form, id);
    if (!removed) return tool_fail(engine_error(std::move(removed.error().text)));
    // Each id commits its own write before the next one begins.
    if (auto r = write->tx.commit(); !r) return tool_fail(engine_error(r.error()));
    return *removed;
  });
}

}  // namespace velmora::ai_assistant::tools
