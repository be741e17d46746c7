// Reading one word's rows from the full-text index's pages (see fts_postings.h).
#include "database/search/fts_postings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/ascii.h"
#include "database/cipher_vfs.h"
#include "database/search/fts_varint.h"
#include "database/search/mail_index.h"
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
  bool operator==(const Segment&) const = default;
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

enum class Step { kOk, kMissing, kBad };

// A fetched page: where its bytes lie among the fetched bytes (followed by kPadding zero bytes).
struct PageAt {
  std::size_t offset = 0;
  std::size_t size = 0;  // the page without padding
  std::size_t leaf = 0;  // where its term offsets begin (== size: no terms on it)
};

// Bytes appended without being zeroed first: a common word's pages come to a megabyte.
class Bytes {
 public:
  const unsigned char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  void cut(std::size_t size) { size_ = std::min(size, size_); }
  // Empty; its memory kept for the next use unless there is more of it than `kept`.
  void reset(std::size_t kept) {
    size_ = 0;
    if (capacity_ > kept) {
      data_.reset();
      capacity_ = 0;
    }
  }
  // Room for `n` more bytes at the end, uninitialized.
  unsigned char* extend(std::size_t n) {
    if (n > capacity_ - size_) {
      const std::size_t capacity = std::max({size_ + n, 2 * capacity_, std::size_t{1} << 16});
      auto grown = std::make_unique_for_overwrite<unsigned char[]>(capacity);
      if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    unsigned char* at = data_.get() + size_;
    size_ += n;
    return at;
  }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The pages of a search, copied out of the index one after another: a doclist is read from them once
// they are all fetched, so that the reading needs the connection no more.
struct Fetched {
  Bytes bytes;
  std::vector<PageAt> pages;
};

// A page as the doclist's reader sees it.
struct Page {
  std::int64_t number = -1;
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  std::size_t leaf = 0;

  const unsigned char* data() const { return bytes; }
  bool has_terms() const { return leaf < size; }
  std::size_t first_rowid() const { return static_cast<std::size_t>(bytes[0]) << 8 | bytes[1]; }
};

// Reads the index's pages by id: through one blob handle, moved from row to row (a statement's step
// costs more, and copies a page of this size twice), and through `select`, the statement that reads a
// record by id, for a row the handle cannot open (absent, or not a blob), so that such a row reads as
// the statement reads it.
class PageSource {
 public:
  PageSource(sqlite3* db, sqlite3_stmt* select) : db_(db), select_(select) {}
  ~PageSource() {
    if (blob_) sqlite3_blob_close(blob_);
  }
  PageSource(const PageSource&) = delete;
  PageSource& operator=(const PageSource&) = delete;

  // Appends page `number` of `segment` to `into`.
  Result<Step> fetch(const Segment& segment, std::int64_t number, Fetched& into) {
    if (number < segment.first || number > segment.last) return Step::kMissing;
    const std::int64_t id = page_id(segment.id, number);
    int rc = SQLITE_ERROR;
    if (blob_) {
      rc = sqlite3_blob_reopen(blob_, id);
      if (rc != SQLITE_OK) close();
    }
    if (!blob_) rc = sqlite3_blob_open(db_, "main", "mails_fts_data", "block", id, 0, &blob_);
    if (rc != SQLITE_OK) {
      close();
      return fetch_by_select(id, into);
    }
    const int n = sqlite3_blob_bytes(blob_);
    if (n < 4) return Step::kBad;
    unsigned char* to = append(into, static_cast<std::size_t>(n));
    if (sqlite3_blob_read(blob_, to, n, 0) != SQLITE_OK) {
      into.bytes.cut(into.bytes.size() - static_cast<std::size_t>(n) - kPadding);
      return fail(sqlite3_errmsg(db_));
    }
    return add_page(into, static_cast<std::size_t>(n));
  }

  // Appends the pages of `segment` from `number` on, up to and with the first that holds a term. The
  // step that ended the run: kOk at a page that holds a term, else what the page after the last one
  // appended is.
  Result<Step> fetch_run(const Segment& segment, std::int64_t number, Fetched& into) {
    for (std::int64_t n = number;; ++n) {
      auto next = fetch(segment, n, into);
      if (!next) return fail(next.error());
      if (*next != Step::kOk) return *next;
      const PageAt& fetched = into.pages.back();
      if (fetched.leaf < fetched.size) return Step::kOk;
    }
  }

 private:
  void close() {
    if (blob_) sqlite3_blob_close(blob_);
    blob_ = nullptr;
  }

  Result<Step> fetch_by_select(std::int64_t id, Fetched& into) {
    sqlite3_reset(select_);
    if (sqlite3_bind_int64(select_, 1, id) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
    const int rc = sqlite3_step(select_);
    if (rc == SQLITE_DONE) return Step::kMissing;
    if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(db_));
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(select_, 0));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(select_, 0));
    if (!p || n < 4) return Step::kBad;
    std::memcpy(append(into, n), p, n);
    sqlite3_reset(select_);
    return add_page(into, n);
  }

  // Room for `n` bytes and the padding at the end of `into.bytes`; the padding zeroed.
  static unsigned char* append(Fetched& into, std::size_t n) {
    unsigned char* at = into.bytes.extend(n + kPadding);
    std::memset(at + n, 0, kPadding);
    return at;
  }

  // The page just appended, kept when its header holds.
  static Step add_page(Fetched& into, std::size_t n) {
    const std::size_t at = into.bytes.size() - n - kPadding;
    const unsigned char* p = into.bytes.data() + at;
    const std::size_t leaf = static_cast<std::size_t>(p[2]) << 8 | p[3];
    if (leaf < 4 || leaf > n) {
      into.bytes.cut(at);
      return Step::kBad;
    }
    into.pages.push_back({at, n, leaf});
    return Step::kOk;
  }

  sqlite3* db_;
  sqlite3_stmt* select_;
  sqlite3_blob* blob_ = nullptr;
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
    for (std::size_t i = 0; i < n; i += 8) {
      const std::size_t valid = std::min<std::size_t>(8, n - i);
      const std::uint64_t keep = valid == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * valid)) - 1;
      const std::uint64_t ends = ~load(p + i) & kHigh & keep;
      const std::uint64_t ones = one_bytes(load(p + i)) & ((ends << 8) | (ended ? 0x80 : 0)) & keep;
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

  static constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  static constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  static constexpr std::uint64_t kLow = 0x7f7f7f7f7f7f7f7fULL;

  static std::uint64_t load(const unsigned char* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) return v;
    else return __builtin_bswap64(v);
  }
  // 0x80 in each byte of `x` that is 0x01, nothing elsewhere.
  static std::uint64_t one_bytes(std::uint64_t x) {
    const std::uint64_t y = x ^ kOnes;
    return ~(((y & kLow) + kLow) | y | kLow);
  }
  // The number of bytes of `mask` with their 0x80 bit set (no other bit is): without a popcount
  // instruction in the baseline instruction set, one multiplication adds the eight bits up.
  static int high_bits(std::uint64_t mask) { return static_cast<int>(((mask >> 7) * kOnes) >> 56); }
};
static_assert(kPadding >= 8, "the position counter reads whole words past a list's end");

// The bytes of a short list as bits, byte i as bit i: those that end a varint (below 0x80), and those
// that are 0x01. Reads 16 bytes from p (a page is followed by that much padding).
struct ByteBits {
  unsigned ends = 0;
  unsigned ones = 0;
};
inline ByteBits byte_bits(const unsigned char* p) {
  ByteBits bits;
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  bits.ends = ~static_cast<unsigned>(_mm_movemask_epi8(v)) & 0xffff;
  bits.ones = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(1))));
#else
  for (unsigned i = 0; i < 16; ++i) {
    bits.ends |= static_cast<unsigned>(p[i] < 0x80) << i;
    bits.ones |= static_cast<unsigned>(p[i] == 0x01) << i;
  }
#endif
  return bits;
}

// The number of bits set in a 16-bit value (the baseline instruction set has no popcount instruction).
inline int bits16(unsigned x) {
  static constexpr auto kBits = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(std::popcount(i));
    return t;
  }();
  return kBits[x & 0xff] + kBits[(x >> 8) & 0xff];
}

constexpr std::size_t kShortList = 16;
static_assert(kPadding >= kShortList, "a short list is read as 16 bytes, whatever its length");

// The positions of a whole position list of `n` bytes at `p`, as PositionCounter counts them, or -1 when
// the list does not parse. Most lists are a column mark and a few positions: those of up to 16 bytes are
// counted on their bits in one step.
inline int list_positions(const unsigned char* p, std::size_t n) {
  if (n > kShortList) {
    PositionCounter counter;
    counter.feed(p, n);
    return counter.complete() ? counter.count() : -1;
  }
  const unsigned keep = (1u << n) - 1;
  const ByteBits bits = byte_bits(p);
  const unsigned ends = bits.ends & keep;
  // The last byte ends a varint (an empty list: nothing runs past it).
  if (!((((ends << 1) | 1) >> n) & 1)) return -1;
  const unsigned ones = bits.ones & ((ends << 1) | 1) & keep;
  const unsigned mark = ones & ~(ones << 1);
  const int varints = bits16(ends);
  const int marks = bits16(mark);
  return varints >= 2 * marks ? varints - 2 * marks : -1;
}

// The varint at p[*at] (below `end`), the one-byte case, by far the most frequent in a doclist, first.
inline bool get_small(const unsigned char* p, std::size_t end, std::size_t* at, std::uint64_t* value) {
  if (*at < end && p[*at] < 0x80) {
    *value = p[(*at)++];
    return true;
  }
  return fts_varint::get(p, end, at, value);
}

// Where a page's doclist data ends: its first term, or past the page when it has none.
std::size_t doclist_end(const Page& page, bool* ok) {
  if (!page.has_terms()) return page.size + 1;
  std::size_t at = page.leaf;
  std::size_t first = 0;
  *ok = get_size(page.data(), page.size, &at, &first);
  return first;
}

// One segment's doclist of a token, its pages fetched: pages [pages_begin, pages_end) of the fetched ones
// are the segment's pages from `first` on, and the doclist begins at `at` on the first of them (past the
// term) and ends there at `end`, or runs on. `after` is what the segment's next page is to the reader:
// absent (the segment or its pages end there) or not to be read (a doclist reaches no further than the
// first page after its own that holds a term).
struct Doclist {
  std::size_t token = 0;
  std::int64_t first = 0;
  std::size_t pages_begin = 0, pages_end = 0;
  std::size_t at = 0;
  std::size_t end = 0;
  Step after = Step::kBad;
  std::size_t segment = 0;  // its segment's place in the structure (newest first)
  bool proved = false;      // no page fetched: the list kept of it still holds (see PageProof)
};

// What a list kept from an earlier reading of a segment's doclist knows of the pages it was read from:
// the segment as the structure gave it, and the pages the doclist began and ended on, byte for byte
// (the end page is where the next term begins, or the segment's last page). A segment's number alone
// proves nothing: FTS5 gives the numbers of merged segments to new ones.
struct PageProof {
  Segment segment;
  std::int64_t start = 0, end = 0;
  std::vector<unsigned char> start_bytes, end_bytes;  // end_bytes empty when end == start
};

bool same_bytes(const Fetched& fetched, const PageAt& page, const std::vector<unsigned char>& bytes) {
  return page.size == bytes.size() && std::memcmp(fetched.bytes.data() + page.offset, bytes.data(), bytes.size()) == 0;
}

// Finds `term` in `segment` and fetches the pages its doclist lies on into `into`; kMissing: the segment
// does not hold the term (nothing is kept of it). With `proof`, a kept list's, the page the term is
// looked up on is compared with it first: when it and the doclist's last page are the kept ones, the
// doclist is marked proved and no page of it is kept in `into`.
Result<Step> fetch_doclist(sqlite3_stmt* find_page, PageSource& source, const Segment& segment, std::string_view term,
                           Fetched& into, Doclist& doclist, const PageProof* proof = nullptr) {
  sqlite3_reset(find_page);
  sqlite3_bind_int64(find_page, 1, segment.id);
  sqlite3_bind_blob(find_page, 2, term.data(), static_cast<int>(term.size()), SQLITE_STATIC);
  std::int64_t number = 1;
  const int rc = sqlite3_step(find_page);
  if (rc == SQLITE_ROW) number = sqlite3_column_int64(find_page, 0) >> 1;
  else if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(sqlite3_db_handle(find_page)));
  sqlite3_reset(find_page);
  if (number < segment.first) number = segment.first;

  const std::size_t pages_before = into.pages.size();
  const std::size_t bytes_before = into.bytes.size();
  auto got = source.fetch(segment, number, into);
  if (!got) return fail(got.error());
  if (*got != Step::kOk) return *got;
  auto forget = [&](Step step) {
    into.pages.resize(pages_before);
    into.bytes.cut(bytes_before);
    return step;
  };
  if (proof && proof->segment.id == segment.id && proof->segment.first == segment.first &&
      proof->segment.last == segment.last && proof->start == number &&
      same_bytes(into, into.pages.back(), proof->start_bytes)) {
    bool same = proof->end == number;
    if (!same) {
      const std::size_t end_pages = into.pages.size(), end_bytes = into.bytes.size();
      auto end_page = source.fetch(segment, proof->end, into);
      if (!end_page) return fail(end_page.error());
      same = *end_page == Step::kOk && same_bytes(into, into.pages.back(), proof->end_bytes);
      into.pages.resize(end_pages);
      into.bytes.cut(end_bytes);
    }
    if (same) {
      forget(Step::kOk);
      doclist.proved = true;
      return Step::kOk;
    }
  }
  const PageAt& at_page = into.pages.back();
  const Page page{number, into.bytes.data() + at_page.offset, at_page.size, at_page.leaf};
  if (!page.has_terms()) return forget(Step::kBad);

  // The term on its page: terms are kept in order, each after the first as the length it shares with
  // the one before, then its own bytes.
  const unsigned char* a = page.data();
  std::size_t index_at = page.leaf;
  std::size_t term_at = 0;
  if (!get_size(a, page.size, &index_at, &term_at)) return forget(Step::kBad);
  std::string current;
  std::size_t at = 0;
  std::size_t end = 0;  // where the found term's doclist ends on this page
  for (bool first = true;; first = false) {
    at = term_at;
    std::size_t keep = 0, fresh = 0;
    if (!first && !get_size(a, page.leaf, &at, &keep)) return forget(Step::kBad);
    if (!get_size(a, page.leaf, &at, &fresh)) return forget(Step::kBad);
    if (keep > current.size() || fresh == 0 || at + fresh > page.leaf) return forget(Step::kBad);
    current.resize(keep);
    current.append(reinterpret_cast<const char*>(a + at), fresh);
    at += fresh;
    std::size_t next_term = page.size + 1;
    if (index_at < page.size) {
      std::size_t delta = 0;
      if (!get_size(a, page.size, &index_at, &delta)) return forget(Step::kBad);
      next_term = term_at + delta;
    }
    const int order = current.compare(term);
    if (order == 0) {
      end = next_term;
      break;
    }
    if (order > 0 || next_term > page.size) return forget(Step::kMissing);
    term_at = next_term;
  }
  doclist.first = number;
  doclist.pages_begin = pages_before;
  doclist.at = at;
  doclist.end = end;
  doclist.after = Step::kBad;
  // A doclist that does not end before the next term on its page runs on over the pages that hold no
  // term, and ends on the first that does.
  if (end > page.size) {
    auto run = source.fetch_run(segment, number + 1, into);
    if (!run) return fail(run.error());
    doclist.after = *run == Step::kOk ? Step::kBad : *run;
  }
  doclist.pages_end = into.pages.size();
  return Step::kOk;
}

// The page of a fetched doclist's segment numbered `number`, or what the reader is to make of it.
Step doclist_page(const Fetched& fetched, const Doclist& doclist, std::int64_t number, Page* page) {
  if (number < doclist.first) return Step::kBad;
  const auto i = static_cast<std::size_t>(number - doclist.first) + doclist.pages_begin;
  if (i > doclist.pages_end) return Step::kBad;
  if (i == doclist.pages_end) return doclist.after;
  const PageAt& p = fetched.pages[i];
  *page = {number, fetched.bytes.data() + p.offset, p.size, p.leaf};
  return Step::kOk;
}

// Where a fetched doclist's entries begin: the page and place of its first row id (given in full),
// where the doclist ends on that page, and the row id.
struct DoclistStart {
  Page page;
  std::size_t at = 0;  // past the row id
  std::size_t end = 0;
  std::uint64_t rowid = 0;
};
Step start_doclist(const Fetched& fetched, const Doclist& doclist, DoclistStart& start) {
  doclist_page(fetched, doclist, doclist.first, &start.page);
  start.at = doclist.at;
  start.end = doclist.end;
  if (start.at >= start.page.leaf) {
    // The term ended its page: its first row id opens the next one.
    Page next;
    if (doclist_page(fetched, doclist, start.page.number + 1, &next) != Step::kOk) return Step::kBad;
    bool ok = true;
    start.end = doclist_end(next, &ok);
    start.at = 4;
    if (!ok || !fts_varint::get(next.data(), next.leaf, &start.at, &start.rowid)) return Step::kBad;
    start.page = next;
  } else if (!fts_varint::get(start.page.data(), start.page.leaf, &start.at, &start.rowid)) {
    return Step::kBad;
  }
  return Step::kOk;
}

// Where a doclist's reading stands: the page, the place on it (at a position list's size), where the
// doclist ends on it, the current row and the one before it.
struct Walk {
  Page page;
  std::size_t at = 0;
  std::size_t end = 0;
  std::uint64_t rowid = 0;
  std::int64_t previous = std::numeric_limits<std::int64_t>::min();
};

// The entries of a fetched doclist, into `out`; those of removed rows (count 0) too when `kKeepRemoved`.
// Only those whose row id lies on its pages numbered [from, stop) when `from` is given (a page past the
// doclist's first): they begin with the first row id given in full on a page from `from` on.
template <bool kKeepRemoved>
Step read_entries(const Fetched& fetched, const Doclist& doclist, std::vector<Posting>& out, Walk& w,
                  std::int64_t from = -1, std::int64_t stop = std::numeric_limits<std::int64_t>::max()) {
  auto get = [&](std::int64_t number, Page* page) { return doclist_page(fetched, doclist, number, page); };

  // The doclist: the first row id in full, then deltas, each followed by its position list's size
  // (bytes times two, plus one for the delete flag) and the list. A page the doclist continues on
  // starts with the rest of a position list, and its header points at its first row id, given in full.
  auto next_page_with_rowid = [&](std::int64_t from) {
    for (std::int64_t n = from + 1;; ++n) {
      if (n >= stop) return Step::kMissing;  // the rest is another part's
      Page next;
      const Step r = get(n, &next);
      if (r != Step::kOk) return r;
      const std::size_t first_rowid = next.first_rowid();
      if (first_rowid != 0 && first_rowid < next.leaf) {
        bool ok = true;
        w.end = doclist_end(next, &ok);
        w.at = first_rowid;
        if (!ok || !fts_varint::get(next.data(), next.leaf, &w.at, &w.rowid)) return Step::kBad;
        w.page = next;
        return Step::kOk;
      }
      if (next.has_terms()) return Step::kMissing;  // the next term begins: the doclist ended
    }
  };
  if (from > doclist.first) {
    const Step r = next_page_with_rowid(from - 1);
    if (r == Step::kMissing) return Step::kOk;  // no row id on these pages
    if (r != Step::kOk) return Step::kBad;
  } else {
    DoclistStart start;
    if (start_doclist(fetched, doclist, start) != Step::kOk) return Step::kBad;
    w.page = start.page;
    w.at = start.at;
    w.end = start.end;
    w.rowid = start.rowid;
  }
  constexpr auto kMaxRowid = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

  for (;;) {
    const unsigned char* d = w.page.data();
    {
      // Most entries are a one-byte size and a short list, all on this page, and a one-byte delta to
      // the next: those are read here, each check as the way below makes it, with the state in locals;
      // the rest that way. Within the run the rows rise by a delta of at least 1, so that only its first
      // needs comparing with the row before, and a run on one page cannot carry a row below the bound
      // past the greatest one.
      const std::size_t leaf = w.page.leaf;
      const std::size_t end = w.end;
      std::size_t at = w.at;
      std::uint64_t rowid = w.rowid;
      std::int64_t previous = w.previous;
      Step stopped = Step::kMissing;  // kMissing: go on the way below
      if (rowid <= kMaxRowid - (std::uint64_t{1} << 24) && static_cast<std::int64_t>(rowid) > previous) {
        for (;;) {
          if (at >= leaf) break;
          const unsigned b = d[at];
          const std::size_t size = b >> 1;
          if (b >= 2 * (kShortList + 1) || leaf - at - 1 <= size) break;  // a longer size, or past the page
          const int count = list_positions(d + at + 1, size);
          if (count < 0) {
            stopped = Step::kBad;
            break;
          }
          previous = static_cast<std::int64_t>(rowid);
          if (kKeepRemoved || count > 0) out.push_back({previous, count});
          at += 1 + size;
          if (at >= end) {
            stopped = Step::kOk;
            break;
          }
          const unsigned delta = d[at];  // on the page: the list ended before its end
          if (delta - 1 >= 0x7f) {
            // A longer delta (or 0): read as the way below reads it, which then checks the row.
            std::uint64_t longer = 0;
            if (!fts_varint::get(d, leaf, &at, &longer) || longer == 0) {
              stopped = Step::kBad;
              break;
            }
            rowid += longer;
            break;
          }
          rowid += delta;
          ++at;
        }
      }
      w.at = at;
      w.rowid = rowid;
      w.previous = previous;
      if (stopped != Step::kMissing) return stopped;
    }
    std::uint64_t size = 0;
    if (!get_small(d, w.page.leaf, &w.at, &size) || size > std::numeric_limits<std::uint32_t>::max()) return Step::kBad;
    size >>= 1;
    if (w.rowid > kMaxRowid) return Step::kBad;
    int count = 0;
    if (size <= w.page.leaf - w.at) {
      count = list_positions(d + w.at, size);
      if (count < 0) return Step::kBad;
    } else {
      // The list runs on: this page, then the following pages' bodies.
      PositionCounter counter;
      std::size_t left = size;
      std::size_t piece = w.page.leaf - w.at;
      counter.feed(d + w.at, piece);
      left -= piece;
      for (std::int64_t n = w.page.number + 1; left > 0; ++n) {
        Page more;
        if (get(n, &more) != Step::kOk) return Step::kBad;
        piece = std::min(left, more.leaf - 4);
        counter.feed(more.data() + 4, piece);
        left -= piece;
      }
      if (!counter.complete()) return Step::kBad;
      count = counter.count();
    }
    // Rows rise: a page's first row id is given in full and could say otherwise, and a delta that
    // wraps around would too; the merge of the segments relies on it.
    if (static_cast<std::int64_t>(w.rowid) <= w.previous) return Step::kBad;
    w.previous = static_cast<std::int64_t>(w.rowid);
    if (kKeepRemoved || count > 0) out.push_back({w.previous, count});

    const std::size_t after = w.at + size;
    if (after < w.page.leaf) {
      if (after >= w.end) return Step::kOk;
      w.at = after;
      std::uint64_t delta = 0;
      if (!get_small(d, w.page.leaf, &w.at, &delta) || delta == 0) return Step::kBad;
      w.rowid += delta;
    } else {
      const Step r = next_page_with_rowid(w.page.number);
      if (r == Step::kMissing) return Step::kOk;  // no more rows for this term in the segment
      if (r != Step::kOk) return Step::kBad;
    }
  }
}

// The entries of a fetched doclist, appended to `out`; those of removed rows (count 0) too when
// `kKeepRemoved`. *last: the last row read, removed or not.
template <bool kKeepRemoved>
Step read_doclist(const Fetched& fetched, const Doclist& doclist, std::vector<Posting>& out, std::int64_t* last) {
  Walk walk;
  const Step step = read_entries<kKeepRemoved>(fetched, doclist, out, walk);
  *last = walk.previous;
  return step;
}

std::atomic<std::size_t> read_in_parts{0};

// A long doclist's entries, appended to `out` (removed rows too when `kKeepRemoved`), read in parts on
// the readers' threads: each part the entries whose row id lies on its run of pages (an entry that
// begins on a part's last page is that part's, wherever its positions end), put one after the other,
// their rows rising from part to part as within each. `parts` holds the parts' lists.
constexpr std::size_t kPagesPerPart = 16;
template <bool kKeepRemoved>
Step read_doclist_in_parts(const Fetched& fetched, const Doclist& doclist, std::vector<Posting>& out,
                           std::vector<std::vector<Posting>>& parts) {
  const std::size_t pages = doclist.pages_end - doclist.pages_begin;
  // More parts than threads (each takes the next part left), so that a thread held up elsewhere holds
  // up little. A doclist too short for two parts never asks for the threads (which starts them).
  const std::size_t most = pages / kPagesPerPart;
  const std::size_t threads = most < 2 ? 0 : static_cast<std::size_t>(cipher::reader_threads());
  const std::size_t count = threads == 0 ? 1 : std::min(4 * (1 + threads), most);
  if (count < 2) {
    std::int64_t last = 0;
    return read_doclist<kKeepRemoved>(fetched, doclist, out, &last);
  }
  if (parts.size() < count) parts.resize(count);
  std::vector<Step> steps(count, Step::kOk);
  const auto first_page = [&](std::size_t k) {
    return doclist.first + static_cast<std::int64_t>(pages * k / count);
  };
  const std::function<void(int)> part = [&](int k) {
    const auto i = static_cast<std::size_t>(k);
    parts[i].clear();
    Walk walk;
    steps[i] = read_entries<kKeepRemoved>(fetched, doclist, parts[i], walk, i == 0 ? -1 : first_page(i),
                                          i + 1 == count ? std::numeric_limits<std::int64_t>::max() : first_page(i + 1));
  };
  if (!cipher::run_on_reader_threads(static_cast<int>(count), part))
    for (std::size_t k = 0; k < count; ++k) part(static_cast<int>(k));
  read_in_parts.fetch_add(1, std::memory_order_relaxed);
  Step step = Step::kOk;
  for (std::size_t k = 0; k < count && step == Step::kOk; ++k) {
    if (steps[k] == Step::kBad || (!parts[k].empty() && !out.empty() && parts[k].front().rowid <= out.back().rowid)) {
      step = Step::kBad;
      break;
    }
    out.insert(out.end(), parts[k].begin(), parts[k].end());
  }
  // The parts' memory is let go: a common word's come to megabytes, which the list itself holds now.
  for (std::vector<Posting>& list : parts) std::vector<Posting>().swap(list);
  return step;
}

// Thread-local buffers: a common word has tens of thousands of rows in each of several segments.
struct Scratch {
  std::vector<Segment> segments;
  Fetched fetched;
  std::vector<Doclist> doclists;
  // One token's doclists: their order by first row, their first rows, and their lists when merged.
  std::vector<std::size_t> order;
  std::vector<std::int64_t> first_rows;
  std::vector<std::vector<Posting>> lists;
  std::vector<const std::vector<Posting>*> used;
  // On a connection that keeps lists: each fetched doclist's list, removed rows too.
  std::vector<std::vector<Posting>> segment_lists;
  std::vector<std::vector<Posting>> parts;  // a long doclist's parts
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The segments' lists (newest first) as one: for a row in several, the newest entry; rows whose entry
// has no positions are left out. Runs of rows below every other list's next row are copied whole, so
// segments of separate row ranges cost little more than one.
void merge(const std::vector<Posting>* const* lists, std::size_t count, std::vector<Posting>& out) {
  std::size_t total = 0;
  for (std::size_t j = 0; j < count; ++j) total += lists[j]->size();
  const std::size_t before = out.size();
  out.resize(before + total);
  Posting* to = out.data() + before;
  auto copy_kept = [&](const std::vector<Posting>& list, std::size_t from, std::size_t end) {
    for (const Posting* p = list.data() + from; p != list.data() + end; ++p) {
      *to = *p;
      to += p->count > 0;
    }
  };
  if (count == 1) {
    copy_kept(*lists[0], 0, lists[0]->size());
  } else {
    std::vector<std::size_t> at(count, 0);
    for (;;) {
      std::size_t best = count;
      for (std::size_t j = 0; j < count; ++j)
        if (at[j] < lists[j]->size() && (best == count || (*lists[j])[at[j]].rowid < (*lists[best])[at[best]].rowid))
          best = j;
      if (best == count) break;
      const std::int64_t row = (*lists[best])[at[best]].rowid;
      std::int64_t next = std::numeric_limits<std::int64_t>::max();
      for (std::size_t j = 0; j < count; ++j) {
        if (j == best) continue;
        if (at[j] < lists[j]->size() && (*lists[j])[at[j]].rowid == row) ++at[j];  // an older entry of the row
        if (at[j] < lists[j]->size()) next = std::min(next, (*lists[j])[at[j]].rowid);
      }
      const auto& list = *lists[best];
      const auto stop = std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(at[best]), list.end(), next,
                                         [](const Posting& p, std::int64_t r) { return p.rowid < r; });
      const auto end = static_cast<std::size_t>(stop - list.begin());
      copy_kept(list, at[best], end);
      at[best] = end;
    }
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
}

// One token's doclists, s.doclists[begin, end) (its segments newest first), read into `out` as one list.
// When the segments' rows do not interleave, as when mails were added in order and none was changed
// since, each doclist is read straight into `out` after the one whose rows come before it; else each
// into a list of its own, and the lists merged.
Step read_token_doclists(Scratch& s, std::size_t begin, std::size_t end, std::vector<Posting>& out) {
  const std::size_t count = end - begin;
  std::vector<std::size_t>& order = s.order;
  std::vector<std::int64_t>& first_row = s.first_rows;
  order.resize(count);
  first_row.resize(count);
  bool straight = true;
  for (std::size_t k = 0; k < count; ++k) {
    DoclistStart start;
    order[k] = k;
    if (start_doclist(s.fetched, s.doclists[begin + k], start) != Step::kOk) straight = false;
    first_row[k] = static_cast<std::int64_t>(start.rowid);
  }
  if (straight) {
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return first_row[x] < first_row[y]; });
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (std::size_t k = 0; k < count && straight; ++k) {
      if (first_row[order[k]] <= last) {
        straight = false;
        break;
      }
      if (read_doclist<false>(s.fetched, s.doclists[begin + order[k]], out, &last) == Step::kBad) return Step::kBad;
    }
    if (straight) return Step::kOk;
    out.clear();
  }
  if (s.lists.size() < count) s.lists.resize(count);
  std::vector<const std::vector<Posting>*>& used = s.used;
  used.resize(count);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < count; ++k) {
    std::vector<Posting>& list = s.lists[k];
    list.clear();
    std::int64_t last = 0;
    if (read_doclist<true>(s.fetched, s.doclists[begin + k], list, &last) == Step::kBad) return Step::kBad;
    if (!list.empty()) used[kept++] = &list;
  }
  if (kept > 0) merge(used.data(), kept, out);
  return Step::kOk;
}

// ---- the lists of common words, kept between searches ----
// A common word's list costs its pages read and decrypted on every search: tens of megabytes for a word
// in a million mails, most of the search's time. Such a word's lists, once read, are kept with the
// connection that read them, one for each segment (compressed: each row's distance from the one before,
// its count and its token count, a few bytes a row, removed rows with count 0), so that neither the
// pages nor the rows' token counts, which ranking takes for every row, are read again. While the database stays as it was when
// they were last checked (no commit by another connection since, the connection's data version, and no
// change by this one, its total of changes), they are the word's list as they are. After a change each
// is taken again only while the structure still holds its segment with the same pages and the pages its
// doclist begins and ends on are those it was read from (PageProof): segments are never changed in
// place but by a merge that trims them (their first page changes, or the page of their first term is
// written anew), and a write or a merge adds segments of its own, which are read from their pages. So
// after a sync of a few mails only those mails' small segments are read. When the connection closes
// (an idle one does after half a minute), its lists stay with the database file for the next connection
// to it, which checks them as after a change: else every search after a pause would read the common
// words' pages again.
// A row's token count is fixed while its index entry is: a row written again (its text changed, or
// removed and added) gets entries in a newer segment, for this token too (without positions when its
// new text lacks it), and the newest entry is the one taken. So a count kept with a segment holds for
// as long as that segment's entry is the row's entry, which is when the count is used; a row not
// known (0) is read from its block.
std::size_t kept_from_rows = 20000;
constexpr std::size_t kKeptBytes = std::size_t{24} << 20;

struct KeptSegment {
  PageProof proof;
  std::vector<unsigned char> bytes;  // the list, compressed
  std::size_t rows = 0;
  std::int64_t first_row = 0, last_row = 0;
  std::size_t size() const { return bytes.size() + proof.start_bytes.size() + proof.end_bytes.size(); }
};

struct KeptList {
  std::string token;
  std::vector<KeptSegment> segments;  // newest first
  std::int64_t data_version = -1;     // the state the segments were last checked in
  std::int64_t changes = -1;
  std::size_t bytes = 0;
  std::uint64_t used = 0;
};

// The database file a connection has open, as the file system names it (a file put in its place under
// the same name is another).
struct StoreFile {
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const StoreFile&) const = default;
};

std::optional<StoreFile> store_file(const char* path) {
  struct stat st {};
  if (!path || !*path || ::stat(path, &st) != 0) return std::nullopt;
  return StoreFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

struct Kept {
  std::int64_t data_version = -1;  // the database's state now, as the reading in progress found it
  std::int64_t changes = -1;
  std::vector<KeptList> lists;
  std::size_t bytes = 0;
  std::uint64_t clock = 0;
  std::optional<StoreFile> file;
};

std::atomic<std::size_t> taken_after_change{0};
std::atomic<std::size_t> refused_same_pages{0};

std::mutex& kept_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<sqlite3*, Kept*>& kept_by_connection() {
  static std::unordered_map<sqlite3*, Kept*> m;
  return m;
}

// The lists of closed connections, the last one's of each database file, newest last; the number of
// files is bounded so that stores opened once (another user's, a test's) do not add up.
constexpr std::size_t kLeftFiles = 2;
std::vector<std::unique_ptr<Kept>>& left_behind() {
  static std::vector<std::unique_ptr<Kept>> v;
  return v;
}
std::atomic<std::size_t> taken_from_closed{0};

void drop_kept(void* p) {
  std::unique_ptr<Kept> kept(static_cast<Kept*>(p));
  std::vector<std::unique_ptr<Kept>> gone;  // freed outside the lock
  std::lock_guard lock(kept_mutex());
  auto& all = kept_by_connection();
  for (auto it = all.begin(); it != all.end(); ++it)
    if (it->second == kept.get()) {
      all.erase(it);
      break;
    }
  if (!kept->file || kept->lists.empty()) return;
  auto& left = left_behind();
  for (auto it = left.begin(); it != left.end(); ++it)
    if ((*it)->file == kept->file) {
      gone.push_back(std::move(*it));
      left.erase(it);
      break;
    }
  left.push_back(std::move(kept));
  if (left.size() > kLeftFiles) {
    gone.push_back(std::move(left.front()));
    left.erase(left.begin());
  }
}

// The lists a closed connection to `file` left, to be checked as after a change: the state numbers
// they were checked in are the closed connection's own.
std::unique_ptr<Kept> take_left_behind(const StoreFile& file) {
  auto& left = left_behind();
  for (auto it = left.begin(); it != left.end(); ++it)
    if ((*it)->file == file) {
      std::unique_ptr<Kept> kept = std::move(*it);
      left.erase(it);
      kept->data_version = kept->changes = -1;
      for (KeptList& list : kept->lists) list.data_version = list.changes = -1;
      return kept;
    }
  return nullptr;
}

void no_value(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

// The lists kept with `db`, with the database's state now; null when the connection keeps none or its
// state cannot be read.
Kept* kept_for(sqlite3* db) {
  Kept* kept = nullptr;
  {
    std::lock_guard lock(kept_mutex());
    auto& all = kept_by_connection();
    if (auto it = all.find(db); it != all.end()) kept = it->second;
  }
  if (!kept) return nullptr;
  auto version = sql::Stmt::prepare(db, "PRAGMA data_version");
  if (!version) return nullptr;
  auto row = version->step();
  if (!row || !*row) return nullptr;
  kept->data_version = version->column_int64(0);
  kept->changes = sqlite3_total_changes64(db);
  return kept;
}

KeptList* find_kept(Kept& kept, std::string_view token) {
  for (KeptList& list : kept.lists)
    if (list.token == token) return &list;
  return nullptr;
}

void drop_list(Kept& kept, KeptList* list) {
  kept.bytes -= list->bytes;
  kept.lists.erase(kept.lists.begin() + (list - kept.lists.data()));
}

// Writes `v` at `to`; returns where the writing ended.
inline unsigned char* put_number(unsigned char* to, std::uint64_t v) {
  while (v >= 0x80) {
    *to++ = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  *to++ = static_cast<unsigned char>(v);
  return to;
}

// The number put_number wrote at `p`; `p` moves past it. (One and two bytes, a row's step and count and
// its token count, without the loop.)
inline std::uint64_t get_number(const unsigned char*& p) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    p += 1;
    return b0;
  }
  const unsigned char b1 = p[1];
  if (b1 < 0x80) {
    p += 2;
    return static_cast<std::uint64_t>(b0 & 0x7f) | static_cast<std::uint64_t>(b1) << 7;
  }
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

// A segment's list kept, each row with its token count as `merged` (the token's list, in rowid order)
// gives it, 0 for a row not in it.
void compress(const std::vector<Posting>& list, const std::vector<Posting>& merged, KeptSegment& into) {
  into.rows = list.size();
  if (!list.empty()) {
    into.first_row = list.front().rowid;
    into.last_row = list.back().rowid;
  }
  // Written into a buffer as large as it may need (a row takes 20 bytes at most: its distance, count
  // and token count; only what is written is touched), then copied at its size.
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(list.size() * 20);
  unsigned char* to = buffer.get();
  std::int64_t previous = 0;
  auto in_merged = merged.begin();
  for (const Posting& p : list) {
    to = put_number(to, static_cast<std::uint64_t>(p.rowid - previous));
    to = put_number(to, static_cast<std::uint64_t>(p.count));
    std::uint32_t length = 0;
    if (p.count > 0) {
      while (in_merged != merged.end() && in_merged->rowid < p.rowid) ++in_merged;
      if (in_merged != merged.end() && in_merged->rowid == p.rowid) length = in_merged->length;
    }
    to = put_number(to, length);
    previous = p.rowid;
  }
  into.bytes.assign(buffer.get(), to);
}

// The kept list appended to `out`: its removed rows too when `removed`, else only the others.
void decompress(const KeptSegment& kept, std::vector<Posting>& out, bool removed = false) {
  const std::size_t before = out.size();
  out.resize(before + kept.rows);
  Posting* to = out.data() + before;
  const unsigned char* p = kept.bytes.data();
  std::int64_t rowid = 0;
  for (std::size_t i = 0; i < kept.rows; ++i) {
    rowid += static_cast<std::int64_t>(get_number(p));
    const int count = static_cast<int>(get_number(p));
    const auto length = static_cast<std::uint32_t>(get_number(p));
    *to = {rowid, count, length};
    to += removed || count > 0;
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
}

// The proof of a doclist read from its pages, or false when its reading does not end where a proof can
// see it (the page after its last one is absent inside the segment).
bool make_proof(const Fetched& fetched, const Doclist& doclist, const Segment& segment, PageProof& proof) {
  const PageAt& last = fetched.pages[doclist.pages_end - 1];
  const std::int64_t end = doclist.first + static_cast<std::int64_t>(doclist.pages_end - doclist.pages_begin) - 1;
  const bool ran_on = doclist.end > fetched.pages[doclist.pages_begin].size;
  const bool ended_at_a_term = doclist.pages_end - doclist.pages_begin > 1 && last.leaf < last.size;
  if (ran_on && !ended_at_a_term && end != segment.last) return false;
  const auto bytes = [&](const PageAt& page) {
    const unsigned char* p = fetched.bytes.data() + page.offset;
    return std::vector<unsigned char>(p, p + page.size);
  };
  proof.segment = segment;
  proof.start = doclist.first;
  proof.end = end;
  proof.start_bytes = bytes(fetched.pages[doclist.pages_begin]);
  proof.end_bytes.clear();
  if (end != doclist.first) proof.end_bytes = bytes(last);
  return true;
}

// Keeps `list` in place of the kept list of its token, the least used lists let go to make room.
void keep_list(Kept& kept, KeptList list) {
  if (KeptList* old = find_kept(kept, list.token)) drop_list(kept, old);
  list.bytes = 0;
  for (const KeptSegment& segment : list.segments) list.bytes += segment.size();
  if (list.bytes > kKeptBytes) return;
  while (kept.bytes + list.bytes > kKeptBytes && !kept.lists.empty())
    drop_list(kept, &*std::min_element(kept.lists.begin(), kept.lists.end(),
                                       [](const KeptList& a, const KeptList& b) { return a.used < b.used; }));
  list.used = ++kept.clock;
  list.data_version = kept.data_version;
  list.changes = kept.changes;
  kept.bytes += list.bytes;
  kept.lists.push_back(std::move(list));
}

// Whether the segments of `list` are the token's whole list in the database as it is now.
bool still_current(const Kept& kept, const KeptList& list) {
  return list.data_version == kept.data_version && list.changes == kept.changes;
}

}  // namespace

Result<void> keep_common_lists(sqlite3* db) {
  const std::optional<StoreFile> file = store_file(sqlite3_db_filename(db, "main"));
  Kept* kept = nullptr;
  {
    std::lock_guard lock(kept_mutex());
    if (file) kept = take_left_behind(*file).release();
    if (kept) ++taken_from_closed;
    else kept = new Kept();
    kept->file = file;
    kept_by_connection()[db] = kept;
  }
  // The function holds the lists: the connection's closing drops it, and them (also when it fails).
  if (sqlite3_create_function_v2(db, "velmora_kept_lists", 0, SQLITE_UTF8, kept, no_value, nullptr, nullptr,
                                 drop_kept) != SQLITE_OK)
    return fail(sql::errmsg(db));
  return {};
}

std::size_t kept_lists(sqlite3* db) {
  std::lock_guard lock(kept_mutex());
  auto& all = kept_by_connection();
  auto it = all.find(db);
  return it == all.end() ? 0 : it->second->lists.size();
}

void set_kept_from_rows(std::size_t rows) { kept_from_rows = rows; }

std::size_t doclists_read_in_parts() { return read_in_parts.load(); }

KeptChecks kept_checks() {
  return {taken_after_change.load(), refused_same_pages.load(), taken_from_closed.load()};
}

void forget_kept(const std::filesystem::path& db_path) {
  const std::optional<StoreFile> file = store_file(db_path.c_str());
  std::unique_ptr<Kept> gone;
  std::lock_guard lock(kept_mutex());
  if (file) gone = take_left_behind(*file);
}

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


Result<Read> read_tokens(sqlite3* db, std::span<const std::string_view> tokens,
                         std::span<std::vector<Posting>* const> out) {
  for (std::vector<Posting>* list : out) list->clear();
  if (tokens.empty()) return Read::kDone;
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
  Kept* kept = kept_for(db);
  // A token's kept list as it is when nothing changed since it was last checked; else its segments'
  // proofs, checked on the pages the reading fetches anyway.
  std::vector<char> current(tokens.size(), 0);
  if (kept)
    for (std::size_t t = 0; t < tokens.size(); ++t)
      if (const KeptList* list = find_kept(*kept, tokens[t])) current[t] = still_current(*kept, *list);

  // Every page first, while the connection is at hand; the doclists are read from the copies after.
  // The copies are kept for the next search, but not those of a word that fills a great many pages.
  constexpr std::size_t kKeptPageBytes = std::size_t{16} << 20;
  struct LetGo {
    Bytes& bytes;
    ~LetGo() { bytes.reset(kKeptPageBytes); }
  } let_go{s.fetched.bytes};
  s.fetched.bytes.clear();
  s.fetched.pages.clear();
  s.doclists.clear();
  {
    PageSource source(db, select->get());
    std::string term;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      if (current[t]) continue;
      const KeptList* list = kept ? find_kept(*kept, tokens[t]) : nullptr;
      term.assign(1, kMainIndex);
      term.append(tokens[t]);
      for (std::size_t k = 0; k < s.segments.size(); ++k) {
        const Segment& segment = s.segments[k];
        const PageProof* proof = nullptr;
        if (list)
          for (const KeptSegment& seg : list->segments)
            if (seg.proof.segment.id == segment.id) proof = &seg.proof;
        Doclist doclist;
        doclist.token = t;
        doclist.segment = k;
        auto r = fetch_doclist(find_page->get(), source, segment, term, s.fetched, doclist, proof);
        if (!r) return fail(r.error());
        if (*r == Step::kBad) return Read::kUnknownForm;
        if (proof && proof->segment == segment) ++(doclist.proved ? taken_after_change : refused_same_pages);
        if (*r == Step::kOk) s.doclists.push_back(doclist);
      }
    }
  }
  auto give_up = [&] {
    for (std::vector<Posting>* list : out) list->clear();
    return Read::kUnknownForm;
  };
  if (!kept) {
    for (std::size_t begin = 0; begin < s.doclists.size();) {
      std::size_t end = begin;
      while (end < s.doclists.size() && s.doclists[end].token == s.doclists[begin].token) ++end;
      if (read_token_doclists(s, begin, end, *out[s.doclists[begin].token]) == Step::kBad) return give_up();
      begin = end;
    }
    return Read::kDone;
  }

  // On a connection that keeps lists, each segment's list of its own: read from its pages, or the one
  // kept of it; then merged, newest first (the sources' order). Segments whose rows do not interleave
  // with another's, as when mails were added in order, are put in place instead, the kept ones decoded
  // straight into it.
  std::vector<std::vector<Posting>>& lists = s.segment_lists;
  if (lists.size() < s.doclists.size()) lists.resize(s.doclists.size());
  for (std::size_t i = 0; i < s.doclists.size(); ++i) {
    const Doclist& doclist = s.doclists[i];
    lists[i].clear();
    if (doclist.proved) continue;
    if (read_doclist_in_parts<true>(s.fetched, doclist, lists[i], s.parts) == Step::kBad) return give_up();
  }
  struct Source {
    const KeptSegment* kept = nullptr;  // else lists[list]
    std::size_t list = 0;
    std::int64_t first = 0, last = 0;
  };
  std::vector<Source> sources;  // one token's segments, newest first
  std::vector<std::size_t> by_row;
  for (std::size_t t = 0, begin = 0; t < tokens.size(); ++t) {
    sources.clear();
    const KeptList* list = find_kept(*kept, tokens[t]);
    auto add_kept = [&](const KeptSegment& seg) {
      if (seg.rows > 0) sources.push_back({&seg, 0, seg.first_row, seg.last_row});
    };
    if (current[t]) {
      find_kept(*kept, tokens[t])->used = ++kept->clock;
      for (const KeptSegment& seg : list->segments) add_kept(seg);
    }
    for (; begin < s.doclists.size() && s.doclists[begin].token == t; ++begin) {
      if (s.doclists[begin].proved) {
        for (const KeptSegment& seg : list->segments)
          if (seg.proof.segment.id == s.segments[s.doclists[begin].segment].id) add_kept(seg);
      } else if (!lists[begin].empty()) {
        sources.push_back({nullptr, begin, lists[begin].front().rowid, lists[begin].back().rowid});
      }
    }
    by_row.resize(sources.size());
    for (std::size_t k = 0; k < sources.size(); ++k) by_row[k] = k;
    std::sort(by_row.begin(), by_row.end(), [&](std::size_t x, std::size_t y) { return sources[x].first < sources[y].first; });
    // Runs of segments whose rows overlap are merged, each run after the one before; a run of one
    // segment is decoded or copied straight into place.
    std::vector<const std::vector<Posting>*>& used = s.used;
    const std::size_t spare = s.doclists.size();
    if (lists.size() < spare + sources.size()) lists.resize(spare + sources.size());
    for (std::size_t from = 0; from < by_row.size();) {
      std::size_t to = from + 1;
      for (std::int64_t last = sources[by_row[from]].last; to < by_row.size() && sources[by_row[to]].first <= last; ++to)
        last = std::max(last, sources[by_row[to]].last);
      if (to - from == 1) {
        const Source& one = sources[by_row[from]];
        if (one.kept) {
          decompress(*one.kept, *out[t]);
        } else {
          const std::vector<Posting>* list_of_one = &lists[one.list];
          merge(&list_of_one, 1, *out[t]);
        }
      } else {
        std::sort(by_row.begin() + static_cast<std::ptrdiff_t>(from), by_row.begin() + static_cast<std::ptrdiff_t>(to));
        used.clear();
        for (std::size_t i = from; i < to; ++i) {
          const Source& source = sources[by_row[i]];
          if (source.kept) {
            std::vector<Posting>& decoded = lists[spare + by_row[i]];
            decoded.clear();
            decompress(*source.kept, decoded, true);
            used.push_back(&decoded);
          } else {
            used.push_back(&lists[source.list]);
          }
        }
        merge(used.data(), used.size(), *out[t]);
      }
      from = to;
    }
  }

  // The lists of common tokens, kept anew: every segment that holds the token, each with its proof.
  std::vector<KeptList> fresh;
  std::vector<std::string_view> dropped;
  for (std::size_t t = 0, begin = 0; t < tokens.size(); ++t) {
    const std::size_t first = begin;
    while (begin < s.doclists.size() && s.doclists[begin].token == t) ++begin;
    if (current[t] || std::find(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(t), tokens[t]) !=
                          tokens.begin() + static_cast<std::ptrdiff_t>(t))
      continue;
    KeptList* old = find_kept(*kept, tokens[t]);
    KeptList list;
    list.token = tokens[t];
    bool keep = out[t]->size() >= kept_from_rows;
    if (keep) {
      // The rows' token counts, kept with the list: those the kept segments do not know yet, a block
      // at a time.
      mail_index::LengthsReader lengths(db);
      std::vector<Posting>& rows = *out[t];
      for (std::size_t i = 0; i < rows.size();) {
        if (rows[i].length != 0 || rows[i].rowid <= 0) {
          ++i;
          continue;
        }
        const std::int64_t block = rows[i].rowid / mail_index::kLengthsPerBlock;
        auto sizes = lengths.block(block);
        if (!sizes) return fail(sizes.error());
        const std::int64_t end = (block + 1) * mail_index::kLengthsPerBlock;
        for (; i < rows.size() && rows[i].rowid < end; ++i) {
          if (rows[i].length != 0 || !*sizes) continue;
          rows[i].length = mail_index::LengthsReader::count_of(*sizes, rows[i].rowid);
        }
      }
    }
    for (std::size_t i = first; keep && i < begin; ++i) {
      const Doclist& doclist = s.doclists[i];
      const Segment& segment = s.segments[doclist.segment];
      KeptSegment seg;
      if (doclist.proved) {
        for (KeptSegment& kept_seg : old->segments)
          if (kept_seg.proof.segment.id == segment.id) seg = std::move(kept_seg);
      } else {
        keep = make_proof(s.fetched, doclist, segment, seg.proof);
        compress(lists[i], *out[t], seg);
      }
      list.segments.push_back(std::move(seg));
    }
    if (keep) fresh.push_back(std::move(list));
    else if (old) dropped.push_back(tokens[t]);
  }
  for (std::string_view token : dropped)
    if (KeptList* old = find_kept(*kept, token)) drop_list(*kept, old);
  for (KeptList& list : fresh) keep_list(*kept, std::move(list));
  return Read::kDone;
}

Result<Read> read_token(sqlite3* db, std::string_view token, std::vector<Posting>& out) {
  std::vector<Posting>* lists[] = {&out};
  return read_tokens(db, std::span<const std::string_view>(&token, 1), lists);
}

}  // namespace velmora::fts_postings
