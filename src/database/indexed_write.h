#pragma once
// The opening of a write that keeps the full-text index in step with the mails (mail_index.h): the
// connection's lock, a write transaction (BEGIN IMMEDIATE), and the index's form read inside it. Every
// write of the store that touches mails and their index opens this one way.
#include <sqlite3.h>

#include <mutex>
#include <string_view>

#include "common/result.h"
#include "database/search/mail_index.h"
#include "database/sql.h"

namespace velmora {

struct SharedConnection;

// Dropped uncommitted, the transaction rolls back, and does so under the lock when the write holds it.
struct IndexedWrite {
  std::unique_lock<std::mutex> lock;  // holds nothing when the caller had the connection already
  sqlite3* db;
  sql::Transaction tx;
  mail_index::Form form;
};

// What a failed opening says before the engine's text: for the transaction and for the index's form.
// An empty phrase leaves the engine's text alone, for a caller that words the failure itself.
struct OpeningPhrases {
  std::string_view begin;
  std::string_view form;
};

// Takes the connection's lock and opens the write.
Result<IndexedWrite> begin_indexed_write(SharedConnection& conn, const OpeningPhrases& phrases);

// Opens the write on a connection the caller holds.
Result<IndexedWrite> begin_indexed_write(sqlite3* db, const OpeningPhrases& phrases);

}  // namespace velmora
