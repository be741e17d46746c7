/*
 * Keeps agents and their prompts in two tables, where a prompt names its agent through agent_id.
 * Each public method locks the connection's mutex, runs one statement and puts a phrase naming the
 * operation before an error; none calls another while holding the lock. The two lists go through
 * rows::list, with read_agent and read_prompt turning a row into a record. The two saves differ:
 * an existing agent is updated in place, while an existing prompt is replaced by a new row.
 */
#include <mutex>

#include "database/database.h"
#include "database/database_texts.h"
#include "database/rows.h"
#include "database/sql.h"

namespace velmora {
namespace {

// The positions 0 to 6 follow the SELECT in get_agents and must change together with it.
Result<AgentRecord> read_agent(const sql::Stmt& s) {
  AgentRecord a;
  VELMORA_ROW(a.id, s.column_text(0));
  VELMORA_ROW(a.name, s.column_text(1));
  // The column is nullable; a row without a description still lists, with an empty one.
  std::optional<std::string> description;
  VELMORA_ROW(description, s.column_optional_text(2));
  a.description = description.value_or("");
  VELMORA_ROW(a.role, s.column_text(3));
  a.enabled = DatabaseManager::parse_unread_from_row(s.get(), 4);
  VELMORA_ROW(a.created_at, s.column_text(5));
  VELMORA_ROW(a.updated_at, s.column_text(6));
  return a;
}

// Positions follow the SELECT in get_agent_prompts, where order_index is column 4, ahead of the
// two times.
Result<AgentPromptRecord> read_prompt(const sql::Stmt& s) {
  AgentPromptRecord p;
  VELMORA_ROW(p.id, s.column_text(0));
  VELMORA_ROW(p.agent_id, s.column_text(1));
  VELMORA_ROW(p.title, s.column_text(2));
  VELMORA_ROW(p.content, s.column_text(3));
  VELMORA_ROW(p.order_index, rows::i32(s, 4));
  VELMORA_ROW(p.created_at, s.column_text(5));
  VELMORA_ROW(p.updated_at, s.column_text(6));
  return p;
}

}  // namespace

// The id alone decides between insert and update. created_at is left out of the column list, so
// the conflict branch does not touch it; INSERT OR REPLACE would delete the old row first and lose
// that value.
Result<void> AgentsDb::save_agent(const AgentRecord& agent) {
  std::lock_guard lock(conn_->mutex);
  // Updated in place when the id exists, so created_at and the agent's prompts stay.
  auto r = rows::run(conn_->db,
                     "INSERT INTO agents (id, name, description, role, enabled, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, CURRENT_TIMESTAMP) "
                     "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
                     "role = excluded.role, enabled = excluded.enabled, updated_at = CURRENT_TIMESTAMP",
                     agent.id, agent.name, agent.description, agent.role, agent.enabled);
  if (!r) return fail(rows::with(database_texts::kSaveAgent.phrase(), r.error()));
  return {};
}

Result<std::vector<AgentRecord>> AgentsDb::get_agents() {
  std::lock_guard lock(conn_->mutex);
  static constexpr rows::ListPhrases kPhrases{database_texts::kPrepareAgents.phrase(),
                                              database_texts::kRunAgents.phrase(),
                                              database_texts::kParseAgent.phrase()};
  // Disabled agents are listed too, so a caller that wants only active ones must check enabled.
  // Agents with the same name come in no fixed order.
  return rows::list<AgentRecord>(
      conn_->db,
      "SELECT id, name, description, role, enabled, created_at, updated_at FROM agents ORDER BY name ASC",
      kPhrases, rows::no_params, read_agent);
}

// The statement names only the agents table, so what happens to the agent's prompts is up to the
// schema; delete_agent_prompts removes them explicitly. An unknown id succeeds without a change.
Result<void> AgentsDb::delete_agent(const std::string& agent_id) {
  std::lock_guard lock(conn_->mutex);
  if (auto r = rows::run(conn_->db, "DELETE FROM agents WHERE id = ?1", agent_id); !r)
    return fail(rows::with(database_texts::kDeleteAgent.phrase(), r.error()));
  return {};
}

// REPLACE deletes a row with the same id and inserts a fresh one, so a column not listed here,
// such as created_at, takes the table's default instead of its former value.
Result<void> AgentsDb::save_agent_prompt(const AgentPromptRecord& prompt) {
  std::lock_guard lock(conn_->mutex);
  auto r = rows::run(conn_->db,
                     "INSERT OR REPLACE INTO agent_prompts (id, agent_id, title, content, order_index, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, CURRENT_TIMESTAMP)",
                     prompt.id, prompt.agent_id, prompt.title, prompt.content, prompt.order_index);
  if (!r) return fail(rows::with(database_texts::kSaveAgentPrompt.phrase(), r.error()));
  return {};
}

// Prompts come by order_index, and created_at settles ties: with indexes 2, 1 and 1, the older of
// the two prompts with index 1 comes first, then the newer, then the one with index 2. An agent
// without prompts gives an empty list.
Result<std::vector<AgentPromptRecord>> AgentsDb::get_agent_prompts(const std::string& agent_id) {
  std::lock_guard lock(conn_->mutex);
  static constexpr rows::ListPhrases kPhrases{database_texts::kPrepareAgentPrompts.phrase(),
                                              database_texts::kRunAgentPrompts.phrase(),
                                              database_texts::kParseAgentPrompt.phrase()};
  return rows::list<AgentPromptRecord>(
      conn_->db,
      "SELECT id, agent_id, title, content, order_index, created_at, updated_at FROM agent_prompts "
      "WHERE agent_id = ?1 ORDER BY order_index ASC, created_at ASC",
      kPhrases, [&](sql::Stmt& s) { return rows::bind_all(s, agent_id); }, read_prompt);
}

// Removes one prompt and leaves the order_index of the others as it is, so gaps in the numbering
// can occur; the list only sorts by it.
Result<void> AgentsDb::delete_agent_prompt(const std::string& prompt_id) {
  std::lock_guard lock(conn_->mutex);
  if (auto r = rows::run(conn_->db, "DELETE FROM agent_prompts WHERE id = ?1", prompt_id); !r)
    return fail(rows::with(database_texts::kDeleteAgentPrompt.phrase(), r.error()));
  return {};
}

// The agent itself stays, and having no prompts to delete still counts as success.
Result<void> AgentsDb::delete_agent_prompts(const std::string& agent_id) {
  std::lock_guard lock(conn_->mutex);
  if (auto r = rows::run(conn_->db, "DELETE FROM agent_prompts WHERE agent_id = ?1", agent_id); !r)
    return fail(rows::with(database_texts::kDeleteAgentPrompts.phrase(), r.error()));
  return {};
}

}  // namespace velmora
