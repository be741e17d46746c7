/*
 * Stores, lists, fetches and deletes whole files as rows of the encrypted_files table. The public
 * methods lock the shared connection's mutex, let a helper or a rows function do the SQL, and put
 * the operation's phrase before any error. The helpers take no lock and return bare causes, so
 * they must run under a caller's lock. The mutex is not recursive: a thread holding a
 * ConnectionGuard must not call these methods.
 */
#include <mutex>

#include "database/database.h"
#include "database/database_texts.h"
#include "database/rows.h"
#include "database/sql.h"

namespace velmora {
namespace {

Result<void> insert_file(sqlite3* db, const std::string& id, const std::string& file_name,
                         const std::string& mime_type, std::int64_t size, const std::vector<std::uint8_t>& content) {
  // On an existing id, REPLACE deletes the old row and inserts a new one, so created_at, which is
  // not listed here, is not carried over.
  auto s = sql::Stmt::prepare(db,
                              "INSERT OR REPLACE INTO encrypted_files (id, file_name, mime_type, size, content, "
                              "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, CURRENT_TIMESTAMP)");
  if (!s) return fail(s.error());
  if (auto b = rows::bind_all(*s, id, file_name, mime_type, size); !b) return b;
  // An empty vector may have no data pointer, and a null pointer would bind NULL: an empty file is a
  // zero-length BLOB.
  static const std::uint8_t kNothing = 0;
  const void* bytes = content.empty() ? &kNothing : content.data();
  // bind_all filled parameters 1 to 4, so the bytes are number 5. SQLITE_TRANSIENT makes SQLite
  // take its own copy of them.
  if (sqlite3_bind_blob64(s->get(), 5, bytes, content.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return fail(sql::errmsg(db));
  return s->exec();
}

// Reads columns 0 to 5 by position. Both SELECTs in this file must therefore start with the same
// six columns in this order.
Result<EncryptedFileRecord> read_file(const sql::Stmt& s) {
  EncryptedFileRecord f;
  VELMORA_ROW(f.id, s.column_text(0));
  VELMORA_ROW(f.file_name, s.column_text(1));
  VELMORA_ROW(f.mime_type, s.column_text(2));
  VELMORA_ROW(f.size, rows::size(s, 3));
  VELMORA_ROW(f.created_at, s.column_text(4));
  VELMORA_ROW(f.updated_at, s.column_text(5));
  return f;
}

Result<EncryptedFileContent> read_content(sqlite3* db, const std::string& file_id) {
  auto s = sql::Stmt::prepare(db,
                              "SELECT id, file_name, mime_type, size, created_at, updated_at, content "
                              "FROM encrypted_files WHERE id = ?1");
  if (!s) return fail(s.error());
  if (auto b = rows::bind_all(*s, file_id); !b) return fail(b.error());
  auto step = s->step();
  if (!step) return fail(step.error());
  if (!*step) return fail("Query returned no rows");
  EncryptedFileContent out;
  VELMORA_ROW(out.record, read_file(*s));
  // NULL or text in the content column is an error, not an empty file.
  if (s->column_type(6) != SQLITE_BLOB) return fail(rows::wrong_type(*s, 6));
  auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s->get(), 6));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(s->get(), 6));
  // SQLite gives a null pointer for a zero-length BLOB, so an empty file leaves the vector empty.
  // The copy is needed because the pointer dies with the statement.
  if (p) out.content.assign(p, p + n);
  return out;
}

}  // namespace

Result<void> DatabaseManager::save_encrypted_file(const std::string& id, const std::string& file_name,
                                                  const std::string& mime_type, std::int64_t size,
                                                  const std::vector<std::uint8_t>& content) {
  // A negative size could never be listed again (sizes read back as unsigned).
  if (size < 0) return fail(rows::with(database_texts::kSaveEncryptedFile.phrase(), rows::out_of_range(size, 3)));
  // Taken after the size check, so a size such as -1 is refused without waiting for the
  // connection.
  std::lock_guard lock(conn_->mutex);
  if (auto r = insert_file(conn_->db, id, file_name, mime_type, size, content); !r)
    return fail(rows::with(database_texts::kSaveEncryptedFile.phrase(), r.error()));
  return {};
}

Result<std::vector<EncryptedFileRecord>> DatabaseManager::get_encrypted_files() {
  std::lock_guard lock(conn_->mutex);
  static constexpr rows::ListPhrases kPhrases{database_texts::kPrepareEncryptedFiles.phrase(),
                                              database_texts::kRunEncryptedFiles.phrase(),
                                              database_texts::kParseEncryptedFile.phrase()};
  // The bytes are not selected: a listing costs no file content.
  return rows::list<EncryptedFileRecord>(
      conn_->db,
      "SELECT id, file_name, mime_type, size, created_at, updated_at FROM encrypted_files "
      "ORDER BY datetime(created_at) DESC",
      kPhrases, rows::no_params, read_file);
}

Result<EncryptedFileContent> DatabaseManager::get_encrypted_file_content(const std::string& file_id) {
  std::lock_guard lock(conn_->mutex);
  auto r = read_content(conn_->db, file_id);
  if (!r) return fail(rows::with(database_texts::kReadEncryptedFile.phrase(), r.error()));
  return r;
}

Result<void> DatabaseManager::delete_encrypted_file(const std::string& file_id) {
  std::lock_guard lock(conn_->mutex);
  if (auto r = rows::run(conn_->db, "DELETE FROM encrypted_files WHERE id = ?1", file_id); !r)
    return fail(rows::with(database_texts::kDeleteEncryptedFile.phrase(), r.error()));
  return {};
}

}  // namespace velmora
