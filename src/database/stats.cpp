#include <array>
#include <mutex>

#include <fmt/core.h>

#include "database/database.h"
#include "database/database_texts.h"
#include "database/indexed_write.h"
#include "database/rows.h"
#include "database/search/mail_index.h"
#include "database/sql.h"

namespace velmora {
namespace {

// The tables that may be emptied. A name reaches SQL text only after it matched one of these exactly.
constexpr std::array<std::string_view, 7> kClearable = {"mails",  "contacts",  "agents", "agent_prompts",
                                                        "config", "mailboxes", "accounts"};

// The single value of a one-row query, as a signed integer within [lo, hi].
Result<std::int64_t> scalar(sqlite3* db, std::string_view text, std::int64_t lo, std::int64_t hi) {
  auto s = sql::Stmt::prepare(db, text);
  if (!s) return fail(s.error());
  auto step = s->step();
  if (!step) return fail(step.error());
  if (!*step) return fail("Query returned no rows");
  return rows::integer(*s, 0, lo, hi);
}

Result<bool> table_exists(sqlite3* db, const std::string& name) {
  auto s = sql::Stmt::prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?1");
  if (!s) return fail(s.error());
  if (auto b = rows::bind_all(*s, name); !b) return fail(b.error());
  return s->step();
}

// On the connection clear_table holds; a failure is the engine's text, which clear_table words.
Result<void> empty_mails(sqlite3* db) {
  // The index and the mails go together or not at all.
  auto write = begin_indexed_write(db, {});
  if (!write) return fail(write.error());
  if (auto r = mail_index::clear(db, write->form); !r) return r;
  if (auto r = sql::exec(db, "DELETE FROM mails"); !r) return r;
  return write->tx.commit();
}

}  // namespace

Result<nlohmann::json> DatabaseManager::get_stats() {
  std::lock_guard lock(conn_->mutex);
  constexpr std::int64_t kI32Min = INT32_MIN, kI32Max = INT32_MAX;
  struct Count {
    const char* key;
    std::string_view sql;
    std::string_view phrase;
  };
  static constexpr std::array<Count, 3> kCounts = {{
      {"total_mails", "SELECT COUNT(*) FROM mails", database_texts::kCountMails.phrase()},
      {"total_contacts", "SELECT COUNT(*) FROM contacts", database_texts::kCountContacts.phrase()},
      {"total_agents", "SELECT COUNT(*) FROM agents", database_texts::kCountAgents.phrase()},
  }};
  // nlohmann's object is sorted by key, which gives the members' written order.
  nlohmann::json stats = nlohmann::json::object();
  for (const auto& c : kCounts) {
    auto n = scalar(conn_->db, c.sql, kI32Min, kI32Max);
    if (!n) return fail(rows::with(c.phrase, n.error()));
    stats[c.key] = static_cast<std::int32_t>(*n);
  }
  auto size = scalar(conn_->db, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()",
                     INT64_MIN, INT64_MAX);
  if (!size) return fail(rows::with(database_texts::kDatabaseSize.phrase(), size.error()));
  stats["db_size_bytes"] = *size;
  return stats;
}

Result<void> DatabaseManager::clear_table(const std::string& table_name) {
  std::lock_guard lock(conn_->mutex);
  sqlite3* db = conn_->db;
  const std::string not_found = fmt::format(database_texts::kNoSuchTable.pl, table_name);
  const std::string_view* allowed = nullptr;
  for (const auto& t : kClearable)
    if (t == table_name) allowed = &t;
  if (!allowed) return fail(not_found);
  auto exists = table_exists(db, table_name);
  if (!exists || !*exists) return fail(not_found);

  // Cascades empty the dependent rows: attachments with mails, prompts with agents, mailboxes with accounts.
  Result<void> r = *allowed == "mails" ? empty_mails(db) : sql::exec(db, fmt::format("DELETE FROM {}", *allowed));
  if (!r) return fail(fmt::format(database_texts::kClearTable.pl, table_name, r.error()));

  // No table here uses AUTOINCREMENT, so sqlite_sequence normally does not exist; the reset may fail.
  (void)rows::run(db, "DELETE FROM sqlite_sequence WHERE name = ?1", *allowed);
  return {};
}

}  // namespace velmora
