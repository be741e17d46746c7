/*
 * Each opening step runs under the one before it, and an early return drops the transaction begun
 * so far, which rolls it back.
 */
#include "database/indexed_write.h"

#include <string>

#include "database/database.h"

namespace velmora {

Result<IndexedWrite> begin_indexed_write(sqlite3* db, const OpeningPhrases& phrases) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(std::string(phrases.begin) + tx.error());
  auto form = mail_index::form(db);
  if (!form) return fail(std::string(phrases.form) + form.error());
  return IndexedWrite{{}, db, std::move(*tx), *form};
}

Result<IndexedWrite> begin_indexed_write(SharedConnection& conn, const OpeningPhrases& phrases) {
  std::unique_lock lock(conn.mutex);
  auto write = begin_indexed_write(conn.db, phrases);
  // A failed opening has already rolled back by here, still under the lock, which then goes on
  // return.
  if (write) write->lock = std::move(lock);
  return write;
}

}  // namespace velmora
