/*
 * Looks up contacts in the SQLite contacts table and turns rows into ContactInfo records. Both
 * lookups reject empty input before touching the database, then prepare a statement, bind its
 * values, step to a row and hand that row to contact_from_row. A failure at any step ends the call
 * with an error and no partial result.
 */
#include "ai_assistant/tools/contact_tools.h"

#include <algorithm>

#include "ai_assistant/tools/database_query.h"
#include "database/sql.h"

namespace velmora::ai_assistant::tools {
namespace {

constexpr std::uint32_t kDefaultLimit = 10;
constexpr std::uint32_t kMaxLimit = 50;

ToolError engine_error(std::string text) { return ToolError::database_error(std::move(text)); }

// SQL NULL and stored empty text both become an absent value, while a text that fails checked_text
// is an error for the whole row.
ToolResult<std::optional<std::string>> optional_at(const sql::Stmt& row, int col) {
  ToolResult<std::optional<std::string>> out{std::in_place};
  if (row.column_type(col) == SQLITE_NULL) return out;
  auto t = checked_text(row, col);
  if (!t) return tool_fail(t.error());
  if (!t->empty()) out->emplace(std::move(*t));
  return out;
}

// Reads by position, so both SELECT lists must keep the order id, name, email, phone, notes,
// default_agent_id. The second loop subtracts 3 so that column 3 fills phone.
ToolResult<ContactInfo> contact_from_row(const sql::Stmt& row) {
  ContactInfo c;
  std::string* texts[] = {&c.id, &c.name, &c.email};
  for (int col = 0; col < 3; ++col) {
    auto t = checked_text(row, col);
    if (!t) return tool_fail(t.error());
    *texts[col] = std::move(*t);
  }
  std::optional<std::string>* optionals[] = {&c.phone, &c.notes, &c.default_agent_id};
  for (int col = 3; col < 6; ++col) {
    auto t = optional_at(row, col);
    if (!t) return tool_fail(t.error());
    *optionals[col - 3] = std::move(*t);
  }
  return c;
}

}  // namespace

void to_json(nlohmann::json& j, const ContactInfo& c) {
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  j = nlohmann::json{{"id", c.id},
                     {"name", c.name},
                     {"email", c.email},
                     {"phone", optional(c.phone)},
                     {"notes", optional(c.notes)},
                     {"default_agent_id", optional(c.default_agent_id)}};
}

ToolResult<std::vector<ContactInfo>> search_contacts(sqlite3* db, std::string_view query,
                                                     std::optional<std::uint32_t> limit) {
  if (query.empty()) return tool_fail(ToolError::validation_error("search query cannot be empty"));
  // An absent limit gives 10, 80 is cut to 50, and 0 stays 0, which makes SQLite return no rows.
  const std::uint32_t effective = limit ? std::min(*limit, kMaxLimit) : kDefaultLimit;
  auto stmt = sql::Stmt::prepare(db,
                                 "SELECT id, name, email, phone, notes, default_agent_id FROM contacts "
                                 "WHERE name LIKE ?1 OR email LIKE ?1 OR phone LIKE ?1 OR notes LIKE ?1 "
                                 "ORDER BY name ASC LIMIT ?2");
  if (!stmt) return tool_fail(engine_error(stmt.error()));
  // One binding serves all four LIKE tests, since they share ?1. `%` and `_` inside the query keep
  // their wildcard meaning: `a_b` also finds `axb`.
  if (auto r = stmt->bind(1, "%" + std::string(query) + "%"); !r) return tool_fail(engine_error(r.error()));
  if (auto r = stmt->bind(2, effective); !r) return tool_fail(engine_error(r.error()));
  std::vector<ContactInfo> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return tool_fail(engine_error(row.error()));
    if (!*row) return out;
    auto c = contact_from_row(*stmt);
    if (!c) return tool_fail(c.error());
    out.push_back(std::move(*c));
  }
}

ToolResult<std::optional<ContactInfo>> get_contact_by_email(sqlite3* db, std::string_view email) {
  if (email.empty()) return tool_fail(ToolError::validation_error("email cannot be empty"));
  auto stmt = sql::Stmt::prepare(
      db, "SELECT id, name, email, phone, notes, default_agent_id FROM contacts WHERE email = ?1");
  if (!stmt) return tool_fail(engine_error(stmt.error()));
  if (auto r = stmt->bind(1, email); !r) return tool_fail(engine_error(r.error()));
  // Only the first row is read. No match is a successful empty optional, distinct from an error.
  auto row = stmt->step();
  if (!row) return tool_fail(engine_error(row.error()));
  if (!*row) return std::optional<ContactInfo>();
  auto c = contact_from_row(*stmt);
  if (!c) return tool_fail(c.error());
  return std::optional<ContactInfo>(std::move(*c));
}

}  // namespace velmora::ai_assistant::tools
