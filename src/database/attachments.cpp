/*
 * Records which attachments belong to a mail: rows are added one at a time, then listed or deleted
 * by mail id. The statements run under the connection's mutex. Only database rows are handled
 * here; the files that file_path points to are neither written nor removed.
 */
#include <limits>
#include <mutex>

#include "database/database.h"
#include "database/database_texts.h"
#include "database/rows.h"
#include "database/sql.h"

namespace velmora {
namespace {

// The columns are read from the same record description that builds the SELECT in
// get_attachments_for_mail, so the two stay in step. The INSERT in save_attachment lists its
// columns by hand and needs its own change for a new field.
Result<AttachmentRecord> read_attachment(const sql::Stmt& s) { return rows::record<AttachmentRecord>(s); }

}  // namespace

// The size check comes before the lock because it needs no database. 9223372036854775807 is the
// largest size accepted; one more would turn negative in the cast below.
Result<void> DatabaseManager::save_attachment(const AttachmentRecord& attachment) {
  constexpr std::string_view kPhrase = database_texts::kSaveAttachment.phrase();
  // The column holds a signed 64-bit integer; a larger count cannot be stored faithfully.
  if (attachment.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(rows::with(kPhrase, "out of range integral type conversion attempted"));
  std::lock_guard lock(conn_->mutex);
  // A row whose id exists stays as it is; the foreign key to the mail is still checked.
  auto r = rows::run(conn_->db,
                     "INSERT OR IGNORE INTO attachments (id, mail_id, filename, content_type, size, file_path, "
                     "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     attachment.id, attachment.mail_id, attachment.filename, attachment.content_type,
                     static_cast<std::int64_t>(attachment.size), attachment.file_path, attachment.created_at);
  // An ignored duplicate is no error: saving a known id with another filename succeeds and keeps
  // the stored filename.
  if (!r) return fail(rows::with(kPhrase, r.error()));
  return {};
}

Result<std::vector<AttachmentRecord>> DatabaseManager::get_attachments_for_mail(const std::string& mail_id) {
  std::lock_guard lock(conn_->mutex);
  static constexpr rows::ListPhrases kPhrases{database_texts::kPrepareAttachments.phrase(),
                                              database_texts::kRunAttachments.phrase(),
                                              database_texts::kParseAttachment.phrase()};
  // Built once, on the first call, and reused after that; the mail id is bound as ?1, so the text
  // is the same for every mail.
  static const std::string kSelect =
      "SELECT " + fields::column_list<AttachmentRecord>() + " FROM attachments WHERE mail_id = ?1 ORDER BY created_at ASC";
  return rows::list<AttachmentRecord>(
      conn_->db, kSelect,
      kPhrases, [&](sql::Stmt& s) { return rows::bind_all(s, mail_id); }, read_attachment);
}

Result<void> DatabaseManager::delete_attachments_for_mail(const std::string& mail_id) {
  std::lock_guard lock(conn_->mutex);
  if (auto r = rows::run(conn_->db, "DELETE FROM attachments WHERE mail_id = ?1", mail_id); !r)
    return fail(rows::with(database_texts::kDeleteAttachments.phrase(), r.error()));
  return {};
}

}  // namespace velmora
