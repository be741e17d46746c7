/*
 * Reads rows of the mails table into EmailSummary records and finds the thread a mail belongs to.
 * get_email_thread first has read_shape look at the table's columns, because the SQL is assembled
 * from them. It then tries several ways in turn: the stored thread key, the stored thread id, and
 * last a subject search narrowed by participants. The summary queries share one column order,
 * which email_summary_from_row reads by position. Errors are passed up at once, without a partial
 * list.
 */
#include "ai_assistant/tools/database_query.h"

#include <array>
#include <utility>

#include <fmt/core.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "ai_assistant/tools/thread_index.h"
#include "common/utf8.h"
#include "database/like_pattern.h"
#include "database/thread_key.h"

namespace velmora::ai_assistant::tools {
namespace {

// ---- text helpers (Unicode White_Space, full lower-case mapping) ----

bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Splits at every code point for which `is_separator` holds; empty pieces are kept.
template <class Pred>
std::vector<std::string_view> split(std::string_view text, Pred is_separator) {
  std::vector<std::string_view> pieces;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  // U8_NEXT moves i past one code point and gives a negative c for malformed bytes, so `at`
  // remembers where the code point began. In "a, b" the comma and the space each end a piece,
  // giving "a", "" and "b".
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (is_separator(c)) {
      pieces.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = i;
    }
  }
  pieces.push_back(text.substr(static_cast<std::size_t>(start)));
  return pieces;
}

bool is_address_separator(UChar32 c) {
  switch (c) {
    case '(': case ')': case ',': case ';': case '<': case '>': return true;
    default: return is_white_space(c);
  }
}

// Strips the ends only, so dots inside an address survive: `[a.b@c].` becomes `a.b@c`. A piece
// made up of marks alone becomes empty.
std::string_view trim_address_marks(std::string_view piece) {
  constexpr std::string_view kMarks = "\"'.[]";
  const auto b = piece.find_first_not_of(kMarks);
  if (b == std::string_view::npos) return {};
  const auto e = piece.find_last_not_of(kMarks);
  return piece.substr(b, e - b + 1);
}

// ---- queries ----

// What the table offers, and so how the statements read it.
struct Shape {
  bool thread_id = false;
  bool thread_key = false;     // the store's thread key and its indexes
  std::string columns;         // "SELECT <the ten summary columns> FROM mails"
  std::string select;          // the same, up to and including "WHERE "
  std::string eligible;        // "" or " AND (...)": which mails may be in the answer
  std::string order;           // " ORDER BY ..."
};

ToolResult<Shape> read_shape(sqlite3* db, const ThreadOptions& options) {
  Shape shape;
  auto columns = table_columns(db, "mails");
  if (!columns) return tool_fail(columns.error());
  const bool thread_id = columns->has("thread_id");
  const bool from_name = columns->has("from_name");
  const bool attachment = columns->has("has_attachment");
  const bool date_utc = columns->has("date_utc");
  const bool sensitive = columns->has("ai_sensitive");

  shape.thread_id = thread_id;
  auto keyed = thread_index::available(db, *columns);
  if (!keyed) return tool_fail(keyed.error());
  shape.thread_key = *keyed;
  // Fixes the positions that email_summary_from_row relies on: id is 0, unread 7, mailbox_type 9.
  // A missing from_name or has_attachment column is replaced by a constant so that later positions
  // do not shift. The CASE turns stored values such as 'yes' into 1 and unlisted ones, NULL
  // included, into 0, because checked_flag accepts integers only.
  shape.columns = fmt::format(
      "SELECT id, subject, from_email, {}, to_email, date, preview, {} AS unread, {}, mailbox_type FROM mails",
      from_name ? "from_name" : "'' AS from_name", kUnreadColumn,
      attachment ? "CASE WHEN lower(CAST(has_attachment AS TEXT)) IN ('1','true','t','yes','y','on') "
                   "THEN 1 ELSE 0 END AS has_attachment"
                 : "0 AS has_attachment");
  // Callers append a condition, then `eligible`, then `order`. `eligible` begins with AND when it
  // is not empty, so it needs a condition before it.
  shape.select = shape.columns + " WHERE ";
  // A table without the flag holds no mail marked sensitive.
  if (options.exclude_ai_sensitive && sensitive) shape.eligible = fmt::format(" AND {}", kEligibleForModel);
  // The raw date text does not sort by time; the sortable UTC time kept beside it does.
  shape.order = fmt::format(" ORDER BY {} ASC, rowid ASC", date_utc ? "date_utc" : "date");
  return shape;
}

ToolError engine_error(const std::string& text) { return ToolError::database_error(text); }

ToolResult<sql::Stmt> prepare(sqlite3* db, const std::string& text, std::string_view param) {
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return tool_fail(engine_error(stmt.error()));
  if (auto r = stmt->bind(1, param); !r) return tool_fail(engine_error(r.error()));
  return std::move(*stmt);
}

// Every row of `text`, whose one parameter is `param`, as summaries; no partial list on failure.
ToolResult<std::vector<EmailSummary>> read_summaries(sqlite3* db, const std::string& text, std::string_view param) {
  auto stmt = prepare(db, text, param);
  if (!stmt) return tool_fail(stmt.error());
  return read_summary_rows(*stmt);
}

// Only NULL becomes absent; empty text is kept as an empty value, unlike in optional_at for
// contacts. A table without from_name therefore yields an empty name, not an absent one.
ToolResult<std::optional<std::string>> checked_optional_text(const sql::Stmt& row, int col) {
  if (row.column_type(col) == SQLITE_NULL) return std::optional<std::string>();
  auto t = checked_text(row, col);
  if (!t) return tool_fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

// NULL, text and real values are errors here, not false, so the SELECT must deliver each flag as
// an integer.
ToolResult<bool> checked_flag(const sql::Stmt& row, int col) {
  if (row.column_type(col) != SQLITE_INTEGER)
    return tool_fail(engine_error(
        fmt::format("Invalid column type at index {}, name: {}", col, sqlite3_column_name(row.get(), col))));
  return row.column_int64(col) != 0;
}

// The stored thread id of the seed, when it has a usable one.
ToolResult<std::optional<std::string>> seed_thread_id(sqlite3* db, std::string_view mail_id) {
  auto stmt = prepare(db, "SELECT thread_id FROM mails WHERE id = ?1", mail_id);
  if (!stmt) return tool_fail(stmt.error());
  auto row = stmt->step();
  if (!row) return tool_fail(engine_error(row.error()));
  if (!*row) return std::optional<std::string>();
  auto value = checked_optional_text(*stmt, 0);
  if (!value) return tool_fail(value.error());
  // A blank id would tie unrelated mails together, so it counts as none. Only the test trims; the
  // id is returned as stored, because the later `thread_id = ?1` compares it with stored values.
  if (*value && trim_unicode_white_space(**value).empty()) return std::optional<std::string>();
  return std::move(*value);
}

}  // namespace

// Expects a statement that is already bound and whose columns are in the order
// email_summary_from_row reads. The list is returned only once step() reports that no row is left.
ToolResult<std::vector<EmailSummary>> read_summary_rows(sql::Stmt& stmt) {
  std::vector<EmailSummary> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return tool_fail(engine_error(row.error()));
    if (!*row) return out;
    auto summary = email_summary_from_row(stmt);
    if (!summary) return tool_fail(summary.error());
    out.push_back(std::move(*summary));
  }
}

ToolResult<std::string> checked_text(const sql::Stmt& row, int col) {
  auto t = row.column_text(col);
  if (!t) return tool_fail(engine_error(t.error()));
  if (!is_valid_utf8(*t))
    return tool_fail(engine_error(
        fmt::format("Invalid UTF-8 at index {}, name: {}", col, sqlite3_column_name(row.get(), col))));
  return std::move(*t);
}

bool TableColumns::has(std::string_view column) const {
  for (const auto& name : names)
    if (name == column) return true;
  return false;
}

ToolResult<TableColumns> table_columns(sqlite3* db, std::string_view table) {
  std::string quoted = "\"";
  for (char c : table) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  auto stmt = sql::Stmt::prepare(db, "PRAGMA table_info(" + quoted + ")");
  if (!stmt) return tool_fail(engine_error(stmt.error()));
  TableColumns columns;
  for (;;) {
    auto row = stmt->step();
    if (!row) return tool_fail(engine_error(row.error()));
    if (!*row) return columns;
    // table_info puts the column name at index 1. For an unknown table it returns no rows, so the
    // result is an empty list and not an error.
    auto name = stmt->column_text(1);
    if (!name) return tool_fail(engine_error(name.error()));
    columns.names.push_back(std::move(*name));
  }
}

ToolResult<bool> has_column(sqlite3* db, std::string_view table, std::string_view column) {
  auto columns = table_columns(db, table);
  if (!columns) return tool_fail(columns.error());
  return columns->has(column);
}

ToolResult<EmailSummary> email_summary_from_row(const sql::Stmt& row) {
  EmailSummary s;
  std::pair<int, std::string*> texts[] = {{0, &s.id},   {1, &s.subject}, {2, &s.from_email},
                                          {5, &s.date}, {6, &s.preview}, {9, &s.mailbox_type}};
  for (auto [col, field] : texts) {
    auto t = checked_text(row, col);
    if (!t) return tool_fail(t.error());
    *field = std::move(*t);
  }
  auto from_name = checked_optional_text(row, 3);
  if (!from_name) return tool_fail(from_name.error());
  s.from_name = std::move(*from_name);
  auto to_email = checked_optional_text(row, 4);
  if (!to_email) return tool_fail(to_email.error());
  s.to_email = std::move(*to_email);
  auto unread = checked_flag(row, 7);
  if (!unread) return tool_fail(unread.error());
  s.is_unread = *unread;
  auto attachment = checked_flag(row, 8);
  if (!attachment) return tool_fail(attachment.error());
  s.has_attachment = *attachment;
  return s;
}

std::string normalize_subject_for_thread(std::string_view subject) { return thread_key_of(subject); }

// Only pieces containing @ are kept, so display names fall away: `Ann <Ann@X>, bob@y` gives
// `ann@x` and `bob@y`. Lower-casing lets the set merge an address that appears in both headers or
// in different case.
std::set<std::string> participants_set(std::string_view from, std::string_view to) {
  std::set<std::string> out;
  for (std::string_view text : {from, to})
    for (std::string_view piece : split(text, is_address_separator)) {
      std::string lowered = unicode_lower(trim_address_marks(piece));
      if (lowered.find('@') != std::string::npos) out.insert(std::move(lowered));
    }
  return out;
}

ToolResult<std::vector<EmailSummary>> get_email_thread(sqlite3* db, std::string_view mail_id, ThreadOptions options) {
  auto shape = read_shape(db, options);
  if (!shape) return tool_fail(shape.error());

  // find can succeed without giving a thread; the lookup then goes on with the steps below, after
  // the snapshot has gone out of scope.
  if (shape->thread_key) {
    // One snapshot for the several statements of the lookup.
    sql::ReadTransaction snapshot(db);
    auto keyed = thread_index::find(db, mail_id, {shape->columns, shape->eligible});
    if (!keyed) return tool_fail(keyed.error());
    if (*keyed) return std::move(**keyed);
  }

  // The eligibility condition applies to the seed too, so an excluded mail is reported as not
  // found, just like an unknown id.
  auto seeds = read_summaries(db, shape->select + "id = ?1" + shape->eligible + " LIMIT 1", mail_id);
  if (!seeds) return tool_fail(seeds.error());
  if (seeds->empty())
    return tool_fail(ToolError::make(ToolError::kNotFound, fmt::format("Email with id {} not found", mail_id)));
  EmailSummary seed = std::move(seeds->front());

  if (shape->thread_id) {
    auto thread_id = seed_thread_id(db, mail_id);
    if (!thread_id) return tool_fail(thread_id.error());
    if (*thread_id) {
      auto thread = read_summaries(db, shape->select + "thread_id = ?1" + shape->eligible + shape->order, **thread_id);
      if (!thread) return tool_fail(thread.error());
      // Mails sharing the stored thread id are taken without a subject or participant check. An
      // empty answer falls through to the subject search.
      if (!thread->empty()) return thread;
    }
  }

  const std::string key = normalize_subject_for_thread(seed.subject);
  // Without a subject key there is nothing to search by, so the seed alone is the answer.
  if (key.empty()) return std::vector<EmailSummary>{std::move(seed)};

  // The LIKE is only a preselection; belongs_to_thread below decides on each candidate. The limit
  // applies after sorting, so when there are too many candidates the last in sort order are left
  // out.
  auto candidates = read_summaries(
      db,
      shape->select + "lower(subject) LIKE ?1 ESCAPE '\\'" + shape->eligible + shape->order +
          fmt::format(" LIMIT {}", thread_index::kCandidateLimit),
      like_pattern_containing(key));
  if (!candidates) return tool_fail(candidates.error());

  const auto seed_participants = participants_set(seed.from_email, seed.to_email.value_or(""));
  std::vector<EmailSummary> taken;
  for (auto& c : *candidates)
    if (thread_index::belongs_to_thread(c, seed, key, seed_participants)) taken.push_back(std::move(c));
  // The seed may be moved only here, after the loop that compares candidates with it. This step
  // keeps the answer from ever being empty.
  if (taken.empty()) taken.push_back(std::move(seed));
  return taken;
}

}  // namespace velmora::ai_assistant::tools
