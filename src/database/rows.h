#pragma once
// Reading typed values out of result rows, for the listings of contacts, accounts, mailboxes,
// attachments, stored files and agents. A value of the wrong type is a read failure that names the column.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <sqlite3.h>

#include "common/result.h"
#include "database/database.h"
#include "database/sql.h"
#include "records/record_fields.h"

// Inside a reader returning Result<...>: `lhs = value of expr`, or return its failure.
#define VELMORA_ROW(lhs, expr)                  \
  do {                                          \
    auto row_value_ = (expr);                   \
    if (!row_value_) return fail(row_value_.error()); \
    lhs = std::move(*row_value_);               \
  } while (0)

namespace velmora::rows {

inline std::string wrong_type(const sql::Stmt& s, int col) {
  return fmt::format("Invalid column type at index {}, name: {}", col, sqlite3_column_name(s.get(), col));
}

inline std::string out_of_range(std::int64_t value, int col) {
  return fmt::format("Integer {} out of range at index {}", value, col);
}

// An INTEGER column within [lo, hi].
inline Result<std::int64_t> integer(const sql::Stmt& s, int col, std::int64_t lo, std::int64_t hi) {
  if (s.column_type(col) != SQLITE_INTEGER) return fail(wrong_type(s, col));
  std::int64_t v = s.column_int64(col);
  if (v < lo || v > hi) return fail(out_of_range(v, col));
  return v;
}

inline Result<std::int32_t> i32(const sql::Stmt& s, int col) {
  auto v = integer(s, col, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!v) return fail(v.error());
  return static_cast<std::int32_t>(*v);
}

// NULL gives absent.
inline Result<std::optional<std::int32_t>> optional_i32(const sql::Stmt& s, int col) {
  if (s.column_type(col) == SQLITE_NULL) return std::optional<std::int32_t>();
  auto v = i32(s, col);
  if (!v) return fail(v.error());
  return std::optional<std::int32_t>(*v);
}

// Byte counts: stored as signed 64-bit integers, never negative.
inline Result<std::uint64_t> size(const sql::Stmt& s, int col) {
  auto v = integer(s, col, 0, std::numeric_limits<std::int64_t>::max());
  if (!v) return fail(v.error());
  return static_cast<std::uint64_t>(*v);
}

// "phrase: engine message"
inline std::string with(std::string_view phrase, std::string_view e) { return fmt::format("{}: {}", phrase, e); }

// The three fixed phrases of a listing's failures.
struct ListPhrases {
  std::string_view prepare;  // preparing the statement
  std::string_view execute;  // binding its parameters
  std::string_view parse;    // stepping or reading a row
};

// Runs a listing: every row through `read` (Stmt -> Result<Record>), all rows or one failure.
template <class Record, class Bind, class Read>
Result<std::vector<Record>> list(sqlite3* db, std::string_view text, const ListPhrases& p, Bind&& bind,
                                 Read&& read) {
  auto s = sql::Stmt::prepare(db, text);
  if (!s) return fail(with(p.prepare, s.error()));
  if (auto b = bind(*s); !b) return fail(with(p.execute, b.error()));
  std::vector<Record> out;
  for (;;) {
    auto step = s->step();
    if (!step) return fail(with(p.parse, step.error()));
    if (!*step) return out;
    auto r = read(*s);
    if (!r) return fail(with(p.parse, r.error()));
    out.push_back(std::move(*r));
  }
}

// For listings without parameters.
inline Result<void> no_params(sql::Stmt&) { return {}; }

// Binds one parameter; the overloads cover the field types of the records.
inline Result<void> bind_value(sql::Stmt& s, int i, std::string_view v) { return s.bind(i, v); }
inline Result<void> bind_value(sql::Stmt& s, int i, const std::string& v) { return s.bind(i, v); }
inline Result<void> bind_value(sql::Stmt& s, int i, const char* v) { return s.bind(i, v); }
inline Result<void> bind_value(sql::Stmt& s, int i, bool v) { return s.bind(i, v); }
inline Result<void> bind_value(sql::Stmt& s, int i, std::int32_t v) { return s.bind(i, std::int64_t{v}); }
inline Result<void> bind_value(sql::Stmt& s, int i, std::int64_t v) { return s.bind(i, v); }
inline Result<void> bind_value(sql::Stmt& s, int i, const std::optional<std::string>& v) { return s.bind(i, v); }

// Binds `args` as ?1, ?2, ... in order, stopping at the first failure.
template <class... A>
Result<void> bind_all(sql::Stmt& s, const A&... args) {
  Result<void> r;
  int i = 0;
  ((r ? (void)(r = bind_value(s, ++i, args)) : (void)0), ...);
  return r;
}

// Prepares, binds and runs one statement without rows; the failure is the engine's message.
template <class... A>
Result<void> run(sqlite3* db, std::string_view text, const A&... args) {
  auto s = sql::Stmt::prepare(db, text);
  if (!s) return fail(s.error());
  if (auto b = bind_all(*s, args...); !b) return b;
  return s->exec();
}

// A whole record from a row whose columns are the record's fields in table order (fields::column_list):
// texts as texts, NULL as an absent value, flags by the store's tolerant truth rules. The text field
// `in_place`, when given, is checked but not copied (the caller reads it from the row itself).
template <class R>
Result<R> record(const sql::Stmt& s, std::string R::* in_place = nullptr) {
  R out{};
  int col = 0;
  for (const auto& field : fields::Table<R>::fields) {
    Result<void> r = std::visit(
        [&](auto member) -> Result<void> {
          auto& v = out.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            if (in_place && member == in_place) {
              if (auto t = s.column_text_view(col); !t) return fail(t.error());
            } else {
              VELMORA_ROW(v, s.column_text(col));
            }
          } else if constexpr (std::is_same_v<V, std::optional<std::string>>) VELMORA_ROW(v, s.column_optional_text(col));
          else if constexpr (std::is_same_v<V, bool>) v = DatabaseManager::parse_unread_from_row(s.get(), static_cast<unsigned>(col));
          else if constexpr (std::is_same_v<V, std::int32_t>) VELMORA_ROW(v, i32(s, col));
          else if constexpr (std::is_same_v<V, std::optional<std::int32_t>>) VELMORA_ROW(v, optional_i32(s, col));
          else VELMORA_ROW(v, size(s, col));
          return {};
        },
        field.member);
    if (!r) return fail(r.error());
    ++col;
  }
  return out;
}

}  // namespace velmora::rows
