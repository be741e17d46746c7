// Reading one word's rows from the full-text index's pages (see fts_postings.h).
#include "database/search/fts_postings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "database/search/fts_varint.h"
#include "database/sql.h"

namespace velmora::fts_postings {
namespace {

constexpr std::int64_t kStructureId = 10;
// How a page's row id in `mails_fts_data` is made from its segment and page number.
constexpr int kPageBits = 31;
constexpr int kHeightBits = 5;
constexpr int kDoclistIndexBits = 1;
constexpr std::int64_t kMaxPage = (std::int64_t{1} << kPageBits) - 1;
// The main index's terms begin with this byte (prefix indexes use others).
constexpr char kMainIndex = '0';
// Zero bytes after each copied page, so that a varint read near the end cannot leave the buffer.
constexpr std::size_t kPadding = 16;

std::int64_t page_id(std::int64_t segment, std::int64_t page) {
  return (segment << (kPageBits + kHeightBits + kDoclistIndexBits)) + page;
}

bool get_size(const unsigned char* p, std::size_t end, std::size_t* at, std::size_t* value) {
  std::uint64_t v = 0;
  if (!fts_varint::get(p, end, at, &v) || v > std::numeric_limits<std::uint32_t>::max()) return false;
  *value = static_cast<std::size_t>(v);
  return true;
}

bool opens_quote(char c) { return c == '\'' || c == '"' || c == '`' || c == '['; }

// Where the quoted text opening at s[at] closes (a quote doubled inside it stays inside), or npos.
std::size_t quote_end(std::string_view s, std::size_t at) {
  const char close = s[at] == '[' ? ']' : s[at];
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] != close) continue;
    if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
      ++i;
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}

// A name on its own: bare (letters, digits, underscores, not opening with a digit) or quoted whole.
bool is_name(std::string_view s) {
  if (s.empty()) return false;
  if (opens_quote(s.front())) return quote_end(s, 0) == s.size() - 1;
  if (s.front() >= '0' && s.front() <= '9') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

// The arguments between the parentheses of `args`, split at the commas outside quotes; false when a
// quote or a parenthesis is left open.
bool split_arguments(std::string_view args, std::vector<std::string_view>& out) {
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const char c = args[i];
    if (opens_quote(c)) {
      i = quote_end(args, i);
      if (i == std::string_view::npos) return false;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return false;
    } else if (c == ',' && depth == 0) {
      out.push_back(trim_ascii(args.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (depth != 0) return false;
  out.push_back(trim_ascii(args.substr(start)));
  return true;
}

// FTS5's version row and the table's declaration, as declared_form_is_known reads it.
Result<bool> index_form_is_known(sqlite3* db) {
  {
    auto version = sql::Stmt::prepare(db, "SELECT v FROM mails_fts_config WHERE k = 'version'");
    if (!version) return false;
    auto row = version->step();
    if (!row) return fail(row.error());
    if (!*row || version->column_type(0) != SQLITE_INTEGER || version->column_int64(0) != kKnownVersion) return false;
  }
  auto declared = sql::Stmt::prepare(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'mails_fts'");
  if (!declared) return fail(declared.error());
  auto row = declared->step();
  if (!row) return fail(row.error());
  if (!*row) return false;
  auto text = declared->column_text(0);
  return text && declared_form_is_known(*text);
}

struct Segment {
  std::int64_t id = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

// The index's segments, newest first (the order in which FTS5 lets a newer entry win), read through
// `stmt`, the statement that reads the index's records by id.
Result<bool> read_structure(sql::Stmt& stmt, std::vector<Segment>& out) {
  out.clear();
  sqlite3_reset(stmt.get());
  if (auto r = stmt.bind(1, kStructureId); !r) return fail(r.error());
  auto row = stmt.step();
  if (!row) return fail(row.error());
  if (!*row) return false;
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt.get(), 0));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0));
  if (!p || n < 4) return false;
  static constexpr unsigned char kVersion2[4] = {0xff, 0x00, 0x00, 0x01};
  if (n >= 8 && std::memcmp(p + 4, kVersion2, 4) == 0) return false;
  std::size_t at = 4;
  std::size_t levels = 0, segments = 0;
  std::uint64_t writes = 0;
  if (!get_size(p, n, &at, &levels) || !get_size(p, n, &at, &segments) || !fts_varint::get(p, n, &at, &writes))
    return false;
  if (levels > kMaxLevels || segments > kMaxSegments) return false;
  std::vector<std::vector<Segment>> by_level(levels);
  std::size_t seen = 0;
  for (auto& level : by_level) {
    std::size_t merging = 0, count = 0;
    if (!get_size(p, n, &at, &merging) || !get_size(p, n, &at, &count)) return false;
    if (merging > count || seen + count > segments) return false;
    seen += count;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t id = 0, first = 0, last = 0;
      if (!get_size(p, n, &at, &id) || !get_size(p, n, &at, &first) || !get_size(p, n, &at, &last)) return false;
      if (id == 0 || id > 0xffff || first == 0 || static_cast<std::int64_t>(last) > kMaxPage) return false;
      level.push_back({static_cast<std::int64_t>(id), static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)});
    }
  }
  if (seen != segments) return false;
  // Level 0 holds the newest segments, and each level lists its own oldest first.
  for (auto& level : by_level)
    for (auto it = level.rbegin(); it != level.rend(); ++it) out.push_back(*it);
  return true;
}

struct Page {
  std::int64_t number = -1;
  std::vector<unsigned char> bytes;  // the page and kPadding zero bytes
  std::size_t size = 0;              // the page without padding
  std::size_t leaf = 0;              // where its term offsets begin (== size: no terms on it)

  const unsigned char* data() const { return bytes.data(); }
  bool has_terms() const { return leaf < size; }
  std::size_t first_rowid() const { return static_cast<std::size_t>(bytes[0]) << 8 | bytes[1]; }
};

enum class Step { kOk, kMissing, kBad };

// The pages of one segment, read as a doclist walks over them; the last few are kept, since a position
// list that runs onto the next page is counted before the walk moves there.
class Pages {
 public:
  explicit Pages(sqlite3_stmt* select) : select_(select) {}

  // `keep` names a page that must stay where it is (the caller still reads it).
  Result<Step> get(const Segment& segment, std::int64_t number, const Page** out,
                   std::int64_t keep = std::numeric_limits<std::int64_t>::min()) {
    for (const Page& p : kept_)
      if (p.number == number && segment_ == segment.id) {
        *out = &p;
        return Step::kOk;
      }
    if (segment_ != segment.id) {
      for (Page& p : kept_) p.number = -1;
      segment_ = segment.id;
    }
    if (number < segment.first || number > segment.last) return Step::kMissing;
    Page* slot_at = nullptr;
    for (Page& p : kept_)
      if (p.number != keep && (!slot_at || p.number < slot_at->number)) slot_at = &p;
    Page& slot = *slot_at;
    sqlite3_reset(select_);
    if (sqlite3_bind_int64(select_, 1, page_id(segment.id, number)) != SQLITE_OK)
      return fail(sqlite3_errmsg(sqlite3_db_handle(select_)));
    const int rc = sqlite3_step(select_);
    if (rc == SQLITE_DONE) return Step::kMissing;
    if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(sqlite3_db_handle(select_)));
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(select_, 0));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(select_, 0));
    if (!p || n < 4) return Step::kBad;
    slot.number = -1;
    slot.bytes.assign(p, p + n);
    slot.bytes.resize(n + kPadding, 0);
    slot.size = n;
    slot.leaf = static_cast<std::size_t>(p[2]) << 8 | p[3];
    if (slot.leaf < 4 || slot.leaf > n) return Step::kBad;
    slot.number = number;
    *out = &slot;
    return Step::kOk;
  }

 private:
  sqlite3_stmt* select_;
  std::int64_t segment_ = -1;
  std::array<Page, 4> kept_;
};

// Counts the positions of a position list, fed in pieces (page breaks fall between varints). Every
// varint ends in a byte below 0x80. A column mark is the one-byte varint 0x01 followed by the column's
// number; positions are 2 or more, so a 0x01 varint is a mark unless the varint before it was a mark
// (then it is column 1: two marks never follow each other). The lists of a common word run to
// megabytes, so eight bytes are taken at a time.
struct PositionCounter {
  int varints = 0;
  int marks = 0;
  bool ended = true;  // the byte before the next one fed ended a varint (a varint begins)
  bool one = false;   // that byte was a one-byte varint 0x01

  // Reads up to 7 bytes past p + n (the pages' padding), but counts only the first n.
  void feed(const unsigned char* p, std::size_t n) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kLow = 0x7f7f7f7f7f7f7f7fULL;
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t x = 0;
      std::memcpy(&x, p + i, 8);
      x = le64(x);
      const std::size_t valid = std::min<std::size_t>(8, n - i);
      const std::uint64_t keep = valid == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * valid)) - 1;
      // 0x80 in each byte that ends a varint, that begins one, that is 0x01.
      const std::uint64_t ends = ~x & kHigh & keep;
      const std::uint64_t begins = (ends << 8) | (ended ? 0x80 : 0);
      const std::uint64_t y = x ^ kOnes;
      const std::uint64_t is_one = ~(((y & kLow) + kLow) | y | kLow);
      const std::uint64_t ones = is_one & begins & keep;
      const std::uint64_t mark = ones & ~((ones << 8) | (one ? 0x80 : 0));
      varints += high_bits(ends);
      marks += high_bits(mark);
      const unsigned last = 8 * static_cast<unsigned>(valid) - 1;
      ended = (ends >> last) & 1;
      one = (ones >> last) & 1;
    }
  }
  bool complete() const { return ended && varints >= 2 * marks; }
  int count() const { return varints - 2 * marks; }

  // The number of bytes of `mask` with their 0x80 bit set (no other bit is): without a popcount
  // instruction in the baseline instruction set, one multiplication adds the eight bits up.
  static int high_bits(std::uint64_t mask) { return static_cast<int>(((mask >> 7) * kOnes) >> 56); }
  static constexpr std::uint64_t kOnes = 0x0101010101010101ULL;

  static std::uint64_t le64(std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) return v;
    else return __builtin_bswap64(v);
  }
};
static_assert(kPadding >= 8, "the position counter reads whole words past a list's end");

// Where a page's doclist data ends: its first term, or past the page when it has none.
std::size_t doclist_end(const Page& page, bool* ok) {
  if (!page.has_terms()) return page.size + 1;
  std::size_t at = page.leaf;
  std::size_t first = 0;
  *ok = get_size(page.data(), page.size, &at, &first);
  return first;
}

// Finds `term` on its page of `segment` and appends its doclist's entries to `out` (count 0: the row
// was removed). kMissing: the segment does not hold the term.
Result<Step> read_segment(sqlite3_stmt* find_page, Pages& pages, const Segment& segment, std::string_view term,
                          std::vector<Posting>& out) {
  sqlite3_reset(find_page);
  sqlite3_bind_int64(find_page, 1, segment.id);
  sqlite3_bind_blob(find_page, 2, term.data(), static_cast<int>(term.size()), SQLITE_STATIC);
  std::int64_t number = 1;
  const int rc = sqlite3_step(find_page);
  if (rc == SQLITE_ROW) number = sqlite3_column_int64(find_page, 0) >> 1;
  else if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(sqlite3_db_handle(find_page)));
  sqlite3_reset(find_page);
  if (number < segment.first) number = segment.first;

  const Page* page = nullptr;
  auto got = pages.get(segment, number, &page);
  if (!got) return fail(got.error());
  if (*got != Step::kOk) return *got == Step::kMissing ? Step::kMissing : Step::kBad;
  if (!page->has_terms()) return Step::kBad;

  // The term on its page: terms are kept in order, each after the first as the length it shares with
  // the one before, then its own bytes.
  const unsigned char* a = page->data();
  std::size_t index_at = page->leaf;
  std::size_t term_at = 0;
  if (!get_size(a, page->size, &index_at, &term_at)) return Step::kBad;
  std::string current;
  std::size_t at = 0;
  std::size_t end = 0;  // where the found term's doclist ends on this page
  for (bool first = true;; first = false) {
    at = term_at;
    std::size_t keep = 0, fresh = 0;
    if (!first && !get_size(a, page->leaf, &at, &keep)) return Step::kBad;
    if (!get_size(a, page->leaf, &at, &fresh)) return Step::kBad;
    if (keep > current.size() || fresh == 0 || at + fresh > page->leaf) return Step::kBad;
    current.resize(keep);
    current.append(reinterpret_cast<const char*>(a + at), fresh);
    at += fresh;
    std::size_t next_term = page->size + 1;
    if (index_at < page->size) {
      std::size_t delta = 0;
      if (!get_size(a, page->size, &index_at, &delta)) return Step::kBad;
      next_term = term_at + delta;
    }
    const int order = current.compare(term);
    if (order == 0) {
      end = next_term;
      break;
    }
    if (order > 0 || next_term > page->size) return Step::kMissing;
    term_at = next_term;
  }

  // The doclist: the first row id in full, then deltas, each followed by its position list's size
  // (bytes times two, plus one for the delete flag) and the list. A page the doclist continues on
  // starts with the rest of a position list, and its header points at its first row id, given in full.
  auto next_page_with_rowid = [&](std::int64_t from, std::uint64_t* rowid) -> Result<Step> {
    for (std::int64_t n = from + 1;; ++n) {
      const Page* next = nullptr;
      auto r = pages.get(segment, n, &next);
      if (!r) return fail(r.error());
      if (*r != Step::kOk) return *r;
      const std::size_t first_rowid = next->first_rowid();
      if (first_rowid != 0 && first_rowid < next->leaf) {
        bool ok = true;
        end = doclist_end(*next, &ok);
        at = first_rowid;
        if (!ok || !fts_varint::get(next->data(), next->leaf, &at, rowid)) return Step::kBad;
        page = next;
        return Step::kOk;
      }
      if (next->has_terms()) return Step::kMissing;  // the next term begins: the doclist ended
    }
  };

  std::uint64_t rowid = 0;
  if (at >= page->leaf) {
    // The term ended its page: its first row id opens the next one.
    const Page* next = nullptr;
    auto r = pages.get(segment, page->number + 1, &next);
    if (!r) return fail(r.error());
    if (*r != Step::kOk) return Step::kBad;
    bool ok = true;
    end = doclist_end(*next, &ok);
    at = 4;
    if (!ok || !fts_varint::get(next->data(), next->leaf, &at, &rowid)) return Step::kBad;
    page = next;
  } else if (!fts_varint::get(a, page->leaf, &at, &rowid)) {
    return Step::kBad;
  }
  for (;;) {
    std::size_t size = 0;
    if (!get_size(page->data(), page->leaf, &at, &size)) return Step::kBad;
    size >>= 1;
    if (rowid > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Step::kBad;
    // Count the list where it lies: this page, then the following pages' bodies.
    PositionCounter counter;
    std::size_t left = size;
    std::size_t piece = std::min(left, page->leaf - at);
    counter.feed(page->data() + at, piece);
    left -= piece;
    for (std::int64_t n = page->number + 1; left > 0; ++n) {
      const Page* more = nullptr;
      auto r = pages.get(segment, n, &more, page->number);
      if (!r) return fail(r.error());
      if (*r != Step::kOk) return Step::kBad;
      piece = std::min(left, more->leaf - 4);
      counter.feed(more->data() + 4, piece);
      left -= piece;
    }
    if (!counter.complete()) return Step::kBad;
    // Rows rise: a page's first row id is given in full and could say otherwise, and a delta that
    // wraps around would too; the merge of the segments relies on it.
    if (!out.empty() && static_cast<std::int64_t>(rowid) <= out.back().rowid) return Step::kBad;
    out.push_back({static_cast<std::int64_t>(rowid), counter.count()});

    const std::size_t after = at + size;
    if (after < page->leaf) {
      if (after >= end) return Step::kOk;
      at = after;
      std::uint64_t delta = 0;
      if (!fts_varint::get(page->data(), page->leaf, &at, &delta) || delta == 0) return Step::kBad;
      rowid += delta;
    } else {
      auto r = next_page_with_rowid(page->number, &rowid);
      if (!r) return fail(r.error());
      if (*r == Step::kMissing) return Step::kOk;  // no more rows for this term in the segment
      if (*r != Step::kOk) return Step::kBad;
    }
  }
}

// Thread-local buffers: a common word has tens of thousands of rows in each of several segments.
struct Scratch {
  std::vector<Segment> segments;
  std::vector<std::vector<Posting>> lists;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The segments' lists (newest first) as one: for a row in several, the newest entry; rows whose entry
// has no positions are left out. Runs of rows below every other list's next row are copied whole, so
// segments of separate row ranges cost little more than one.
void merge(const std::vector<std::vector<Posting>>& lists, std::size_t count, std::vector<Posting>& out) {
  std::vector<std::size_t> at(count, 0);
  auto copy_kept = [&](const std::vector<Posting>& list, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (list[i].count > 0) out.push_back(list[i]);
  };
  if (count == 1) {
    copy_kept(lists[0], 0, lists[0].size());
    return;
  }
  for (;;) {
    std::size_t best = count;
    for (std::size_t j = 0; j < count; ++j)
      if (at[j] < lists[j].size() && (best == count || lists[j][at[j]].rowid < lists[best][at[best]].rowid)) best = j;
    if (best == count) return;
    const std::int64_t row = lists[best][at[best]].rowid;
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    for (std::size_t j = 0; j < count; ++j) {
      if (j == best) continue;
      if (at[j] < lists[j].size() && lists[j][at[j]].rowid == row) ++at[j];  // an older entry of the row
      if (at[j] < lists[j].size()) next = std::min(next, lists[j][at[j]].rowid);
    }
    const auto& list = lists[best];
    const auto stop = std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(at[best]), list.end(), next,
                                       [](const Posting& p, std::int64_t r) { return p.rowid < r; });
    const auto to = static_cast<std::size_t>(stop - list.begin());
    copy_kept(list, at[best], to);
    at[best] = to;
  }
}

}  // namespace

bool declared_form_is_known(std::string_view create_sql) {
  const std::string text = ascii_lower(create_sql);
  // The keyword USING as a word of its own, and the module named after it.
  std::size_t using_at = std::string::npos;
  for (std::size_t at = text.find("using"); at != std::string::npos; at = text.find("using", at + 1))
    if (at > 0 && is_ascii_white_space(text[at - 1]) && at + 5 < text.size() && is_ascii_white_space(text[at + 5])) {
      using_at = at;
      break;
    }
  if (using_at == std::string::npos) return false;
  const std::size_t open = text.find('(', using_at);
  const std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  if (trim_ascii(std::string_view(text).substr(using_at + 5, open - using_at - 5)) != "fts5") return false;
  if (!trim_ascii(std::string_view(text).substr(close + 1)).empty()) return false;
  std::vector<std::string_view> args;
  if (!split_arguments(create_sql.substr(open + 1, close - open - 1), args)) return false;
  bool columns = false;
  for (std::string_view arg : args) {
    std::size_t equals = std::string_view::npos;
    for (std::size_t i = 0; i < arg.size() && equals == std::string_view::npos; ++i) {
      if (opens_quote(arg[i])) {
        i = quote_end(arg, i);
        if (i == std::string_view::npos) return false;
      } else if (arg[i] == '=') {
        equals = i;
      }
    }
    if (equals == std::string_view::npos) {
      if (!is_name(arg)) return false;
      columns = true;
      continue;
    }
    const std::string key = ascii_lower(trim_ascii(arg.substr(0, equals)));
    if ((key != "content" && key != "content_rowid") || trim_ascii(arg.substr(equals + 1)).empty()) return false;
  }
  return columns;
}

Result<Read> read_token(sqlite3* db, std::string_view token, std::vector<Posting>& out) {
  out.clear();
  auto known = index_form_is_known(db);
  if (!known) return fail(known.error());
  if (!*known) return Read::kUnknownForm;
  Scratch& s = scratch();
  auto select = sql::Stmt::prepare(db, "SELECT block FROM mails_fts_data WHERE id = ?1");
  if (!select) return fail(select.error());
  auto structure = read_structure(*select, s.segments);
  if (!structure) return fail(structure.error());
  if (!*structure) return Read::kUnknownForm;

  auto find_page = sql::Stmt::prepare(
      db, "SELECT pgno FROM mails_fts_idx WHERE segid = ?1 AND term <= ?2 ORDER BY term DESC LIMIT 1");
  if (!find_page) return fail(find_page.error());
  std::string term;
  term.reserve(token.size() + 1);
  term.push_back(kMainIndex);
  term.append(token);

  Pages pages(select->get());
  if (s.lists.size() < s.segments.size()) s.lists.resize(s.segments.size());
  std::size_t used = 0;
  for (const Segment& segment : s.segments) {
    auto& list = s.lists[used];
    list.clear();
    auto r = read_segment(find_page->get(), pages, segment, term, list);
    if (!r) return fail(r.error());
    if (*r == Step::kBad) return Read::kUnknownForm;
    if (*r == Step::kOk && !list.empty()) ++used;
  }
  if (used > 0) merge(s.lists, used, out);
  return Read::kDone;
}

}  // namespace velmora::fts_postings
