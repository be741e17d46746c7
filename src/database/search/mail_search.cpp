// The search order computed from one pass over the postings (see mail_search.h).
#include "database/search/mail_search.h"

#include <algorithm>
#include <cmath>

#include "database/search/fts_postings.h"
#include "database/search/mail_index.h"
#include "database/sql.h"

namespace velmora::mail_search {
namespace {

constexpr const char* kPointerType = "velmora_postings";
// Up to this many matches are asked about row by row, best match first. With more, an unread set up to
// kUnreadSetMax (counted first) is read whole; a larger one is asked row by row too, until that has
// asked this many rows. (Asking one row costs as much as reading some fifty rows of the set, and a limit
// of 50 takes some 200 questions when a quarter of the mails are unread.)
constexpr std::size_t kUnreadSetMax = 8192;
constexpr std::size_t kLookupsMax = 4096;
// Rows asked about in one statement, and how many of the best matches are put in order first.
constexpr std::size_t kAskedTogether = 64;
constexpr std::size_t kFirstOrdered = 1024;
// More words than this are left to SQL.
constexpr std::size_t kMaxPhrases = 32;

using fts_postings::Posting;

// Buffers kept by each thread from one search to the next: a common word has tens of thousands of
// matches, and taking fresh memory for them every time costs more than the ranking itself.
struct Scratch {
  std::vector<std::vector<Posting>> phrases;
  std::vector<Candidate> ranked;
  std::vector<std::int64_t> rows;  // the rows that hold every phrase
  std::vector<int> freqs;          // their counts, phrase by phrase
  std::vector<std::uint32_t> lengths;
  std::vector<int> count_of;  // a phrase's counts by row, -1 where it is not
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

struct Postings {
  std::vector<std::vector<Posting>>* phrases = nullptr;
  const std::vector<std::string>* words = nullptr;  // the query's phrases as the user typed them
  std::size_t count = 0;  // phrases of the query
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  bool read = false;
  bool usable = true;
};

int collect_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto* list = static_cast<std::vector<Posting>*>(user);
  // The phrase's instances counted off its position list: cheaper than the instance table that
  // xInstCount builds for every row, and the same count.
  int count = 0;
  Fts5PhraseIter iter;
  int column = 0, offset = 0;
  if (int rc = api->xPhraseFirst(fts, 0, &iter, &column, &offset); rc != SQLITE_OK) return rc;
  for (; column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) ++count;
  list->push_back({api->xRowid(fts), count});
  return SQLITE_OK;
}

// velmora_postings(mails_fts, target): on the first row of a MATCH query, reads every row of each of
// the query's phrases into `target`, with the table's row and token totals.
void read_postings(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                   sqlite3_value** argv) {
  auto* out = argc == 1 ? static_cast<Postings*>(sqlite3_value_pointer(argv[0], kPointerType)) : nullptr;
  if (!out || !out->phrases) {
    sqlite3_result_error(ctx, "velmora_postings: no target", -1);
    return;
  }
  if (out->read) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  out->read = true;
  int rc = api->xRowCount(fts, &out->rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &out->tokens);
  const int count = api->xPhraseCount(fts);
  out->count = static_cast<std::size_t>(std::max(count, 0));
  if (out->phrases->size() < out->count) out->phrases->resize(out->count);
  for (std::size_t i = 0; i < out->count; ++i) (*out->phrases)[i].clear();
  sqlite3* db = sqlite3_context_db_handle(ctx);
  // Uncommitted index writes live in FTS5's memory, not yet in its pages.
  const bool pages_current = sqlite3_txn_state(db, "main") != SQLITE_TXN_WRITE;
  // The phrases of one token are read from the index's pages, all together; the others through FTS5.
  std::vector<std::string> tokens(out->count);
  std::vector<char> from_pages(out->count, 0);
  for (int i = 0; rc == SQLITE_OK && i < count; ++i) {
    const int size = api->xPhraseSize(fts, i);
    if (size <= 0) {
      out->usable = false;
      break;
    }
    if (size == 1 && pages_current && out->words && out->words->size() == static_cast<std::size_t>(count)) {
      const std::string& word = (*out->words)[static_cast<std::size_t>(i)];
      // The word's one token as the table's tokenizer makes it, which is what FTS5 looked up.
      std::vector<std::string> made;
      rc = api->xTokenize(fts, word.data(), static_cast<int>(word.size()), &made,
                          [](void* user, int, const char* token, int n, int, int) {
                            static_cast<std::vector<std::string>*>(user)->emplace_back(token, static_cast<std::size_t>(n));
                            return SQLITE_OK;
                          });
      if (rc == SQLITE_OK && made.size() == 1) {
        tokens[static_cast<std::size_t>(i)] = std::move(made.front());
        from_pages[static_cast<std::size_t>(i)] = 1;
      }
    }
  }
  if (rc == SQLITE_OK && out->usable) {
    std::vector<std::string_view> page_tokens;
    std::vector<std::vector<Posting>*> lists;
    for (std::size_t i = 0; i < out->count; ++i)
      if (from_pages[i]) {
        page_tokens.push_back(tokens[i]);
        lists.push_back(&(*out->phrases)[i]);
      }
    auto read = fts_postings::read_tokens(db, page_tokens, lists);
    if (!read) {
      sqlite3_result_error(ctx, read.error().c_str(), -1);
      return;
    }
    if (*read != fts_postings::Read::kDone) std::fill(from_pages.begin(), from_pages.end(), 0);
    for (std::size_t i = 0; rc == SQLITE_OK && i < out->count; ++i)
      if (!from_pages[i]) rc = api->xQueryPhrase(fts, static_cast<int>(i), &(*out->phrases)[i], collect_row);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_int(ctx, 1);
}

enum class Ranked { kDone, kLeftToSql };

// Whether the rows the two lists share lie close enough for a table by row over them: a few entries
// for each row of the lists.
bool dense_pair(const std::vector<Posting>& a, const std::vector<Posting>& b) {
  if (a.empty() || b.empty()) return false;
  const std::int64_t low = std::max(a.front().rowid, b.front().rowid);
  const std::int64_t high = std::min(a.back().rowid, b.back().rowid);
  constexpr std::int64_t kEntriesPerRow = 4;
  return low <= high && high - low < kEntriesPerRow * static_cast<std::int64_t>(a.size() + b.size());
}

// The rows that hold every phrase, with their bm25 value, into `out` in rowid order; or left to SQL.
Result<Ranked> rank_matches(sqlite3* db, const std::string& match, const std::vector<std::string>& words,
                            std::vector<Candidate>& out) {
  out.clear();
  Scratch& buffers = scratch();
  Postings postings;
  postings.phrases = &buffers.phrases;
  postings.words = &words;
  {
    auto stmt = sql::Stmt::prepare(db, "SELECT velmora_postings(mails_fts, ?2) FROM mails_fts WHERE mails_fts MATCH ?1 LIMIT 1");
    if (!stmt) return Ranked::kLeftToSql;
    if (!stmt->bind(1, match)) return Ranked::kLeftToSql;
    if (sqlite3_bind_pointer(stmt->get(), 2, &postings, kPointerType, nullptr) != SQLITE_OK) return Ranked::kLeftToSql;
    auto row = stmt->step();
    if (!row) return Ranked::kLeftToSql;  // SQL reports the query's own errors
    if (!*row) return Ranked::kDone;
  }
  if (!postings.usable || postings.count == 0 || postings.rows <= 0) return Ranked::kLeftToSql;
  const std::size_t phrases = postings.count;
  const auto& lists = buffers.phrases;

  // bm25 as FTS5 computes it (fts5_aux.c), operation for operation, so that the values are equal.
  const double k1 = 1.2;
  const double b = 0.75;
  const sqlite3_int64 nRow = postings.rows;
  const double avgdl = (double)postings.tokens / (double)nRow;
  double idf[kMaxPhrases];
  if (phrases > kMaxPhrases) return Ranked::kLeftToSql;
  for (std::size_t i = 0; i < phrases; ++i) {
    const auto nHit = static_cast<sqlite3_int64>(lists[i].size());
    double value = std::log((nRow - nHit + 0.5) / (nHit + 0.5));
    if (value <= 0.0) value = 1e-6;
    idf[i] = value;
  }

  // Rows in all phrases, in rowid order, with each phrase's count in the row (in phrase order). Two
  // phrases, the usual case of several, are matched through a table by row when their rows lie close
  // together, else merged without a branch on the rows' order; more are merged driven by the shortest.
  std::vector<std::int64_t>& rows = buffers.rows;
  std::vector<int>& freqs = buffers.freqs;
  // Each match's token count where a list kept with the connection knows it (any phrase's list gives
  // the row's own), else 0.
  std::vector<std::uint32_t>& lengths = buffers.lengths;
  std::size_t shortest = 0;
  for (std::size_t i = 1; i < phrases; ++i)
    if (lists[i].size() < lists[shortest].size()) shortest = i;
  const std::size_t most = lists[shortest].size();
  rows.resize(most);
  freqs.resize(most * phrases);
  lengths.resize(most);
  std::size_t matches = 0;
  if (phrases == 1) {
    for (const Posting& p : lists[0]) {
      rows[matches] = p.rowid;
      lengths[matches] = p.length;
      freqs[matches++] = p.count;
    }
  } else if (phrases == 2 && dense_pair(lists[0], lists[1])) {
    // Rows close together (a common word's): the second list's counts in a table by row, which each row
    // of the first looks up, every look-up free of the one before.
    const std::vector<Posting>& first = lists[0];
    const std::vector<Posting>& second = lists[1];
    const std::int64_t low = std::max(first.front().rowid, second.front().rowid);
    const std::int64_t high = std::min(first.back().rowid, second.back().rowid);
    std::vector<int>& count_of = buffers.count_of;
    count_of.assign(static_cast<std::size_t>(high - low + 1), -1);
    for (const Posting& p : second)
      if (p.rowid >= low && p.rowid <= high) count_of[static_cast<std::size_t>(p.rowid - low)] = p.count;
    for (const Posting& p : first) {
      if (p.rowid < low || p.rowid > high) continue;
      const int other = count_of[static_cast<std::size_t>(p.rowid - low)];
      rows[matches] = p.rowid;
      lengths[matches] = p.length;
      freqs[2 * matches] = p.count;
      freqs[2 * matches + 1] = other;
      matches += other >= 0;
    }
  } else if (phrases == 2) {
    const Posting* first = lists[0].data();
    const Posting* const first_end = first + lists[0].size();
    const Posting* second = lists[1].data();
    const Posting* const second_end = second + lists[1].size();
    while (first != first_end && second != second_end) {
      const std::int64_t x = first->rowid;
      const std::int64_t y = second->rowid;
      rows[matches] = x;
      lengths[matches] = first->length;
      freqs[2 * matches] = first->count;
      freqs[2 * matches + 1] = second->count;
      matches += x == y;
      first += x <= y;
      second += y <= x;
    }
  } else {
    std::size_t at[kMaxPhrases] = {};
    for (const Posting& p : lists[shortest]) {
      bool all = true;
      for (std::size_t k = 0; k < phrases && all; ++k) {
        const auto& list = lists[k];
        std::size_t& i = at[k];
        while (i < list.size() && list[i].rowid < p.rowid) ++i;
        if (i == list.size() || list[i].rowid != p.rowid) all = false;
        else freqs[matches * phrases + k] = list[i].count;
      }
      if (all) {
        lengths[matches] = p.length;
        rows[matches++] = p.rowid;
      }
    }
  }

  // The other matches' token counts from their blocks of lengths; a row without one (written past the
  // lengths) is left to FTS5 to rank.
  // (The block asked again only when the rows come to the next: a row's look-up costs a few loads.)
  mail_index::LengthsReader length_of(db);
  std::int64_t block = -1;
  const unsigned char* sizes = nullptr;
  for (std::size_t m = 0; m < matches; ++m) {
    if (rows[m] <= 0) return Ranked::kLeftToSql;
    if (lengths[m] != 0) continue;
    if (rows[m] / mail_index::kLengthsPerBlock != block) {
      block = rows[m] / mail_index::kLengthsPerBlock;
      auto read = length_of.block(block);
      if (!read) return fail(read.error());
      sizes = *read;
    }
    if (!sizes) return Ranked::kLeftToSql;
    lengths[m] = mail_index::LengthsReader::count_of(sizes, rows[m]);
    if (lengths[m] == 0) return Ranked::kLeftToSql;
  }

  // The values, in a loop of their own: its divisions, free of the merge's branches, overlap.
  out.reserve(matches);
  for (std::size_t m = 0; m < matches; ++m) {
    const double D = (double)lengths[m];
    const double norm = k1 * (1 - b + b * D / avgdl);
    const int* freq_of = freqs.data() + m * phrases;
    double score = 0.0;
    for (std::size_t i = 0; i < phrases; ++i) {
      const double freq = (double)freq_of[i];
      score += idf[i] * ((freq * (k1 + 1.0)) / (freq + norm));
    }
    out.push_back({rows[m], false, -1.0 * score});
  }
  return Ranked::kDone;
}

bool by_rank(const Candidate& a, const Candidate& b) { return a.rank < b.rank; }

// Puts the best `count` of [first, last) by rank at its front, in rank order (rows tied at the cut may
// fall on either side of it). A common word's matches are many and the best few hundred are wanted: a
// sample of the matches gives a rank that some more than `count` of them reach, they are split at it (a
// comparison each, nearly always the same way), and only those that reach it are put in order. A sample
// that misjudged leaves too few: then all are.
void order_best(std::vector<Candidate>::iterator first, std::vector<Candidate>::iterator last, std::size_t count) {
  const auto size = static_cast<std::size_t>(last - first);
  if (count >= size) {
    std::sort(first, last, by_rank);
    return;
  }
  constexpr std::size_t kSampled = 2048;
  auto cut = last;  // [first, cut) holds the best `count`
  if (size > 2 * kSampled) {
    std::vector<double> sample(kSampled);
    const std::size_t step = size / kSampled;
    for (std::size_t i = 0; i < kSampled; ++i) sample[i] = first[static_cast<std::ptrdiff_t>(i * step)].rank;
    const std::size_t within = std::min(kSampled - 1, 2 * (count * kSampled / size) + 16);
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(within), sample.end());
    const double bound = sample[within];
    const auto split = std::partition(first, last, [bound](const Candidate& c) { return c.rank <= bound; });
    if (static_cast<std::size_t>(split - first) >= count) cut = split;
  }
  const auto best_end = first + static_cast<std::ptrdiff_t>(count);
  std::nth_element(first, best_end, cut, by_rank);
  std::sort(first, best_end, by_rank);
}

// The best `limit` of [first, last) by rank and every row tied with the last of them, appended to `out`.
void best_with_ties(std::vector<Candidate>::iterator first, std::vector<Candidate>::iterator last,
                    std::size_t limit, std::vector<Candidate>& out) {
  const auto size = static_cast<std::size_t>(last - first);
  if (limit == 0) return;
  if (size <= limit) {
    out.insert(out.end(), first, last);
    return;
  }
  std::nth_element(first, first + static_cast<std::ptrdiff_t>(limit - 1), last, by_rank);
  const double cut = first[static_cast<std::ptrdiff_t>(limit - 1)].rank;
  for (auto it = first; it != last; ++it)
    if (it->rank <= cut) out.push_back(*it);
}

// Unread first: the best `limit` unread matches (with ties), or all of them and the best read ones.
// `ranked` (its unread flags set) is reordered.
std::vector<Candidate> pick(std::vector<Candidate>& ranked, std::size_t limit) {
  const auto split = std::partition(ranked.begin(), ranked.end(), [](const Candidate& c) { return c.unread; });
  const auto unread_count = static_cast<std::size_t>(split - ranked.begin());
  std::vector<Candidate> out;
  best_with_ties(ranked.begin(), split, limit, out);
  if (unread_count < limit) best_with_ties(split, ranked.end(), limit - unread_count, out);
  return out;
}

// How many mails are unread, as the store's own counters tell; where they cannot be read, counted up to
// `bound` (the index is walked, no row is handed out). Only the way the unread flags are read depends on
// it, never the answer.
Result<std::size_t> unread_count_up_to(sqlite3* db, std::size_t bound) {
  if (auto counted = sql::Stmt::prepare(db, "SELECT total(total) FROM mail_counts WHERE unread = 1"))
    if (auto row = counted->step(); row && *row) return static_cast<std::size_t>(counted->column_int64(0));
  auto stmt = sql::Stmt::prepare(
      db, "SELECT count(*) FROM (SELECT 1 FROM mails INDEXED BY idx_mails_unread WHERE unread = 1 LIMIT ?1)");
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, static_cast<std::int64_t>(bound)); !r) return fail(r.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row ? static_cast<std::size_t>(stmt->column_int64(0)) : 0;
}

// The rowids of the unread mails, ascending (the index keeps them in that order).
Result<std::vector<std::int64_t>> unread_rowids(sqlite3* db) {
  auto stmt = sql::Stmt::prepare(db, "SELECT rowid FROM mails INDEXED BY idx_mails_unread WHERE unread = 1");
  if (!stmt) return fail(stmt.error());
  std::vector<std::int64_t> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(stmt->column_int64(0));
  }
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

// Sets the unread flags of `ranked` by walking it in rowid order beside the unread set.
void mark_unread(std::vector<Candidate>& ranked, const std::vector<std::int64_t>& unread) {
  const auto by_rowid = [](const Candidate& a, const Candidate& b) { return a.rowid < b.rowid; };
  if (!std::is_sorted(ranked.begin(), ranked.end(), by_rowid)) std::sort(ranked.begin(), ranked.end(), by_rowid);
  auto u = unread.begin();
  for (Candidate& c : ranked) {
    while (u != unread.end() && *u < c.rowid) ++u;
    c.unread = u != unread.end() && *u == c.rowid;
  }
}

}  // namespace

Result<void> register_functions(sqlite3* db) {
  fts5_api* api = nullptr;
  auto stmt = sql::Stmt::prepare(db, "SELECT fts5(?1)");
  if (!stmt) return fail(stmt.error());
  if (sqlite3_bind_pointer(stmt->get(), 1, &api, "fts5_api_ptr", nullptr) != SQLITE_OK) return fail(sql::errmsg(db));
  if (auto r = stmt->step(); !r) return fail(r.error());
  if (!api) return fail("FTS5 is not available");
  if (api->xCreateFunction(api, "velmora_postings", nullptr, read_postings, nullptr) != SQLITE_OK)
    return fail(sql::errmsg(db));
  return fts_postings::keep_common_lists(db);
}

Result<std::optional<std::vector<Candidate>>> all_ranked(sqlite3* db, const std::string& match,
                                                         const std::vector<std::string>& words) {
  std::vector<Candidate> out;
  auto ranked = rank_matches(db, match, words, out);
  if (!ranked) return fail(ranked.error());
  if (*ranked == Ranked::kLeftToSql) return std::optional<std::vector<Candidate>>();
  return std::optional(std::move(out));
}

Result<std::optional<std::vector<Candidate>>> candidates(sqlite3* db, const std::string& match,
                                                         const std::vector<std::string>& words, std::uint32_t limit) {
  using Absent = std::optional<std::vector<Candidate>>;
  std::vector<Candidate>& rows = scratch().ranked;
  auto ranked = rank_matches(db, match, words, rows);
  if (!ranked) return fail(ranked.error());
  if (*ranked == Ranked::kLeftToSql) return Absent();
  if (rows.empty() || limit == 0) return std::optional(std::vector<Candidate>());

  // Few matches are asked about one by one, which costs less than counting the unread set.
  if (rows.size() > kLookupsMax) {
    auto unread_count = unread_count_up_to(db, kUnreadSetMax + 1);
    if (!unread_count) return fail(unread_count.error());
    if (*unread_count <= kUnreadSetMax) {
      auto unread = unread_rowids(db);
      if (!unread) return fail(unread.error());
      mark_unread(rows, *unread);
      return std::optional(pick(rows, limit));
    }
  }

  // Ask the best matches, some at a time in one statement, whether they are unread, until `limit` unread
  // ones and their ties are known, or every match was asked.
  auto is_unread = sql::Stmt::prepare(
      db, "SELECT value FROM json_each(?1) WHERE EXISTS (SELECT 1 FROM mails INDEXED BY idx_mails_unread "
          "WHERE unread = 1 AND rowid = value)");
  if (!is_unread) return fail(is_unread.error());
  // The matches are taken best first, in stretches put in order as they are reached: a common word has
  // tens of thousands of matches, and a search is mostly decided among its best few hundred.
  std::size_t ordered = 0;  // rows[0, ordered) are the best, in rank order
  auto order_more = [&] {
    const std::size_t to = std::min(rows.size(), std::max<std::size_t>(kFirstOrdered, ordered * 4));
    order_best(rows.begin() + static_cast<std::ptrdiff_t>(ordered), rows.end(), to - ordered);
    ordered = to;
  };
  std::vector<Candidate> found;
  std::vector<std::int64_t> unread_here;
  std::string asked_rows;
  std::size_t next = 0;  // rows[0, next) have been asked about
  while (next < rows.size() && next < kLookupsMax) {
    if (next == ordered) order_more();
    const std::size_t batch_end = std::min(ordered, next + kAskedTogether);
    asked_rows.assign(1, '[');
    for (std::size_t i = next; i < batch_end; ++i) {
      if (i != next) asked_rows += ',';
      asked_rows += std::to_string(rows[i].rowid);
    }
    asked_rows += ']';
    sqlite3_reset(is_unread->get());
    if (auto r = is_unread->bind(1, asked_rows); !r) return fail(r.error());
    unread_here.clear();
    for (;;) {
      auto row = is_unread->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      unread_here.push_back(is_unread->column_int64(0));
    }
    std::sort(unread_here.begin(), unread_here.end());
    for (; next < batch_end; ++next) {
      Candidate& c = rows[next];
      if (found.size() >= limit && c.rank > found[limit - 1].rank) return std::optional(std::move(found));
      if (std::binary_search(unread_here.begin(), unread_here.end(), c.rowid)) {
        c.unread = true;
        found.push_back(c);
      }
    }
  }
  if (next == rows.size()) return std::optional(pick(rows, limit));  // every match was asked
  // The unread matches are too few near the top to decide it that way: read the whole unread set.
  auto unread = unread_rowids(db);
  if (!unread) return fail(unread.error());
  mark_unread(rows, *unread);
  return std::optional(pick(rows, limit));
}

}  // namespace velmora::mail_search
