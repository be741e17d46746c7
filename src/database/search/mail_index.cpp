// Upkeep of the full-text index of mails (see mail_index.h).
#include "database/search/mail_index.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
#include "database/search/fts_varint.h"
#include "database/sql.h"
#include "parsermime/search_text.h"

namespace velmora::mail_index {

namespace {

// Says, in the index's own settings, that its rows hold the text this version makes of a mail. It
// lives and goes with the index (a dropped index takes it along), and FTS5 passes over keys it does
// not know. A new way of making the text takes a new value, and every store is rebuilt once more.
constexpr const char* kMarkerKey = "velmora_text";
constexpr std::int64_t kMarkerValue = 1;
// Says the same of `mails_fts_lengths`: its counts were read from the index as this version reads them
// (earlier versions read the numbers of a row's record in the wrong byte order, so every column of 128
// tokens or more got a wrong count). A store without it has its counts made again once, from the index.
constexpr const char* kLengthsMarkerKey = "velmora_lengths";
constexpr std::int64_t kLengthsMarkerValue = 1;

template <class... Args>
Result<void> run_bound(sql::Stmt& stmt, const Args&... args) {
  int index = 0;
  Result<void> bound;
  ((bound = bound ? stmt.bind(++index, args) : bound), ...);
  if (!bound) return bound;
  return stmt.exec();
}

template <class... Args>
Result<void> run(sqlite3* db, std::string_view text, const Args&... args) {
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return fail(stmt.error());
  return run_bound(*stmt, args...);
}

template <class... Args>
Result<void> run(sql::StatementCache& db, std::string_view text, const Args&... args) {
  auto stmt = db.get(text);
  if (!stmt) return fail(stmt.error());
  return run_bound(**stmt, args...);
}

std::string column_or_empty(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

// Writes one index row of decoded text; `body_text` is what searchable_body_text made of the content.
Result<void> write_row(sql::StatementCache& db, std::int64_t rowid, std::string_view id, std::string_view subject,
                       std::string_view from, std::string_view to, const std::string& body_text) {
  auto insert = db.get(
      "INSERT OR REPLACE INTO mails_fts(rowid, id, subject, from_email, to_email, content) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!insert) return fail(insert.error());
  const std::string headers[] = {searchable_header_text(subject), searchable_header_text(from),
                                 searchable_header_text(to)};
  if (auto r = (*insert)->bind(1, rowid); !r) return r;
  if (auto r = (*insert)->bind(2, id); !r) return r;
  for (int i = 0; i < 3; ++i)
    if (auto r = (*insert)->bind_unowned(3 + i, headers[i]); !r) return r;
  if (auto r = (*insert)->bind_unowned(6, body_text); !r) return r;
  return (*insert)->exec();
}

struct Markers {
  bool text = false;     // the index holds the decoded text of this version
  bool lengths = false;  // `mails_fts_lengths` was counted as this version counts
};

Result<Markers> markers(sqlite3* db) {
  auto stmt = sql::Stmt::prepare(db, "SELECT k, v FROM mails_fts_config WHERE k IN (?1, ?2)");
  if (!stmt) return Markers{};  // no index at all
  if (auto r = stmt->bind(1, kMarkerKey); !r) return fail(r.error());
  if (auto r = stmt->bind(2, kLengthsMarkerKey); !r) return fail(r.error());
  Markers out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const auto key = stmt->column_text(0);
    if (!key || stmt->column_type(1) != SQLITE_INTEGER) continue;
    if (*key == kMarkerKey) out.text = stmt->column_int64(1) == kMarkerValue;
    if (*key == kLengthsMarkerKey) out.lengths = stmt->column_int64(1) == kLengthsMarkerValue;
  }
  return out;
}

Result<void> write_marker(sqlite3* db) {
  if (auto r = run(db, "INSERT OR REPLACE INTO mails_fts_config(k, v) VALUES (?1, ?2)", kMarkerKey, kMarkerValue); !r)
    return r;
  return run(db, "INSERT OR REPLACE INTO mails_fts_config(k, v) VALUES (?1, ?2)", kLengthsMarkerKey,
             kLengthsMarkerValue);
}

// A new, empty index of decoded text in place of whatever index there was.
Result<void> recreate(sqlite3* db) {
  if (auto r = sql::exec(db, "DROP TABLE IF EXISTS mails_fts"); !r) return r;
  if (auto r = sql::exec(db, kCreateStatement); !r) return r;
  if (auto r = sql::exec(db, kPageSizeStatement); !r) return r;
  if (auto r = sql::exec(db, kCreateLengthsStatement); !r) return r;
  if (auto r = sql::exec(db, "DELETE FROM mails_fts_lengths"); !r) return r;
  return write_marker(db);
}

void write_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The tokens of one index row, all columns together, from its `mails_fts_docsize` record (one varint per
// column); 0, which makes a search leave the row to FTS5, when the record does not parse.
std::uint32_t tokens_of_record(const unsigned char* p, std::size_t n) {
  std::uint64_t total = 0;
  for (std::size_t at = 0; at < n;) {
    std::uint64_t value = 0;
    if (!fts_varint::get(p, n, &at, &value)) return 0;
    total += std::min<std::uint64_t>(value, UINT32_MAX);
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

// The tokens of one index row, all columns together, as the index counted them.
Result<std::uint32_t> indexed_length(sql::StatementCache& db, std::int64_t rowid) {
  auto stmt = db.get("SELECT sz FROM mails_fts_docsize WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto r = (*stmt)->bind(1, rowid); !r) return fail(r.error());
  auto row = (*stmt)->step();
  if (!row) return fail(row.error());
  if (!*row) return 0u;
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob((*stmt)->get(), 0));
  return tokens_of_record(p, static_cast<std::size_t>(sqlite3_column_bytes((*stmt)->get(), 0)));
}

// Writes the lengths of some rows into their blocks (0: the row is not indexed).
Result<void> store_lengths(sql::StatementCache& db,
                           const std::vector<std::pair<std::int64_t, std::uint32_t>>& lengths) {
  auto read_use = db.get("SELECT sizes FROM mails_fts_lengths WHERE block = ?1");
  if (!read_use) return fail(read_use.error());
  auto write_use = db.get("INSERT OR REPLACE INTO mails_fts_lengths(block, sizes) VALUES (?1, ?2)");
  if (!write_use) return fail(write_use.error());
  sql::Stmt* read = &**read_use;
  sql::Stmt* write = &**write_use;
  std::size_t i = 0;
  while (i < lengths.size()) {
    const std::int64_t block = lengths[i].first / kLengthsPerBlock;
    std::vector<std::uint8_t> sizes(kLengthsPerBlock * 4, 0);
    sqlite3_reset(read->get());
    if (auto r = read->bind(1, block); !r) return r;
    auto row = read->step();
    if (!row) return fail(row.error());
    if (*row && sqlite3_column_bytes(read->get(), 0) == static_cast<int>(sizes.size()))
      std::memcpy(sizes.data(), sqlite3_column_blob(read->get(), 0), sizes.size());
    sqlite3_reset(read->get());
    for (; i < lengths.size() && lengths[i].first / kLengthsPerBlock == block; ++i)
      write_u32(sizes.data() + 4 * (lengths[i].first % kLengthsPerBlock), lengths[i].second);
    sqlite3_reset(write->get());
    if (auto r = write->bind(1, block); !r) return r;
    if (auto r = write->bind_blob(2, sizes); !r) return r;
    if (auto r = write->exec(); !r) return r;
  }
  return {};
}

Result<void> store_length(sql::StatementCache& db, std::int64_t rowid, std::uint32_t length) {
  if (rowid <= 0) return {};
  return store_lengths(db, {{rowid, length}});
}

// `mails_fts_lengths` made again from the index's own counts of every row.
Result<void> recount_lengths(sqlite3* db) {
  auto rows = sql::Stmt::prepare(db, "SELECT id, sz FROM mails_fts_docsize ORDER BY id");
  if (!rows) return fail(rows.error());
  std::vector<std::pair<std::int64_t, std::uint32_t>> lengths;
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(rows->get(), 1));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(rows->get(), 1));
    const std::int64_t rowid = rows->column_int64(0);
    if (rowid > 0) lengths.emplace_back(rowid, tokens_of_record(p, n));
  }
  rows = sql::Stmt();
  if (auto r = sql::exec(db, kCreateLengthsStatement); !r) return r;
  if (auto r = sql::exec(db, "DELETE FROM mails_fts_lengths"); !r) return r;
  sql::StatementCache statements(db);
  if (auto r = store_lengths(statements, lengths); !r) return r;
  return run(db, "INSERT OR REPLACE INTO mails_fts_config(k, v) VALUES (?1, ?2)", kLengthsMarkerKey,
             kLengthsMarkerValue);
}

}  // namespace

Result<void> LengthsReader::step() {
  auto row = blocks_->step();
  if (!row) return fail(row.error());
  ended_ = !*row;
  sizes_ = nullptr;
  if (ended_) return {};
  block_ = blocks_->column_int64(0);
  if (sqlite3_column_bytes(blocks_->get(), 1) == kLengthsPerBlock * 4)
    sizes_ = static_cast<const unsigned char*>(sqlite3_column_blob(blocks_->get(), 1));
  return {};
}

Result<const unsigned char*> LengthsReader::block(std::int64_t wanted) {
  constexpr std::int64_t kStepsOn = 4;
  const unsigned char* none = nullptr;
  if (wanted < 0) return none;
  if (!blocks_) {
    // An index without its lengths (a store of an earlier version before its upgrade) has none.
    auto stmt = sql::Stmt::prepare(db_, "SELECT block, sizes FROM mails_fts_lengths WHERE block >= ?1 ORDER BY block");
    if (!stmt) return none;
    blocks_.emplace(std::move(*stmt));
  }
  if (block_ < 0 || wanted - block_ > kStepsOn) {
    sqlite3_reset(blocks_->get());
    if (auto r = blocks_->bind(1, wanted); !r) return fail(r.error());
    if (auto r = step(); !r) return fail(r.error());
  }
  // Past a block that is not there the statement stands on the next one, or has ended.
  while (!ended_ && block_ < wanted)
    if (auto r = step(); !r) return fail(r.error());
  if (ended_ || block_ != wanted) return none;
  return sizes_;
}

Result<Form> form(sqlite3* db) {
  auto stmt = sql::Stmt::prepare(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'mails_fts'");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // Without an index the statements that follow fail with the engine's own text.
  if (!*row) return Form::kDecodedText;
  std::string squeezed;
  for (char c : column_or_empty(stmt->get(), 0)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    squeezed.push_back(ascii_lower(c));
  }
  return squeezed.find("content=") != std::string::npos ? Form::kRawColumns : Form::kDecodedText;
}

Result<void> remove(sql::StatementCache& db, Form form, std::string_view mail_id) {
  if (form == Form::kDecodedText) {
    auto rowid = db.get("SELECT rowid FROM mails WHERE id = ?1");
    if (!rowid) return fail(rowid.error());
    if (auto r = (*rowid)->bind(1, mail_id); !r) return r;
    auto found = (*rowid)->step();
    if (!found) return fail(found.error());
    if (!*found) return {};
    const std::int64_t id = (*rowid)->column_int64(0);
    if (auto r = run(db, "DELETE FROM mails_fts WHERE rowid = ?1", id); !r) return r;
    return store_length(db, id, 0);
  }
  // The raw index reads the values to remove from the mail row, which still holds them; and only a row
  // the index holds: a 'delete' for a row it never held would corrupt it.
  return run(db,
             "INSERT INTO mails_fts(mails_fts, rowid, id, subject, from_email, to_email, content) "
             "SELECT 'delete', m.rowid, m.id, m.subject, m.from_email, m.to_email, m.content FROM mails m "
             "WHERE m.id = ?1 AND EXISTS (SELECT 1 FROM mails_fts_docsize d WHERE d.id = m.rowid)",
             mail_id);
}

Result<void> remove(sqlite3* db, Form form, std::string_view mail_id) {
  sql::StatementCache statements(db);
  return remove(statements, form, mail_id);
}

Result<void> remove_mailbox(sqlite3* db, Form form, std::string_view mailbox_type, std::string_view account_email) {
  if (form == Form::kRawColumns)
    return run(db,
               "INSERT INTO mails_fts(mails_fts, rowid, id, subject, from_email, to_email, content) "
               "SELECT 'delete', m.rowid, m.id, m.subject, m.from_email, m.to_email, m.content FROM mails m "
               "WHERE m.mailbox_type = ?1 AND m.account_email = ?2 "
               "AND EXISTS (SELECT 1 FROM mails_fts_docsize d WHERE d.id = m.rowid)",
               mailbox_type, account_email);
  // One lookup by rowid per mail: the index cannot serve a set of rowids by itself.
  auto rows = sql::Stmt::prepare(db, "SELECT rowid FROM mails WHERE mailbox_type = ?1 AND account_email = ?2");
  if (!rows) return fail(rows.error());
  if (auto r = rows->bind(1, mailbox_type); !r) return r;
  if (auto r = rows->bind(2, account_email); !r) return r;
  std::vector<std::int64_t> rowids;
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    rowids.push_back(rows->column_int64(0));
  }
  auto del = sql::Stmt::prepare(db, "DELETE FROM mails_fts WHERE rowid = ?1");
  if (!del) return fail(del.error());
  std::vector<std::pair<std::int64_t, std::uint32_t>> lengths;
  for (std::int64_t rowid : rowids) {
    sqlite3_reset(del->get());
    if (auto r = del->bind(1, rowid); !r) return r;
    if (auto r = del->exec(); !r) return r;
    lengths.emplace_back(rowid, 0);
  }
  std::sort(lengths.begin(), lengths.end());
  sql::StatementCache statements(db);
  return store_lengths(statements, lengths);
}

Result<void> add(sql::StatementCache& db, Form form, std::string_view mail_id, const std::string* stored_content,
                 const std::string* body_text) {
  if (form == Form::kRawColumns)
    return run(db,
               "INSERT INTO mails_fts(rowid, id, subject, from_email, to_email, content) "
               "SELECT rowid, id, subject, from_email, to_email, content FROM mails WHERE id = ?1",
               mail_id);
  if (!stored_content) body_text = nullptr;  // words of no known content are not taken
  auto row = db.get(stored_content ? "SELECT rowid, subject, from_email, to_email, '' FROM mails WHERE id = ?1"
                                   : "SELECT rowid, subject, from_email, to_email, content FROM mails WHERE id = ?1");
  if (!row) return fail(row.error());
  if (auto r = (*row)->bind(1, mail_id); !r) return r;
  auto found = (*row)->step();
  if (!found) return fail(found.error());
  if (!*found) return {};
  sqlite3_stmt* s = (*row)->get();
  std::string made;
  if (!body_text) {
    made = searchable_body_text(stored_content ? *stored_content : column_or_empty(s, 4));
    body_text = &made;
  }
  const std::int64_t rowid = sqlite3_column_int64(s, 0);
  if (auto r = write_row(db, rowid, mail_id, column_or_empty(s, 1), column_or_empty(s, 2), column_or_empty(s, 3),
                         *body_text);
      !r)
    return r;
  auto length = indexed_length(db, rowid);
  if (!length) return fail(length.error());
  return store_length(db, rowid, *length);
}

Result<void> add(sqlite3* db, Form form, std::string_view mail_id, const std::string* stored_content,
                 const std::string* body_text) {
  sql::StatementCache statements(db);
  return add(statements, form, mail_id, stored_content, body_text);
}

Result<void> clear(sqlite3* db, Form form) {
  if (form == Form::kRawColumns) return sql::exec(db, "INSERT INTO mails_fts(mails_fts) VALUES('delete-all')");
  // FTS5 empties an index that keeps its own text only row by row; a new one is made at once.
  return recreate(db);
}

Result<void> upgrade(sqlite3* db) {
  auto current = markers(db);
  if (!current) return fail(current.error());
  if (current->text && current->lengths) return {};

  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  // Another connection may have done it while this one waited for the lock.
  current = markers(db);
  if (!current) return fail(current.error());
  if (current->text && current->lengths) return tx->commit();
  if (current->text) {
    // The index is as this version writes it; only the counts beside it are made again.
    if (auto r = recount_lengths(db); !r) return r;
    return tx->commit();
  }

  const auto started = std::chrono::steady_clock::now();
  std::int64_t total = 0;
  {
    auto count = sql::Stmt::prepare(db, "SELECT COUNT(*) FROM mails");
    if (!count) return fail(count.error());
    if (auto r = count->step(); !r) return fail(r.error());
    total = count->column_int64(0);
  }
  if (total > 0) log::info("[DB] Przebudowa indeksu FTS5 z odkodowanej treści maili: {} maili", total);
  if (auto r = recreate(db); !r) return r;
  sql::StatementCache statements(db);
  auto rows = sql::Stmt::prepare(db, "SELECT rowid, id, subject, from_email, to_email, content FROM mails");
  if (!rows) return fail(rows.error());
  const std::int64_t step = std::max<std::int64_t>(1000, total / 10);
  std::int64_t done = 0;
  std::vector<std::pair<std::int64_t, std::uint32_t>> lengths;
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    sqlite3_stmt* s = rows->get();
    const std::string content = column_or_empty(s, 5);
    const std::int64_t rowid = sqlite3_column_int64(s, 0);
    if (auto r = write_row(statements, rowid, column_or_empty(s, 1), column_or_empty(s, 2), column_or_empty(s, 3),
                           column_or_empty(s, 4), searchable_body_text(content));
        !r)
      return r;
    auto length = indexed_length(statements, rowid);
    if (!length) return fail(length.error());
    lengths.emplace_back(rowid, *length);
    if (++done % step == 0 && done < total) log::info("[DB] Przebudowa indeksu FTS5: {}/{} maili", done, total);
  }
  rows = sql::Stmt();
  std::sort(lengths.begin(), lengths.end());
  if (auto r = store_lengths(statements, lengths); !r) return r;
  if (auto r = tx->commit(); !r) return r;
  if (total > 0) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log::info("[DB] Indeks FTS5 przebudowany: {} maili w {:.1f} s", done, seconds);
  }
  return {};
}

}  // namespace velmora::mail_index
