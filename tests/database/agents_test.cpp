// Agents and their prompts: save in place versus replace, ordering, cascades, tolerant reads and
// error texts, through DatabaseManager's forwarding and AgentsDb itself.
#include <gtest/gtest.h>

#include "database/database.h"
#include "database/support/temp_store.h"

namespace velmora {
namespace {

using testing::exec_sql;
using testing::query_column;
using testing::TempStore;

// The two "ignored" strings stand where the timestamps go. Tests that compare whole records
// overwrite the stamps they read back with the same word, so keep the two spellings in step.
AgentRecord agent(std::string id, std::string name) {
  return AgentRecord{std::move(id), std::move(name), "opis", "Asystent", true, "ignored", "ignored"};
}

// The agent named by agent_id has to be saved first, since the foreign key refuses a prompt
// without one. Title and content are fixed, so tests tell prompts apart by id and order.
AgentPromptRecord prompt(std::string id, std::string agent_id, std::int32_t order) {
  return AgentPromptRecord{std::move(id), std::move(agent_id), "Tytuł", "Treść", order, "ignored", "ignored"};
}

class Agents : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a store that did not open is
  // reported once, with its reason, instead of through every later call.
  void SetUp() override { ASSERT_TRUE(store.ok()) << store.open_error(); }
  DatabaseManager& db() { return store.db(); }
  // ASSERT macros cannot be used in a function that returns a value, so a failed query is recorded
  // with EXPECT and an empty vector goes back. The caller's comparison may then fail as well; the
  // first message holds the cause.
  std::vector<std::string> column(const std::string& sql) {
    auto r = query_column(db(), sql);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<std::string>{};
  }
  // Ids keep the order of the listing, so comparing with a literal vector checks both which
  // prompts exist and how they are sorted.
  std::vector<std::string> prompt_ids(const std::string& agent_id) {
    auto list = db().get_agent_prompts(agent_id);
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> ids;
    if (list)
      for (const auto& p : *list) ids.push_back(p.id);
    return ids;
  }
  // GoogleTest builds a new fixture object for each test, so no rows carry over from one test to
  // the next.
  TempStore store;
};

TEST_F(Agents, EmptyTableListsNothing) {
  auto list = db().get_agents();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
}

TEST_F(Agents, AgentsComeByNameInByteOrder) {
  ASSERT_TRUE(db().save_agent(agent("1", "b")));
  ASSERT_TRUE(db().save_agent(agent("2", "A")));
  ASSERT_TRUE(db().save_agent(agent("3", "a")));
  auto list = db().get_agents();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  for (const auto& a : *list) names.push_back(a.name);
  // By byte value "A" is 0x41, "a" is 0x61 and "b" is 0x62. The saving order was b, A, a, so
  // insertion order would not pass here.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b"}));
}

TEST_F(Agents, AgentReadsBackAsSaved) {
  auto a = agent("ag", "Pisarz");
  // These values differ from what the helper fills in. A field that was skipped on saving and fell
  // back to a default such as "Asystent" would show up in the comparison.
  a.enabled = false;
  a.description = "";
  a.role = "Redaktor";
  ASSERT_TRUE(db().save_agent(a));
  auto list = db().get_agents();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  auto got = list->front();
  // The store writes its own stamps; levelling them lets one equality check cover the remaining
  // fields.
  got.created_at = got.updated_at = "ignored";
  EXPECT_EQ(got, a);
}

TEST_F(Agents, SavingAgainKeepsPromptsAndCreatedAt) {
  ASSERT_TRUE(db().save_agent(agent("ag", "Pisarz")));
  ASSERT_TRUE(db().save_agent_prompt(prompt("p1", "ag", 0)));
  ASSERT_TRUE(db().save_agent_prompt(prompt("p2", "ag", 1)));
  // Moving both stamps back to 2000 makes a stamp written by the next save differ at once, with no
  // need to wait for the clock to advance.
  ASSERT_TRUE(exec_sql(db(), "UPDATE agents SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'"));
  ASSERT_TRUE(db().save_agent(agent("ag", "Pisarz 2")));
  auto list = db().get_agents();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().name, "Pisarz 2");
  EXPECT_EQ(list->front().created_at, "2000-01-01 00:00:00");
  EXPECT_NE(list->front().updated_at, "2000-01-01 00:00:00");
  // Deleting an agent row takes its prompts along, so a save that deleted and reinserted the row
  // would leave this list empty. Saving has to update the existing row.
  EXPECT_EQ(prompt_ids("ag"), (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(Agents, EnabledFlagFromAnOlderVersion) {
  ASSERT_TRUE(db().save_agent(agent("a1", "A")));
  ASSERT_TRUE(db().save_agent(agent("a2", "B")));
  // Puts words into the flag's column. A reader that took non-numeric text as zero, or as simply
  // present, would give both agents the same value; here 'false' and 'true' must come out
  // different.
  ASSERT_TRUE(exec_sql(db(), "UPDATE agents SET enabled = CASE id WHEN 'a1' THEN 'false' ELSE 'true' END"));
  auto list = db().get_agents();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE(list->at(0).enabled);
  EXPECT_TRUE(list->at(1).enabled);
}

TEST_F(Agents, NullDescriptionReadsAsEmptyText) {
  ASSERT_TRUE(db().save_agent(agent("a1", "A")));
  // The explicit NULL overrides any default for description, while role and enabled are left out
  // of the insert and so take their column defaults.
  ASSERT_TRUE(exec_sql(db(), "INSERT INTO agents (id, name, description) VALUES ('old', 'Stary', NULL)"));
  auto list = db().get_agents();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // "A" sorts before "Stary", which puts the hand-made row at position 1.
  EXPECT_EQ(list->at(1).id, "old");
  EXPECT_EQ(list->at(1).description, "");
  EXPECT_EQ(list->at(1).role, "Asystent");  // the column default
  EXPECT_TRUE(list->at(1).enabled);
}

TEST_F(Agents, UnreadableAgentRowFailsTheListing) {
  ASSERT_TRUE(db().save_agent(agent("a1", "A")));
  // SQLite stores a blob unconverted whatever the column's declared type, so the value meets the
  // reader as a blob. Unlike a NULL, it is not read as empty text: the whole listing returns an
  // error instead of leaving the row out.
  ASSERT_TRUE(exec_sql(db(), "UPDATE agents SET description = x'00'"));
  auto list = db().get_agents();
  ASSERT_FALSE(list);
  // The index counts from zero, so 2 is the third column read. Reordering the columns of the query
  // changes this text.
  EXPECT_EQ(list.error(), "Błąd parsowania agenta: Invalid column type at index 2, name: description");
}

TEST_F(Agents, PromptsComeByIndexThenCreation) {
  ASSERT_TRUE(db().save_agent(agent("ag", "A")));
  ASSERT_TRUE(db().save_agent_prompt(prompt("two", "ag", 2)));
  ASSERT_TRUE(db().save_agent_prompt(prompt("zero", "ag", 0)));
  ASSERT_TRUE(db().save_agent_prompt(prompt("one-later", "ag", 1)));
  ASSERT_TRUE(db().save_agent_prompt(prompt("one-earlier", "ag", 1)));
  ASSERT_TRUE(db().save_agent_prompt(prompt("negative", "ag", -3)));
  // "one-later" was saved before "one-earlier", and the stamps are set the other way round. The
  // tie at index 1 is therefore settled by created_at and not by the order of saving.
  ASSERT_TRUE(exec_sql(db(),
                       "UPDATE agent_prompts SET created_at = CASE id WHEN 'one-later' THEN '2024-01-02 00:00:00' "
                       "WHEN 'one-earlier' THEN '2024-01-01 00:00:00' ELSE created_at END"));
  EXPECT_EQ(prompt_ids("ag"), (std::vector<std::string>{"negative", "zero", "one-earlier", "one-later", "two"}));
}

TEST_F(Agents, PromptReadsBackAndIsReplacedById) {
  ASSERT_TRUE(db().save_agent(agent("ag", "A")));
  // The largest 32-bit value checks that the order index is not narrowed on its way in or out.
  auto p = prompt("p1", "ag", INT32_MAX);
  p.content = "linia\n\"cytat\"";
  ASSERT_TRUE(db().save_agent_prompt(p));
  auto list = db().get_agent_prompts("ag");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  auto got = list->front();
  got.created_at = got.updated_at = "ignored";
  EXPECT_EQ(got, p);

  // Same backdating as for agents, but with the opposite expectation: saving a prompt again does
  // not keep its created_at.
  ASSERT_TRUE(exec_sql(db(), "UPDATE agent_prompts SET created_at = '2000-01-01 00:00:00'"));
  p.title = "Nowy";
  ASSERT_TRUE(db().save_agent_prompt(p));
  list = db().get_agent_prompts("ag");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().title, "Nowy");
  EXPECT_NE(list->front().created_at, "2000-01-01 00:00:00");  // replaced: a new row
}

TEST_F(Agents, PromptOfAnUnknownAgentIsRefused) {
  auto r = db().save_agent_prompt(prompt("p1", "nobody", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Błąd zapisywania promptu agenta: FOREIGN KEY constraint failed");
  // The refusal leaves no row behind. SQLite checks foreign keys when the connection or the build
  // has them switched on, so this also shows that they are in force here.
  EXPECT_EQ(column("SELECT COUNT(*) FROM agent_prompts"), std::vector<std::string>{"0"});
}

TEST_F(Agents, DeletingAnAgentTakesItsPromptsAndLeavesContacts) {
  ASSERT_TRUE(db().save_agent(agent("ag", "A")));
  ASSERT_TRUE(db().save_agent(agent("other", "B")));
  ASSERT_TRUE(db().save_agent_prompt(prompt("p1", "ag", 0)));
  ASSERT_TRUE(db().save_agent_prompt(prompt("p2", "other", 0)));
  // The contact points at the agent that is about to be deleted.
  ContactRecord c{"c1", "Anna", "anna@example.com", std::nullopt, std::nullopt, "ag", "", ""};
  ASSERT_TRUE(db().save_contact(c));

  ASSERT_TRUE(db().delete_agent("ag"));
  // Deleting an id that is already gone counts as success.
  ASSERT_TRUE(db().delete_agent("ag"));
  EXPECT_TRUE(prompt_ids("ag").empty());
  EXPECT_EQ(prompt_ids("other"), std::vector<std::string>{"p2"});
  auto contacts = db().get_contacts();
  ASSERT_TRUE(contacts) << contacts.error();
  ASSERT_EQ(contacts->size(), 1u);
  // The contact keeps the id of the deleted agent: the cascade covers prompts, not contacts. Code
  // that follows default_agent_id has to expect that no such agent exists.
  EXPECT_EQ(contacts->front().default_agent_id, std::optional<std::string>("ag"));
}

TEST_F(Agents, DeletingAllPromptsOfAnAgentLeavesTheAgentAndOthers) {
  ASSERT_TRUE(db().save_agent(agent("ag", "A")));
  ASSERT_TRUE(db().save_agent(agent("other", "B")));
  ASSERT_TRUE(db().save_agent_prompt(prompt("p1", "ag", 0)));
  ASSERT_TRUE(db().save_agent_prompt(prompt("p2", "ag", 1)));
  ASSERT_TRUE(db().save_agent_prompt(prompt("p3", "other", 0)));
  ASSERT_TRUE(db().delete_agent_prompts("ag"));
  // With no prompts left to remove, the call still succeeds.
  ASSERT_TRUE(db().delete_agent_prompts("ag"));
  EXPECT_TRUE(prompt_ids("ag").empty());
  EXPECT_EQ(prompt_ids("other"), std::vector<std::string>{"p3"});
  EXPECT_EQ(column("SELECT COUNT(*) FROM agents"), std::vector<std::string>{"2"});

  // Removing a single prompt by id is just as repeatable.
  ASSERT_TRUE(db().delete_agent_prompt("p3"));
  ASSERT_TRUE(db().delete_agent_prompt("p3"));
  EXPECT_TRUE(prompt_ids("other").empty());
}

TEST_F(Agents, PromptListingErrorText) {
  ASSERT_TRUE(db().save_agent(agent("ag", "A")));
  ASSERT_TRUE(db().save_agent_prompt(prompt("p1", "ag", 0)));
  // The word cannot be converted to a number, so it stays text in the column. Unlike the enabled
  // flag, the order index has no tolerant reading and the listing fails.
  ASSERT_TRUE(exec_sql(db(), "UPDATE agent_prompts SET order_index = 'pierwszy'"));
  auto list = db().get_agent_prompts("ag");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "Błąd parsowania promptu agenta: Invalid column type at index 4, name: order_index");
}

TEST_F(Agents, WriteErrorTexts) {
  ASSERT_TRUE(db().save_agent(agent("ag", "A")));
  // The row triggers below fire per affected row. Without this agent and prompt the deletions
  // would match nothing and succeed.
  ASSERT_TRUE(db().save_agent_prompt(prompt("p1", "ag", 0)));
  // Each trigger aborts its statement with the message 'nie', which makes the part after the
  // prefix predictable. r1 watches updates, so it is reached because "ag" already exists and
  // saving it again changes the row in place.
  ASSERT_TRUE(exec_sql(db(),
                       "CREATE TRIGGER r1 BEFORE UPDATE ON agents BEGIN SELECT RAISE(ABORT, 'nie'); END;"
                       "CREATE TRIGGER r2 BEFORE DELETE ON agents BEGIN SELECT RAISE(ABORT, 'nie'); END;"
                       "CREATE TRIGGER r3 BEFORE DELETE ON agent_prompts BEGIN SELECT RAISE(ABORT, 'nie'); END;"));
  struct Case {
    Result<void> result;
    const char* expected;
  };
  // The calls run in this order while the array is being initialised, before the loop looks at a
  // result. Each one fails, so the later ones still find their rows.
  Case cases[] = {
      {db().save_agent(agent("ag", "B")), "Błąd zapisywania agenta: nie"},
      {db().delete_agent("ag"), "Błąd usuwania agenta: nie"},
      {db().delete_agent_prompt("p1"), "Błąd usuwania promptu agenta: nie"},
      {db().delete_agent_prompts("ag"), "Błąd usuwania promptów agenta: nie"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.expected;
    EXPECT_EQ(c.result.error(), c.expected);
  }
  // The aborted update was undone: the name is still "A", not the "B" that was being saved.
  EXPECT_EQ(column("SELECT name FROM agents"), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace velmora
