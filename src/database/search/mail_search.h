#pragma once
// The order of a full-text search (unread first, then FTS5's bm25 relevance) without ranking every
// match through SQL. FTS5 ranks a match with one lookup of its row's token count; for a word in most
// of 100,000 mails that lookup, made once per match, is nearly all of the time. Here the matches and
// their term counts are read in one pass over the index's postings (a word of one token straight from
// the index's pages, fts_postings.h; others through FTS5), the token counts come from the lists kept
// with the connection or the few pages of `mails_fts_lengths` (mail_index.h), and bm25 is computed exactly as FTS5 computes it,
// so the order is the same: once the postings are read, ranking a rare word's few matches here costs less
// than asking FTS5 for them again. An index without its lengths is left to SQL.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "common/result.h"

namespace velmora::mail_search {

// Registers the postings reader on a connection (once per connection, at opening).
Result<void> register_functions(sqlite3* db);

struct Candidate {
  std::int64_t rowid = 0;
  bool unread = false;
  double rank = 0;  // FTS5's bm25 value: lower is better
};

// The matches of `match` (an FTS5 query of quoted phrases, all required; `words` holds each phrase's
// text, unquoted) that can be among the first
// `limit` in the order unread first, then rank: the first `limit` by (unread, rank) and every match
// tied with the last of them. The caller orders them by date and time after that. An absent result:
// leave this search to SQL.
Result<std::optional<std::vector<Candidate>>> candidates(sqlite3* db, const std::string& match,
                                                         const std::vector<std::string>& words, std::uint32_t limit);

// Every match with the rank computed here, or absent as above (for tests that compare it with FTS5's).
Result<std::optional<std::vector<Candidate>>> all_ranked(sqlite3* db, const std::string& match,
                                                         const std::vector<std::string>& words);

}  // namespace velmora::mail_search
