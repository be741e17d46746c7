#pragma once
// One word's rows in the full-text index, read straight from the index's own pages (`mails_fts_data`,
// `mails_fts_idx`) instead of row by row through FTS5's query interface, which costs some 70 ns a row:
// for a word in most of 100,000 mails that is most of a search's time.
//
// The pages are FTS5's file format, which SQLite keeps readable across versions. Before it reads a page
// the reader checks the form of the whole index: FTS5's own version row says the format without
// tombstones, and the table was declared with plain columns and no option that changes what the pages
// hold. It knows the structure record without the version-2 extensions (tombstones, secure-delete),
// segments with their term pages, doclists spanning pages and position lists with columns; the same
// (word, row) in several segments is taken from the newest one, and an entry without positions marks a
// removed row, as FTS5 itself reads them. Anything else, or a page that does not parse, makes it give up
// (kUnknownForm) and the caller asks FTS5. Call it inside the read transaction of the search it serves,
// on a connection without uncommitted writes to the index (those live in FTS5's memory, not in the pages).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "common/result.h"

namespace velmora::fts_postings {

struct Posting {
  std::int64_t rowid;
  int count;  // occurrences of the word in the row, all columns together
  // The row's token count (`mails_fts_lengths`) when a kept list knows it; 0: not known here.
  std::uint32_t length = 0;
};

enum class Read { kDone, kUnknownForm };

// Limits past which the reader gives up rather than trust the pages.
inline constexpr std::size_t kMaxLevels = 64;
inline constexpr std::size_t kMaxSegments = 2000;  // FTS5's own bound

// FTS5's version row (`version` in `mails_fts_config`) of the format the reader knows.
inline constexpr std::int64_t kKnownVersion = 4;

// Whether `create_sql`, the statement that made the index as `sqlite_master` keeps it, declares an FTS5
// table of plain columns with no option but external content (content=, content_rowid=): detail,
// columnsize, prefix, tokenize, contentless_delete and any other option, or a column declared with more
// than its name, may change what the pages hold.
bool declared_form_is_known(std::string_view create_sql);

// The rows holding `token` (one token as the index's tokenizer made it) in rowid order, into `out`.
Result<Read> read_token(sqlite3* db, std::string_view token, std::vector<Posting>& out);

// Lets `db` keep the lists of common tokens it reads, some megabytes at most, with their rows' token
// counts (read once, when the list is kept: Posting::length). When it closes they stay with its
// database file for the next connection that keeps lists (checked as after a change), until
// forget_kept. A row's count is taken from a kept segment only while that segment's entry is the one
// the row's list holds: a row written again since has a newer entry, whose count is read anew.
Result<void> keep_common_lists(sqlite3* db);

// Lets go of the lists closed connections left with the database file at `db_path` (before the file is
// deleted, or when its user stops being the current one).
void forget_kept(const std::filesystem::path& db_path);

// For tests: how many words' lists `db` keeps now, and from how many rows a list is kept (20,000).
std::size_t kept_lists(sqlite3* db);
void set_kept_from_rows(std::size_t rows);

// For tests: of the lists kept of a word in one segment that a reading after a change met with their
// segment still in the structure with the same pages, how many it took as they were (their pages the
// same) and how many it read again (the segment's number given to a new one, or the segment trimmed),
// in this process so far.
struct KeptChecks {
  std::size_t taken = 0;
  std::size_t refused = 0;
  std::size_t from_closed = 0;  // connections that began with the lists a closed one left
};
KeptChecks kept_checks();

// For tests: how many long doclists were read in parts on several threads, in this process so far.
std::size_t doclists_read_in_parts();

// The same for several tokens at once, tokens[i]'s rows into *out[i] (as many of each): the index's
// form and structure are read once for them all. kUnknownForm: none of them is read.
// On a connection that keeps common lists (keep_common_lists), a token of many rows is read from its
// pages once, and from the lists kept with the connection after that: all of them while the database
// stays as it is; after a change, those of the segments that are still the ones they were read from,
// and the pages of the others.
Result<Read> read_tokens(sqlite3* db, std::span<const std::string_view> tokens,
                         std::span<std::vector<Posting>* const> out);

}  // namespace velmora::fts_postings
