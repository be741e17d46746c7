// The mail search and the mail statistics of the assistant's tools.
#include <algorithm>
#include <array>
#include <cctype>
#include <compare>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <variant>

#include <fmt/core.h>

#include "ai_assistant/tools/database_query.h"
#include "common/json_reason.h"
#include "database/mail_time.h"

namespace velmora::ai_assistant::tools {
namespace {

using nlohmann::json;

constexpr std::size_t kDefaultLimit = 10;
constexpr std::size_t kMaxLimit = 100;

// ---- reading the arguments ----

Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::optional<std::string>> read_optional_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto t = read_text(v);
  if (!t) return fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<std::optional<bool>> read_optional_bool(const json& v) {
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return std::optional<bool>(v.get<bool>());
}

Result<std::optional<std::uint32_t>> read_optional_u32(const json& v) {
  if (v.is_null()) return std::optional<std::uint32_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return fail(invalid_value(v, "u32"));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(u));
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
      return fail(invalid_value(v, "u32"));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(i));
  }
  return fail(invalid_type(v, "u32"));
}

constexpr std::array<std::string_view, 9> kParamNames = {"query",     "from",    "to",
                                                         "subject",   "date_from", "date_to",
                                                         "has_attachment", "is_unread", "limit"};

Result<void> assign_param(SearchEmailsParams& p, std::size_t index, const json& v) {
  auto text = [&](std::optional<std::string>& field) -> Result<void> {
    auto t = read_optional_text(v);
    if (!t) return fail(t.error());
    field = std::move(*t);
    return {};
  };
  auto flag = [&](std::optional<bool>& field) -> Result<void> {
    auto b = read_optional_bool(v);
    if (!b) return fail(b.error());
    field = *b;
    return {};
  };
  switch (index) {
    case 0: {
      auto t = read_text(v);
      if (!t) return fail(t.error());
      p.query = std::move(*t);
      return {};
    }
    case 1: return text(p.from);
    case 2: return text(p.to);
    case 3: return text(p.subject);
    case 4: return text(p.date_from);
    case 5: return text(p.date_to);
    case 6: return flag(p.has_attachment);
    case 7: return flag(p.is_unread);
    default: {
      auto n = read_optional_u32(v);
      if (!n) return fail(n.error());
      p.limit = *n;
      return {};
    }
  }
}

// ---- statements ----

ToolError engine_error(std::string text) { return ToolError::database_error(std::move(text)); }

using Param = std::variant<std::string, std::int64_t>;

ToolResult<sql::Stmt> prepare_bound(sqlite3* db, const std::string& text, const std::vector<Param>& params) {
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return tool_fail(engine_error(stmt.error()));
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    auto r = std::holds_alternative<std::string>(params[i]) ? stmt->bind(index, std::get<std::string>(params[i]))
                                                             : stmt->bind(index, std::get<std::int64_t>(params[i]));
    if (!r) return tool_fail(engine_error(r.error()));
  }
  return std::move(*stmt);
}

std::string pattern(const std::string& value) { return "%" + value + "%"; }

bool is_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// What the mail columns of the table allow: the raw date text sorts and compares by its characters,
// the sortable UTC time kept beside it by time.
struct DateShape {
  bool utc = false;
  bool sensitive = false;
};

DateShape date_shape(const TableColumns& columns) {
  return DateShape{columns.has("date_utc"), columns.has("ai_sensitive")};
}

constexpr std::string_view kAttachmentExpression =
    "CASE WHEN lower(CAST(has_attachment AS TEXT)) IN ('1','true','t','yes','y','on') THEN 1 ELSE 0 END";

// A bound as the sortable time compares it: a day covers the whole day, a date or stamp becomes its UTC
// time, anything else is compared as given.
std::string date_bound(const DateShape& shape, const std::string& bound, bool upper) {
  if (!shape.utc) return bound;
  if (is_day(bound)) return bound + (upper ? " 23:59:59" : " 00:00:00");
  if (auto t = mail_time_utc(bound)) return *t;
  return bound;
}

std::string date_column(const DateShape& shape) { return shape.utc ? "date_utc" : "date"; }

// The conditions shared by every statistics count: eligibility, then the date bounds.
void append_common(const DateShape& shape, const std::optional<std::string>& date_from,
                   const std::optional<std::string>& date_to, std::string& text, std::vector<Param>& params) {
  if (shape.sensitive) text += fmt::format(" AND {}", kEligibleForModel);
  if (date_from) {
    text += fmt::format(" AND {} >= ?", date_column(shape));
    params.emplace_back(date_bound(shape, *date_from, false));
  }
  if (date_to) {
    text += fmt::format(" AND {} <= ?", date_column(shape));
    params.emplace_back(date_bound(shape, *date_to, true));
  }
}

ToolResult<std::uint32_t> checked_count(std::uint64_t v, int col) {
  if (v > std::numeric_limits<std::uint32_t>::max())
    return tool_fail(engine_error(fmt::format("Integer {} out of range at index {}", v, col)));
  return static_cast<std::uint32_t>(v);
}

// A grouping label as the engine orders values: NULL, numbers, texts (byte by byte under the binary
// collation, a shorter prefix first), blobs. The store's columns and the labels made of them are texts;
// the other kinds only reach here from a table of another shape or a value stored by hand.
struct Label {
  int kind = 0;  // 0 NULL, 1 number, 2 text, 3 blob
  double number = 0;
  std::string bytes;
  std::partial_ordering operator<=>(const Label& other) const {
    if (kind != other.kind) return kind <=> other.kind;
    if (kind == 1) return number <=> other.number;
    return bytes.compare(other.bytes) <=> 0;
  }
  bool operator==(const Label& other) const { return (*this <=> other) == 0; }
};

Label label_of(const sql::Stmt& row, int col) {
  sqlite3_stmt* s = row.get();
  Label label;
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL: return label;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      label.kind = 1;
      label.number = sqlite3_column_double(s, col);
      return label;
    case SQLITE_TEXT: {
      label.kind = 2;
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      if (p) label.bytes.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
      return label;
    }
    default: {
      label.kind = 3;
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
      if (p) label.bytes.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
      return label;
    }
  }
}

// A text column's bytes as stored: asking for text would copy each value to end it with a NUL.
std::string_view column_bytes(const sql::Stmt& row, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(row.get(), col));
  return {p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(row.get(), col))};
}

bool two_digits(std::string_view t, std::size_t at, int low, int high) {
  if (!std::isdigit(static_cast<unsigned char>(t[at])) || !std::isdigit(static_cast<unsigned char>(t[at + 1])))
    return false;
  const int v = (t[at] - '0') * 10 + (t[at + 1] - '0');
  return v >= low && v <= high;
}

// The day of a sortable time as the store writes it ("YYYY-MM-DD HH:MM:SS", every field in range):
// what the engine's DATE() gives for it, its first ten characters. Nothing for any other value, which
// DATE() itself then reads.
std::optional<std::string_view> plain_day(std::string_view t) {
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  if (!two_digits(t, 0, 0, 99) || !two_digits(t, 2, 0, 99) || !two_digits(t, 5, 1, 12) || !two_digits(t, 8, 1, 31) ||
      !two_digits(t, 11, 0, 23) || !two_digits(t, 14, 0, 59) || !two_digits(t, 17, 0, 59))
    return std::nullopt;
  return t.substr(0, 10);
}

// Counts per label. Texts, the usual kind, are counted without a copy per row; a run of rows with the
// same label (the days, read in time order) costs one comparison.
class Tally {
 public:
  void add(const sql::Stmt& row, int col, std::uint64_t count = 1) {
    if (sqlite3_column_type(row.get(), col) != SQLITE_TEXT) {
      others_[label_of(row, col)] += count;
      return;
    }
    add_text(column_bytes(row, col), count);
  }

  void add_text(std::string_view text, std::uint64_t count = 1) {
    if (!last_ || last_->first != text) {
      auto it = texts_.find(text);
      if (it == texts_.end()) it = texts_.emplace(std::string(text), 0).first;
      last_ = &*it;
    }
    last_->second += count;
  }

  // Every label with its count, in the engine's ascending order of values.
  std::vector<std::pair<Label, std::uint64_t>> sorted() const {
    std::vector<std::pair<Label, std::uint64_t>> out;
    out.reserve(texts_.size() + others_.size());
    for (const auto& [text, count] : texts_) out.emplace_back(Label{.kind = 2, .bytes = text}, count);
    for (const auto& [label, count] : others_) out.emplace_back(label, count);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> texts_;
  std::map<Label, std::uint64_t> others_;
  std::pair<const std::string, std::uint64_t>* last_ = nullptr;
};

// The first `limit` pairs as the statistics carry them; a label that is no text fails as reading it
// from its own statement would.
ToolResult<std::vector<std::pair<std::string, std::uint32_t>>> top_pairs(
    std::vector<std::pair<Label, std::uint64_t>>& sorted, std::size_t limit, std::string_view column) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (std::size_t i = 0; i < sorted.size() && i < limit; ++i) {
    if (sorted[i].first.kind != 2)
      return tool_fail(engine_error(fmt::format("Invalid column type at index 0, name: {}", column)));
    auto count = checked_count(sorted[i].second, 1);
    if (!count) return tool_fail(count.error());
    out.emplace_back(std::move(sorted[i].first.bytes), *count);
  }
  return out;
}

// The statistics of the mails without bounds from the counts the store keeps of them per sender and
// per day (kept by its triggers over the mails the model may read): the figures counting every mail
// gives, read from a few rows. Nothing when the store keeps no such counts.
std::optional<ToolResult<EmailStats>> kept_statistics(sqlite3* db) {
  sql::ReadTransaction snapshot(db);
  auto senders = sql::Stmt::prepare(
      db, "SELECT from_email, total FROM mail_stats_senders ORDER BY total DESC, from_email DESC LIMIT 10");
  auto days = sql::Stmt::prepare(db, "SELECT day, total, unread FROM mail_stats_days");
  if (!senders || !days) return std::nullopt;

  std::uint64_t total = 0, unread = 0;
  Tally by_label;
  std::uint64_t today = 0;  // mails whose day is the current one whenever it is asked
  for (;;) {
    auto row = days->step();
    if (!row) return tool_fail(engine_error(row.error()));
    if (!*row) break;
    const auto count = static_cast<std::uint64_t>(days->column_int64(1));
    total += count;
    unread += static_cast<std::uint64_t>(days->column_int64(2));
    if (days->column_type(0) == SQLITE_TEXT && column_bytes(*days, 0) == "now") today += count;
    else by_label.add(*days, 0, count);
  }
  if (today > 0) {
    auto now = sql::Stmt::prepare(db, "SELECT DATE('now')");
    if (!now) return tool_fail(engine_error(now.error()));
    auto row = now->step();
    if (!row) return tool_fail(engine_error(row.error()));
    if (*row) by_label.add(*now, 0, today);
  }

  std::vector<std::pair<Label, std::uint64_t>> by_sender;
  for (;;) {
    auto row = senders->step();
    if (!row) return tool_fail(engine_error(row.error()));
    if (!*row) break;
    by_sender.emplace_back(label_of(*senders, 0), static_cast<std::uint64_t>(senders->column_int64(1)));
  }

  EmailStats stats;
  const std::uint64_t counts[] = {total, unread};
  std::uint32_t* fields[] = {&stats.total, &stats.unread};
  for (int i = 0; i < 2; ++i) {
    auto count = checked_count(counts[i], 0);
    if (!count) return tool_fail(count.error());
    *fields[i] = *count;
  }
  auto top_senders = top_pairs(by_sender, 10, "from_email");
  if (!top_senders) return tool_fail(top_senders.error());
  stats.by_sender = std::move(*top_senders);
  auto sorted_days = by_label.sorted();
  std::reverse(sorted_days.begin(), sorted_days.end());
  auto top_days = top_pairs(sorted_days, 30, "day");
  if (!top_days) return tool_fail(top_days.error());
  stats.by_day = std::move(*top_days);
  return stats;
}

}  // namespace

Result<SearchEmailsParams> read_search_emails_params(const json& value) {
  SearchEmailsParams p;
  if (value.is_object()) {
    bool has_query = false;
    // The object's members come sorted by key, which is the order faults are looked for in.
    for (const auto& [key, v] : value.items()) {
      for (std::size_t i = 0; i < kParamNames.size(); ++i) {
        if (kParamNames[i] != key) continue;
        if (auto r = assign_param(p, i, v); !r) return fail(r.error());
        if (i == 0) has_query = true;
        break;
      }
    }
    if (!has_query) return fail(std::string("missing field `query`"));
    return p;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    for (std::size_t i = 0; i < kParamNames.size() && i < n; ++i)
      if (auto r = assign_param(p, i, value[i]); !r) return fail(r.error());
    if (n < kParamNames.size())
      return fail(fmt::format("invalid length {}, expected struct SearchEmailsParams with 9 elements", n));
    if (n > kParamNames.size()) return fail(fmt::format("invalid length {}, expected fewer elements in array", n));
    return p;
  }
  return fail(invalid_type(value, "struct SearchEmailsParams"));
}

ToolResult<std::vector<EmailSummary>> search_emails(sqlite3* db, const SearchEmailsParams& params) {
  auto columns = table_columns(db, "mails");
  if (!columns) return tool_fail(columns.error());
  const DateShape shape = date_shape(*columns);
  const bool from_name = columns->has("from_name");
  const bool attachment = columns->has("has_attachment");
  const std::int64_t limit =
      params.limit ? static_cast<std::int64_t>(std::min<std::size_t>(*params.limit, kMaxLimit)) : kDefaultLimit;

  // The store keeps no sender name and no attachment flag: the two names then resolve to the constant
  // result columns, so those filters agree with what the summaries report. A table that has them is
  // read as the thread search reads it.
  const std::string attachment_value = attachment ? std::string(kAttachmentExpression) : "0";
  std::string text = fmt::format(
      "SELECT id, subject, from_email, {}, to_email, date, preview, {} AS unread, "
      "{} as has_attachment, mailbox_type FROM mails WHERE 1=1",
      from_name ? "from_name" : "'' as from_name", kUnreadColumn, attachment_value);
  std::vector<Param> binds;
  if (shape.sensitive) text += fmt::format(" AND {}", kEligibleForModel);
  if (!params.query.empty()) {
    text += " AND (subject LIKE ? OR from_email LIKE ? OR from_name LIKE ? OR preview LIKE ?)";
    for (int i = 0; i < 4; ++i) binds.emplace_back(pattern(params.query));
  }
  if (params.from) {
    text += " AND (from_email LIKE ? OR from_name LIKE ?)";
    binds.emplace_back(pattern(*params.from));
    binds.emplace_back(pattern(*params.from));
  }
  if (params.to) {
    text += " AND to_email LIKE ?";
    binds.emplace_back(pattern(*params.to));
  }
  if (params.subject) {
    text += " AND subject LIKE ?";
    binds.emplace_back(pattern(*params.subject));
  }
  if (params.date_from) {
    text += fmt::format(" AND {} >= ?", date_column(shape));
    binds.emplace_back(date_bound(shape, *params.date_from, false));
  }
  if (params.date_to) {
    text += fmt::format(" AND {} <= ?", date_column(shape));
    binds.emplace_back(date_bound(shape, *params.date_to, true));
  }
  if (params.has_attachment) {
    text += fmt::format(" AND {} = ?", attachment ? std::string(kAttachmentExpression) : "has_attachment");
    binds.emplace_back(std::int64_t{*params.has_attachment ? 1 : 0});
  }
  if (params.is_unread) {
    text += fmt::format(" AND {} = ?", kUnreadColumn);
    binds.emplace_back(std::int64_t{*params.is_unread ? 1 : 0});
  }
  text += fmt::format(" ORDER BY {} DESC, rowid DESC LIMIT ?", date_column(shape));
  binds.emplace_back(limit);

  auto stmt = prepare_bound(db, text, binds);
  if (!stmt) return tool_fail(stmt.error());
  return read_summary_rows(*stmt);
}

void to_json(json& j, const EmailStats& s) {
  auto list = [](const std::vector<std::pair<std::string, std::uint32_t>>& pairs) {
    json a = json::array();
    for (const auto& [label, count] : pairs) a.push_back(json::array({label, count}));
    return a;
  };
  j = json{{"total", s.total},
           {"unread", s.unread},
           {"with_attachments", s.with_attachments},
           {"by_sender", list(s.by_sender)},
           {"by_day", list(s.by_day)}};
}

ToolResult<EmailStats> get_email_statistics(sqlite3* db, const std::optional<std::string>& date_from,
                                            const std::optional<std::string>& date_to) {
  auto columns = table_columns(db, "mails");
  if (!columns) return tool_fail(columns.error());
  const bool attachment_column = columns->has("has_attachment");
  const DateShape shape = date_shape(*columns);
  // The store's own table keeps the figures of all its mails; a table of another shape is counted.
  if (!date_from && !date_to && shape.utc && shape.sensitive && !attachment_column)
    if (auto kept = kept_statistics(db)) return std::move(*kept);

  std::string suffix;
  std::vector<Param> binds;
  append_common(shape, date_from, date_to, suffix, binds);

  // A day is the mail's UTC calendar day where its time is known; the raw text's first ten characters
  // only for tables without the sortable time. With the time, its day is taken here for the form the
  // store writes and asked of the engine, by the same expression, for anything else.
  const std::string day = shape.utc ? "COALESCE(DATE(?1), DATE(?2), SUBSTR(?2, 1, 10), 'unknown')"
                                     : "COALESCE(DATE(date), SUBSTR(date, 1, 10), 'unknown')";
  // One read of the counted mails, served by the store's narrow covering index, and the figures summed
  // here: the engine's grouping sorts every row once per figure, which costs more than the whole turn may.
  // Where the sortable time is kept, the raw date is read (by rowid, before the content in the row) only
  // for a time of another form.
  const std::string text = fmt::format("SELECT from_email, {}, {}, {}, {} FROM mails WHERE 1=1{}",
                                       shape.utc ? "date_utc" : day, kUnreadColumn, shape.utc ? "rowid" : "NULL",
                                       attachment_column ? std::string(kAttachmentExpression) : std::string("0"),
                                       suffix);
  auto stmt = prepare_bound(db, text, binds);
  if (!stmt) return tool_fail(stmt.error());
  sql::Stmt day_of, date_of;
  if (shape.utc) {
    auto prepared = sql::Stmt::prepare(db, "SELECT " + day);
    if (!prepared) return tool_fail(engine_error(prepared.error()));
    day_of = std::move(*prepared);
    auto date = sql::Stmt::prepare(db, "SELECT date FROM mails WHERE rowid = ?1");
    if (!date) return tool_fail(engine_error(date.error()));
    date_of = std::move(*date);
  }

  std::uint64_t total = 0, unread = 0, with_attachments = 0;
  Tally senders, days;
  for (;;) {
    auto row = stmt->step();
    if (!row) return tool_fail(engine_error(row.error()));
    if (!*row) break;
    ++total;
    sqlite3_stmt* s = stmt->get();
    unread += sqlite3_column_int64(s, 2) == 1;
    if (attachment_column) with_attachments += sqlite3_column_int64(s, 4) == 1;
    senders.add(*stmt, 0);
    if (!shape.utc) {
      days.add(*stmt, 1);
      continue;
    }
    if (sqlite3_column_type(stmt->get(), 1) == SQLITE_TEXT)
      if (auto plain = plain_day(column_bytes(*stmt, 1))) {
        days.add_text(*plain);
        continue;
      }
    sqlite3_reset(date_of.get());
    if (sqlite3_bind_int64(date_of.get(), 1, sqlite3_column_int64(s, 3)) != SQLITE_OK)
      return tool_fail(engine_error(sqlite3_errmsg(db)));
    auto dated = date_of.step();
    if (!dated) return tool_fail(engine_error(dated.error()));
    sqlite3_reset(day_of.get());
    const int date_bound = *dated ? sqlite3_bind_value(day_of.get(), 2, sqlite3_column_value(date_of.get(), 0))
                                  : sqlite3_bind_null(day_of.get(), 2);
    if (sqlite3_bind_value(day_of.get(), 1, sqlite3_column_value(s, 1)) != SQLITE_OK || date_bound != SQLITE_OK)
      return tool_fail(engine_error(sqlite3_errmsg(db)));
    auto labelled = day_of.step();
    if (!labelled) return tool_fail(engine_error(labelled.error()));
    days.add(day_of, 0);
  }

  EmailStats stats;
  const std::uint64_t counts[] = {total, unread, with_attachments};
  std::uint32_t* fields[] = {&stats.total, &stats.unread, &stats.with_attachments};
  for (int i = 0; i < 3; ++i) {
    auto count = checked_count(counts[i], 0);
    if (!count) return tool_fail(count.error());
    *fields[i] = *count;
  }
  // Most frequent first; among equal counts the greater sender first, the order the engine's
  // "GROUP BY from_email ORDER BY count DESC LIMIT 10" gives them.
  auto by_sender = senders.sorted();
  std::stable_sort(by_sender.begin(), by_sender.end(),
                   [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : b.first < a.first; });
  auto top_senders = top_pairs(by_sender, 10, "from_email");
  if (!top_senders) return tool_fail(top_senders.error());
  stats.by_sender = std::move(*top_senders);
  // Greatest label first (labels are distinct).
  auto by_day = days.sorted();
  std::reverse(by_day.begin(), by_day.end());
  auto top_days = top_pairs(by_day, 30, "day");
  if (!top_days) return tool_fail(top_days.error());
  stats.by_day = std::move(*top_days);
  return stats;
}

}  // namespace velmora::ai_assistant::tools
