#include "ai_assistant/tools/thread_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "common/ascii.h"
#include "common/utf8.h"
#include "database/like_pattern.h"
#include "database/thread_key.h"

namespace velmora::ai_assistant::tools::thread_index {
namespace {

ToolError engine_error(std::string text) { return ToolError::database_error(std::move(text)); }

struct ValueFree {
  void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
};
using Value = std::unique_ptr<sqlite3_value, ValueFree>;

std::string_view bytes_of(sqlite3_value* v) {
  const auto* p = static_cast<const char*>(sqlite3_value_type(v) == SQLITE_TEXT
                                               ? static_cast<const void*>(sqlite3_value_text(v))
                                               : sqlite3_value_blob(v));
  return {p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

// The engine's order of values under the binary collation: NULL, numbers, texts, blobs.
int compare_values(sqlite3_value* a, sqlite3_value* b) {
  auto rank = [](int type) {
    switch (type) {
      case SQLITE_NULL: return 0;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT: return 1;
      case SQLITE_TEXT: return 2;
      default: return 3;
    }
  };
  const int ta = sqlite3_value_type(a), tb = sqlite3_value_type(b);
  if (rank(ta) != rank(tb)) return rank(ta) < rank(tb) ? -1 : 1;
  if (rank(ta) == 0) return 0;
  if (rank(ta) == 1) {
    if (ta == SQLITE_INTEGER && tb == SQLITE_INTEGER) {
      const auto x = sqlite3_value_int64(a), y = sqlite3_value_int64(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    const double x = sqlite3_value_double(a), y = sqlite3_value_double(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const std::string_view x = bytes_of(a), y = bytes_of(b);
  const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

ToolResult<sql::Stmt> prepare(sqlite3* db, const std::string& text) {
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return tool_fail(engine_error(stmt.error()));
  return std::move(*stmt);
}

ToolResult<void> bind_value(sql::Stmt& stmt, int index, sqlite3_value* value) {
  if (sqlite3_bind_value(stmt.get(), index, value) != SQLITE_OK) return tool_fail(engine_error(sql::errmsg(sqlite3_db_handle(stmt.get()))));
  return {};
}

template <class T>
ToolResult<void> bind_one(sql::Stmt& stmt, int index, const T& value) {
  if (auto r = stmt.bind(index, value); !r) return tool_fail(engine_error(r.error()));
  return {};
}

// A mail of the seed's key, with its place in time.
struct Member {
  std::int64_t rowid = 0;
  Value time;
};

// Whether the bytes `text` hold `needle` (lower-case ASCII), ASCII case aside.
bool contains_ascii_folded(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (text.size() < needle.size()) return false;
  const char first = needle[0];
  const std::size_t last_start = text.size() - needle.size();
  for (std::size_t i = 0; i <= last_start; ++i) {
    if (ascii_lower(text[i]) != first) continue;
    std::size_t k = 1;
    while (k < needle.size() && ascii_lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// Which mails the subject scan's LIKE takes, asked of the engine itself where a quick look at the bytes
// cannot rule a subject out.
class SubjectMatch {
 public:
  static ToolResult<SubjectMatch> make(sqlite3* db, std::string_view key, std::string pattern) {
    SubjectMatch m;
    auto stmt = prepare(db, "SELECT lower(?1) LIKE ?2 ESCAPE '\\'");
    if (!stmt) return tool_fail(stmt.error());
    m.like_ = std::move(*stmt);
    m.pattern_ = std::move(pattern);
    m.needle_ = ascii_lower(key);
    // The engine reads a NUL as the end of the text and U+FFFE, U+FFFF and ill-formed sequences as
    // U+FFFD: a key holding any of these could match bytes other than its own, so every subject is asked.
    m.bytes_decide_ = m.needle_.find('\0') == std::string::npos && m.needle_.find("\xEF\xBF\xBD") == std::string::npos &&
                      m.needle_.find("\xEF\xBF\xBE") == std::string::npos &&
                      m.needle_.find("\xEF\xBF\xBF") == std::string::npos;
    return m;
  }

  // `lower(subject) LIKE pattern ESCAPE '\'` for this subject value.
  ToolResult<bool> matches(sqlite3_value* subject) {
    // In well-formed UTF-8 the engine's characters are the bytes' own: a key that is not among the bytes
    // is not among the characters either.
    if (bytes_decide_ && sqlite3_value_type(subject) == SQLITE_TEXT) {
      const std::string_view text = bytes_of(subject);
      if (is_valid_utf8(text) && !contains_ascii_folded(text, needle_)) return false;
    }
    sqlite3_reset(like_.get());
    if (auto r = bind_value(like_, 1, subject); !r) return tool_fail(r.error());
    if (auto r = bind_one(like_, 2, pattern_); !r) return tool_fail(r.error());
    auto row = like_.step();
    if (!row) return tool_fail(engine_error(row.error()));
    return *row && sqlite3_column_type(like_.get(), 0) == SQLITE_INTEGER && like_.column_int64(0) != 0;
  }

 private:
  sql::Stmt like_;
  std::string pattern_;
  std::string needle_;
  bool bytes_decide_ = false;
};

// The time of a row as the walk compares neighbours: equal exactly when the engine's order holds them equal.
class TimeOfRow {
 public:
  // Takes the value of column `col` of the current row.
  void take(sqlite3_stmt* stmt, int col) {
    type_ = sqlite3_column_type(stmt, col);
    if (type_ == SQLITE_INTEGER || type_ == SQLITE_FLOAT) {
      number_ = sqlite3_column_double(stmt, col);
      integer_ = sqlite3_column_int64(stmt, col);
      return;
    }
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, col));
    bytes_.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
  }
  // Whether column `col` of the current row holds the same time.
  bool same(sqlite3_stmt* stmt, int col) const {
    const int type = sqlite3_column_type(stmt, col);
    const bool numeric = type == SQLITE_INTEGER || type == SQLITE_FLOAT;
    const bool numeric_here = type_ == SQLITE_INTEGER || type_ == SQLITE_FLOAT;
    if (numeric || numeric_here) {
      if (numeric != numeric_here) return false;
      if (type == SQLITE_INTEGER && type_ == SQLITE_INTEGER) return sqlite3_column_int64(stmt, col) == integer_;
      return sqlite3_column_double(stmt, col) == number_;
    }
    if (type != type_) return false;
    if (type == SQLITE_NULL) return true;
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, col));
    const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
    return n == bytes_.size() && (n == 0 || std::memcmp(p, bytes_.data(), n) == 0);
  }

 private:
  int type_ = SQLITE_NULL;
  std::string bytes_;
  double number_ = 0;
  std::int64_t integer_ = 0;
};

// Of `taken` (in time order), those inside the subject scan's window: the first kCandidateLimit mails
// of the time-ordered walk whose subject matches. The walk stops once the window is full or every
// mail of `taken` has been passed.
ToolResult<std::vector<bool>> inside_window(sqlite3* db, const Statements& s, SubjectMatch& match,
                                            const std::vector<std::int64_t>& taken) {
  std::vector<bool> inside(taken.size(), false);
  std::unordered_map<std::int64_t, std::size_t> place;
  for (std::size_t i = 0; i < taken.size(); ++i) place.emplace(taken[i], i);

  auto walk = prepare(db, "SELECT rowid, date_utc, subject FROM mails INDEXED BY idx_mails_thread_window WHERE 1" +
                              s.eligible + " ORDER BY date_utc");
  if (!walk) return tool_fail(walk.error());
  std::size_t before = 0;           // matches in the groups already passed
  std::size_t seen = 0;             // mails of `taken` met so far
  bool in_group = false;
  TimeOfRow group_time;             // the time shared by the current group of rows
  std::vector<std::int64_t> group;  // its matching rows
  std::vector<std::size_t> group_taken;
  // Mails with the same time follow each other in the walk in no useful order; the window orders them
  // by rowid, so a group is settled once it is complete.
  auto settle = [&]() -> bool {  // true: the window is full
    if (before + group.size() >= kCandidateLimit) {
      std::sort(group.begin(), group.end());
      const std::int64_t last = group[kCandidateLimit - before - 1];
      for (std::size_t i : group_taken) inside[i] = taken[i] <= last;
      return true;
    }
    before += group.size();
    for (std::size_t i : group_taken) inside[i] = true;
    group.clear();
    group_taken.clear();
    return false;
  };
  for (;;) {
    auto row = walk->step();
    if (!row) return tool_fail(engine_error(row.error()));
    if (!*row) break;
    if (in_group && !group_time.same(walk->get(), 1)) {
      if (settle() || seen == taken.size()) return inside;
      in_group = false;
    }
    if (!in_group) {
      group_time.take(walk->get(), 1);
      in_group = true;
    }
    auto matched = match.matches(sqlite3_column_value(walk->get(), 2));
    if (!matched) return tool_fail(matched.error());
    if (!*matched) continue;
    const std::int64_t rowid = walk->column_int64(0);
    group.push_back(rowid);
    if (auto it = place.find(rowid); it != place.end()) {
      group_taken.push_back(it->second);
      ++seen;
    }
  }
  if (!group.empty()) settle();
  return inside;
}

}  // namespace

bool belongs_to_thread(const EmailSummary& candidate, const EmailSummary& seed, std::string_view key,
                       const std::set<std::string>& seed_participants) {
  if (candidate.id == seed.id) return true;
  if (normalize_subject_for_thread(candidate.subject) != key) return false;
  if (seed_participants.empty()) return true;
  for (const auto& address : participants_set(candidate.from_email, candidate.to_email.value_or("")))
    if (seed_participants.contains(address)) return true;
  return false;
}

ToolResult<bool> available(sqlite3* db, const TableColumns& columns) {
  if (!columns.has("thread_key") || !columns.has("date_utc") || columns.has("thread_id")) return false;
  auto stmt = prepare(db,
                      "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'mails' AND name IN "
                      "('idx_mails_thread', 'idx_mails_thread_window', 'idx_mails_recent')");
  if (!stmt) return tool_fail(stmt.error());
  auto row = stmt->step();
  if (!row) return tool_fail(engine_error(row.error()));
  return *row && stmt->column_int64(0) == 3;
}

ToolResult<std::optional<std::vector<EmailSummary>>> find(sqlite3* db, std::string_view mail_id,
                                                          const Statements& s) {
  using Answer = std::optional<std::vector<EmailSummary>>;
  auto not_found = [&] {
    return tool_fail(ToolError::make(ToolError::kNotFound, fmt::format("Email with id {} not found", mail_id)));
  };

  // The seed's subject lies before its content in the row, so reading it reads no more than the row's
  // first page; everything else comes from the indexes.
  auto head = prepare(db, "SELECT rowid, subject FROM mails WHERE id = ?1");
  if (!head) return tool_fail(head.error());
  if (auto r = bind_one(*head, 1, mail_id); !r) return tool_fail(r.error());
  auto found = head->step();
  if (!found) return tool_fail(engine_error(found.error()));
  if (!*found) return not_found();
  if (head->column_type(1) != SQLITE_TEXT) return Answer();
  const std::int64_t seed_rowid = head->column_int64(0);
  const std::string seed_subject(bytes_of(sqlite3_column_value(head->get(), 1)));
  if (!is_valid_utf8(seed_subject)) return Answer();
  const std::string key = thread_key_of(seed_subject);

  auto seed_entry = prepare(db, "SELECT date_utc, (1" + s.eligible +
                                    ") FROM mails INDEXED BY idx_mails_thread WHERE thread_key = ?1 AND rowid = ?2");
  if (!seed_entry) return tool_fail(seed_entry.error());
  if (auto r = bind_one(*seed_entry, 1, key); !r) return tool_fail(r.error());
  if (auto r = bind_one(*seed_entry, 2, seed_rowid); !r) return tool_fail(r.error());
  auto entry = seed_entry->step();
  if (!entry) return tool_fail(engine_error(entry.error()));
  if (!*entry) return Answer();  // a key not stored (yet), or stored from another subject
  if (seed_entry->column_int64(1) == 0) return not_found();
  Member seed_member{seed_rowid, Value(sqlite3_value_dup(sqlite3_column_value(seed_entry->get(), 0)))};

  // One mail's summary, from the index the assistant's search reads, by its time and rowid.
  auto summary_stmt = prepare(db, s.columns + " INDEXED BY idx_mails_recent WHERE date_utc IS ?1 AND rowid = ?2");
  if (!summary_stmt) return tool_fail(summary_stmt.error());
  auto summary_of = [&](const Member& m) -> ToolResult<std::optional<EmailSummary>> {
    sqlite3_reset(summary_stmt->get());
    if (auto r = bind_value(*summary_stmt, 1, m.time.get()); !r) return tool_fail(r.error());
    if (auto r = bind_one(*summary_stmt, 2, m.rowid); !r) return tool_fail(r.error());
    auto row = summary_stmt->step();
    if (!row) return tool_fail(engine_error(row.error()));
    if (!*row) return std::optional<EmailSummary>();
    auto summary = email_summary_from_row(*summary_stmt);
    if (!summary) return tool_fail(summary.error());
    return std::optional<EmailSummary>(std::move(*summary));
  };
  auto seed = summary_of(seed_member);
  if (!seed) return tool_fail(seed.error());
  if (!*seed) return Answer();
  if (key.empty()) return Answer(std::vector<EmailSummary>{std::move(**seed)});

  // The mails of this key (and those whose key is not stored yet) that the scan's LIKE takes.
  const std::string pattern = like_pattern_containing(key);
  std::vector<Member> members;
  for (const char* which : {"thread_key = ?1", "thread_key IS NULL"}) {
    auto stmt = prepare(db, fmt::format("SELECT rowid, date_utc, subject FROM mails INDEXED BY idx_mails_thread "
                                        "WHERE {} AND lower(subject) LIKE ?2 ESCAPE '\\'{}",
                                        which, s.eligible));
    if (!stmt) return tool_fail(stmt.error());
    if (auto r = bind_one(*stmt, 1, key); !r) return tool_fail(r.error());
    if (auto r = bind_one(*stmt, 2, pattern); !r) return tool_fail(r.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return tool_fail(engine_error(row.error()));
      if (!*row) break;
      members.push_back(Member{stmt->column_int64(0), Value(sqlite3_value_dup(sqlite3_column_value(stmt->get(), 1)))});
    }
  }
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    const int c = compare_values(a.time.get(), b.time.get());
    return c != 0 ? c < 0 : a.rowid < b.rowid;
  });

  // As the scan decides among its candidates: the seed itself, else the same key and a shared address.
  const auto seed_participants = participants_set((*seed)->from_email, (*seed)->to_email.value_or(""));
  std::vector<EmailSummary> taken;
  std::vector<std::int64_t> taken_rowids;
  for (const Member& m : members) {
    auto summary = summary_of(m);
    if (!summary) return tool_fail(summary.error());
    if (!*summary) continue;
    if (!belongs_to_thread(**summary, **seed, key, seed_participants)) continue;
    taken.push_back(std::move(**summary));
    taken_rowids.push_back(m.rowid);
  }
  // The seed alone, inside the window or not, answers as the seed alone.
  if (taken.empty() || (taken.size() == 1 && taken_rowids.front() == seed_rowid))
    return Answer(std::vector<EmailSummary>{std::move(**seed)});

  auto match = SubjectMatch::make(db, key, pattern);
  if (!match) return tool_fail(match.error());
  auto inside = inside_window(db, s, *match, taken_rowids);
  if (!inside) return tool_fail(inside.error());
  std::vector<EmailSummary> out;
  for (std::size_t i = 0; i < taken.size(); ++i)
    if ((*inside)[i]) out.push_back(std::move(taken[i]));
  if (out.empty()) out.push_back(std::move(**seed));
  return Answer(std::move(out));
}

}  // namespace velmora::ai_assistant::tools::thread_index
