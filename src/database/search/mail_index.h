#pragma once
// The full-text index of mails, `mails_fts`: what each index row holds and how it is kept in step.
//
// The index holds the words a person searches by (decoded subject, sender and recipients, the decoded
// text of the text parts with HTML as text, attachment names), never transfer-encoded bytes. FTS5 keeps
// that text with the index, so every row is removed with exactly the text it was added with. Stores
// written by earlier versions have an external-content index over the raw `mails` columns; it keeps
// working (its rows are removed with the values they were read from) until `upgrade` rebuilds it once.
// Every function runs on the caller's connection and inside the caller's write transaction, except
// `upgrade`, which takes its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "common/result.h"
#include "database/sql.h"

namespace velmora::mail_index {

enum class Form {
  kRawColumns,   // external content over `mails`: the stored columns as they are
  kDecodedText,  // the index's own copy of the decoded text
};

// The statement that creates the index of decoded text.
inline constexpr const char* kCreateStatement =
    "CREATE VIRTUAL TABLE IF NOT EXISTS mails_fts USING fts5(\n"
    "    id, subject, from_email, to_email, content\n"
    ")";

// The index's own page size: FTS5's default (4,050 bytes) is more than one page of the encrypted store
// holds (4,096 less the codec's reserve and the row's header), so every index page would spill into an
// overflow page, which SQLite reads from the file on each use instead of keeping it in its cache.
// Applies to the pages FTS5 writes from then on.
inline constexpr const char* kPageSizeStatement = "INSERT INTO mails_fts(mails_fts, rank) VALUES ('pgsz', 3900)";

// Beside the index, the token count of each of its rows (as FTS5 counted them for its own ranking), 512
// little-endian 32-bit counts to a row of `mails_fts_lengths`, by rowid; 0 for a rowid not indexed. A
// search ranks many matches from these few pages instead of one lookup per match.
inline constexpr std::int64_t kLengthsPerBlock = 512;
inline constexpr const char* kCreateLengthsStatement =
    "CREATE TABLE IF NOT EXISTS mails_fts_lengths(block INTEGER PRIMARY KEY, sizes BLOB NOT NULL)";

// Reads token counts from `mails_fts_lengths` for rows asked in rising order (the same row again is
// fine), inside the caller's read transaction: each block once, the next few by stepping on, a farther
// one (as a rare word's few rows lie) by its key.
class LengthsReader {
 public:
  explicit LengthsReader(sqlite3* db) : db_(db) {}
  // The counts of the rows of block `block` (kLengthsPerBlock little-endian 32-bit counts), valid until
  // the next call; null when it has none. Blocks are asked in rising order, as rows are.
  Result<const unsigned char*> block(std::int64_t block);
  // The count of `rowid` in its block's counts `sizes` (0: the row has none).
  static std::uint32_t count_of(const unsigned char* sizes, std::int64_t rowid) {
    const unsigned char* p = sizes + 4 * (rowid % kLengthsPerBlock);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }

 private:
  Result<void> step();

  sqlite3* db_;
  std::optional<sql::Stmt> blocks_;
  std::int64_t block_ = -1;  // the block the statement stands on
  const unsigned char* sizes_ = nullptr;  // its counts; null when it has not as many as it should
  bool ended_ = false;  // no block at or after it
};

// The form of this database's index. Read it inside the write transaction it serves.
Result<Form> form(sqlite3* db);

// Removes the index row of the stored mail `mail_id`; nothing when it has none. A writer of many mails
// passes one StatementCache for all of them.
Result<void> remove(sqlite3* db, Form form, std::string_view mail_id);
Result<void> remove(sql::StatementCache& db, Form form, std::string_view mail_id);

// Removes the index rows of every mail of one mailbox of one account.
Result<void> remove_mailbox(sqlite3* db, Form form, std::string_view mailbox_type, std::string_view account_email);

// Writes the index row of the stored mail `mail_id` from its stored values. `stored_content`, when the
// caller knows it, is the mail's stored content and spares reading it back; `body_text`, beside it, is
// what searchable_body_text made of it beforehand (a batch makes those on several threads, off the
// connection).
Result<void> add(sqlite3* db, Form form, std::string_view mail_id, const std::string* stored_content = nullptr,
                 const std::string* body_text = nullptr);
Result<void> add(sql::StatementCache& db, Form form, std::string_view mail_id,
                 const std::string* stored_content = nullptr, const std::string* body_text = nullptr);

// Empties the index.
Result<void> clear(sqlite3* db, Form form);

// At opening: an index that was not built from decoded text by this version is built again from every
// stored mail, in one transaction, with its progress in the log. Cheap when there is nothing to do.
Result<void> upgrade(sqlite3* db);

}  // namespace velmora::mail_index
