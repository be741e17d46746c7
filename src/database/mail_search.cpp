// The search order computed from one pass over the postings (see mail_search.h).
#include "database/mail_search.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "database/mail_index.h"
#include "database/sql.h"

namespace velmora::mail_search {
namespace {

constexpr const char* kPointerType = "velmora_postings";
// Below this many matches FTS5 ranks them about as fast itself.
constexpr std::size_t kMinMatches = 512;
// An unread set up to this size is read whole; a larger one is asked row by row, best match first,
// until that has asked this many rows.
constexpr std::size_t kUnreadSetMax = 8192;
constexpr std::size_t kLookupsMax = 4096;

struct Posting {
  std::int64_t rowid;
  int count;  // instances of the phrase in the row
};

struct Postings {
  std::vector<std::vector<Posting>> phrases;
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  bool read = false;
  bool usable = true;
};

int collect_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto* list = static_cast<std::vector<Posting>*>(user);
  int count = 0;
  if (int rc = api->xInstCount(fts, &count); rc != SQLITE_OK) return rc;
  list->push_back({api->xRowid(fts), count});
  return SQLITE_OK;
}

// velmora_postings(mails_fts, target): on the first row of a MATCH query, reads every row of each of
// the query's phrases into `target`, with the table's row and token totals.
void read_postings(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                   sqlite3_value** argv) {
  auto* out = argc == 1 ? static_cast<Postings*>(sqlite3_value_pointer(argv[0], kPointerType)) : nullptr;
  if (!out) {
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
  out->phrases.resize(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; rc == SQLITE_OK && i < count; ++i) {
    if (api->xPhraseSize(fts, i) <= 0) {
      out->usable = false;
      break;
    }
    rc = api->xQueryPhrase(fts, i, &out->phrases[static_cast<std::size_t>(i)], collect_row);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_int(ctx, 1);
}

std::uint32_t read_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The rows that hold every phrase, with their bm25 value; absent when this search is left to SQL.
Result<std::optional<std::vector<Candidate>>> rank_matches(sqlite3* db, const std::string& match,
                                                           std::size_t min_matches) {
  using Absent = std::optional<std::vector<Candidate>>;
  Postings postings;
  {
    auto stmt = sql::Stmt::prepare(db, "SELECT velmora_postings(mails_fts, ?2) FROM mails_fts WHERE mails_fts MATCH ?1 LIMIT 1");
    if (!stmt) return Absent();
    if (!stmt->bind(1, match)) return Absent();
    if (sqlite3_bind_pointer(stmt->get(), 2, &postings, kPointerType, nullptr) != SQLITE_OK) return Absent();
    auto row = stmt->step();
    if (!row) return Absent();  // SQL reports the query's own errors
    if (!*row) return std::optional(std::vector<Candidate>());
  }
  if (!postings.usable || postings.phrases.empty() || postings.rows <= 0) return Absent();

  // Rows in all phrases: a merge by rowid, driven by the shortest list.
  const std::size_t phrases = postings.phrases.size();
  std::vector<std::size_t> order(phrases);
  for (std::size_t i = 0; i < phrases; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return postings.phrases[a].size() < postings.phrases[b].size(); });
  const auto& base = postings.phrases[order[0]];
  std::vector<std::size_t> at(phrases, 0);
  std::vector<std::int64_t> rowids;
  std::vector<int> counts;  // phrases per match, in phrase order
  rowids.reserve(base.size());
  counts.reserve(base.size() * phrases);
  std::vector<int> row_counts(phrases);
  for (const Posting& p : base) {
    bool all = true;
    row_counts[order[0]] = p.count;
    for (std::size_t k = 1; k < phrases && all; ++k) {
      const auto& list = postings.phrases[order[k]];
      std::size_t& i = at[order[k]];
      while (i < list.size() && list[i].rowid < p.rowid) ++i;
      if (i == list.size() || list[i].rowid != p.rowid) all = false;
      else row_counts[order[k]] = list[i].count;
    }
    if (!all) continue;
    rowids.push_back(p.rowid);
    counts.insert(counts.end(), row_counts.begin(), row_counts.end());
  }
  if (rowids.size() < min_matches) return Absent();

  // The token count of every matching row, from the blocks they lie in.
  std::vector<std::vector<unsigned char>> blocks;
  {
    auto stmt = sql::Stmt::prepare(db, "SELECT block, sizes FROM mails_fts_lengths");
    if (!stmt) return Absent();
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      const std::int64_t block = stmt->column_int64(0);
      const int bytes = sqlite3_column_bytes(stmt->get(), 1);
      if (block < 0 || block > (INT32_MAX / mail_index::kLengthsPerBlock) ||
          bytes != mail_index::kLengthsPerBlock * 4)
        return Absent();
      if (blocks.size() <= static_cast<std::size_t>(block)) blocks.resize(static_cast<std::size_t>(block) + 1);
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt->get(), 1));
      blocks[static_cast<std::size_t>(block)].assign(p, p + bytes);
    }
  }

  // bm25 as FTS5 computes it (fts5_aux.c), operation for operation, so that the values are equal.
  const double k1 = 1.2;
  const double b = 0.75;
  const sqlite3_int64 nRow = postings.rows;
  const double avgdl = (double)postings.tokens / (double)nRow;
  std::vector<double> idf(phrases);
  for (std::size_t i = 0; i < phrases; ++i) {
    const auto nHit = static_cast<sqlite3_int64>(postings.phrases[i].size());
    double value = std::log((nRow - nHit + 0.5) / (nHit + 0.5));
    if (value <= 0.0) value = 1e-6;
    idf[i] = value;
  }
  std::vector<Candidate> out(rowids.size());
  for (std::size_t m = 0; m < rowids.size(); ++m) {
    const std::int64_t rowid = rowids[m];
    const auto block = static_cast<std::size_t>(rowid / mail_index::kLengthsPerBlock);
    if (rowid <= 0 || block >= blocks.size() || blocks[block].empty()) return Absent();
    const std::uint32_t length = read_u32(blocks[block].data() + 4 * (rowid % mail_index::kLengthsPerBlock));
    if (length == 0) return Absent();  // a row written past the lengths: let FTS5 rank it
    const double D = (double)length;
    double score = 0.0;
    for (std::size_t i = 0; i < phrases; ++i) {
      const double freq = (double)counts[m * phrases + i];
      score += idf[i] * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / avgdl)));
    }
    out[m] = {rowid, false, -1.0 * score};
  }
  return std::optional(std::move(out));
}

// The best `limit` of `rows` by rank and every row tied with the last of them.
std::vector<Candidate> best_with_ties(std::vector<Candidate> rows, std::size_t limit) {
  if (rows.size() <= limit || limit == 0) return limit == 0 ? std::vector<Candidate>() : rows;
  auto by_rank = [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; };
  std::nth_element(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(limit - 1), rows.end(), by_rank);
  const double cut = rows[limit - 1].rank;
  std::vector<Candidate> out;
  for (const Candidate& c : rows)
    if (c.rank <= cut) out.push_back(c);
  return out;
}

// Unread first: the best `limit` unread matches (with ties), or all of them and the best read ones.
std::vector<Candidate> pick(const std::vector<Candidate>& ranked, const std::unordered_set<std::int64_t>& unread,
                            std::size_t limit) {
  std::vector<Candidate> first, second;
  for (Candidate c : ranked) {
    c.unread = unread.contains(c.rowid);
    (c.unread ? first : second).push_back(c);
  }
  if (first.size() >= limit) return best_with_ties(std::move(first), limit);
  std::vector<Candidate> out = std::move(first);
  const std::size_t rest = limit - out.size();
  for (const Candidate& c : best_with_ties(std::move(second), rest)) out.push_back(c);
  return out;
}

// The rowids of the unread mails; absent when there are more than `at_most` (0: no bound).
Result<std::optional<std::unordered_set<std::int64_t>>> unread_rowids(sqlite3* db, std::size_t at_most) {
  auto stmt = sql::Stmt::prepare(db, "SELECT rowid FROM mails INDEXED BY idx_mails_unread WHERE unread = 1 LIMIT ?1");
  if (!stmt) return fail(stmt.error());
  const std::int64_t limit = at_most == 0 ? -1 : static_cast<std::int64_t>(at_most) + 1;
  if (auto r = stmt->bind(1, limit); !r) return fail(r.error());
  std::unordered_set<std::int64_t> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.insert(stmt->column_int64(0));
  }
  if (at_most != 0 && out.size() > at_most) return std::optional<std::unordered_set<std::int64_t>>();
  return std::optional(std::move(out));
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
  return {};
}

Result<std::optional<std::vector<Candidate>>> all_ranked(sqlite3* db, const std::string& match) {
  return rank_matches(db, match, 0);
}

Result<std::optional<std::vector<Candidate>>> candidates(sqlite3* db, const std::string& match, std::uint32_t limit) {
  using Absent = std::optional<std::vector<Candidate>>;
  auto ranked = rank_matches(db, match, kMinMatches);
  if (!ranked) return fail(ranked.error());
  if (!*ranked) return Absent();
  std::vector<Candidate>& rows = **ranked;
  if (rows.empty() || limit == 0) return std::optional(std::vector<Candidate>());

  auto small_set = unread_rowids(db, kUnreadSetMax);
  if (!small_set) return fail(small_set.error());
  if (*small_set) return std::optional(pick(rows, **small_set, limit));

  // Many unread mails: ask the best matches one by one whether they are unread, until `limit` unread
  // ones and their ties are known.
  auto is_unread = sql::Stmt::prepare(db, "SELECT 1 FROM mails INDEXED BY idx_mails_unread WHERE unread = 1 AND rowid = ?1");
  if (!is_unread) return fail(is_unread.error());
  auto worse = [](const Candidate& a, const Candidate& b) { return a.rank > b.rank; };
  std::make_heap(rows.begin(), rows.end(), worse);
  std::vector<Candidate> found;
  std::size_t asked = 0;
  auto end = rows.end();
  while (end != rows.begin()) {
    const Candidate& best = rows.front();
    if (found.size() >= limit && best.rank > found[limit - 1].rank) {
      return std::optional(std::move(found));
    }
    if (++asked > kLookupsMax) break;
    sqlite3_reset(is_unread->get());
    if (auto r = is_unread->bind(1, best.rowid); !r) return fail(r.error());
    auto row = is_unread->step();
    if (!row) return fail(row.error());
    std::pop_heap(rows.begin(), end, worse);
    --end;
    if (*row) {
      end->unread = true;
      found.push_back(*end);
    }
  }
  // The unread matches are too few near the top to decide it that way: read the whole unread set.
  auto whole = unread_rowids(db, 0);
  if (!whole) return fail(whole.error());
  if (!*whole) return Absent();
  return std::optional(pick(rows, **whole, limit));
}

}  // namespace velmora::mail_search
