// The full-text index reader over any structure record and segment pages (tests/fuzz/fts_pages_input.h
// says how an input becomes rows of the index's tables), seeded from real indexes (fts_pages_seeds.cpp).
// It must never read outside a page, loop for ever or crash; what it reads must be rows in rising
// order, each holding the word at least once.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include <sqlite3.h>

#include "database/cipher_vfs.h"
#include "database/search/fts_postings.h"
#include "database/search/mail_index.h"
#include "fuzz/fts_pages_input.h"

// The reader is built here from its own source alone: what it calls of the rest of the store only on a
// connection that keeps lists (which the fuzzer's is not) stands in as a store without token counts
// and without reader threads.
namespace velmora {
namespace mail_index {
Result<const unsigned char*> LengthsReader::block(std::int64_t) { return static_cast<const unsigned char*>(nullptr); }
}  // namespace mail_index
namespace cipher {
int reader_threads() { return 0; }
bool run_on_reader_threads(int, const std::function<void(int)>&) { return false; }
}  // namespace cipher
}  // namespace velmora

namespace {

sqlite3* index_db() {
  static sqlite3* db = [] {
    sqlite3* made = nullptr;
    if (sqlite3_open(":memory:", &made) != SQLITE_OK) std::abort();
    if (sqlite3_exec(made, velmora::mail_index::kCreateStatement, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    return made;
  }();
  return db;
}

void exec(sqlite3* db, const char* text) {
  if (sqlite3_exec(db, text, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const fts_fuzz::Input in = fts_fuzz::decode(data, size);
  sqlite3* db = index_db();
  exec(db, "SAVEPOINT input; DELETE FROM mails_fts_data; DELETE FROM mails_fts_idx");
  sqlite3_stmt* put_data = nullptr;
  sqlite3_stmt* put_idx = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO mails_fts_data(id, block) VALUES (?1, ?2)", -1, &put_data,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO mails_fts_idx(segid, term, pgno) VALUES (?1, ?2, ?3)", -1,
                         &put_idx, nullptr) != SQLITE_OK)
    std::abort();
  for (const auto& row : in.data) {
    sqlite3_bind_int64(put_data, 1, row.id);
    sqlite3_bind_blob(put_data, 2, row.block.data(), static_cast<int>(row.block.size()), SQLITE_STATIC);
    sqlite3_step(put_data);
    sqlite3_reset(put_data);
  }
  for (const auto& row : in.idx) {
    sqlite3_bind_int64(put_idx, 1, row.segid);
    sqlite3_bind_blob(put_idx, 2, row.term.data(), static_cast<int>(row.term.size()), SQLITE_STATIC);
    sqlite3_bind_int64(put_idx, 3, row.pgno);
    sqlite3_step(put_idx);
    sqlite3_reset(put_idx);
  }
  sqlite3_finalize(put_data);
  sqlite3_finalize(put_idx);

  std::vector<fts_postings::Posting> out;
  auto read = fts_postings::read_token(db, in.token, out);
  if (!read) std::abort();  // the tables are there: only the engine itself can fail
  if (*read == fts_postings::Read::kDone) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i].count < 1) std::abort();
      if (i > 0 && out[i].rowid <= out[i - 1].rowid) std::abort();
    }
  }
  exec(db, "ROLLBACK TO input; RELEASE input");
  return 0;
}
