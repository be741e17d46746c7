// Store statistics and table clearing: counts and member order, the allow-list of clearable tables,
// cascades, and clearing mails together with their full-text index.
#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "database/database.h"
#include "database/support/temp_store.h"

namespace velmora {
namespace {

using testing::exec_sql;
using testing::query_column;
using testing::sample_mail;
using testing::store_consistency_problems;
using testing::TempStore;

// Each test gets its own fixture object and so its own TempStore, which means rows, dropped tables
// and triggers made by one test do not reach another.
class StatsClear : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a store that
  // did not open.
  void SetUp() override { ASSERT_TRUE(store.ok()) << store.open_error(); }
  DatabaseManager& db() { return store.db(); }
  // The table name is pasted straight into the SQL, so callers pass plain literals. The count
  // comes back as text, and a failed query is reported and yields "?", which matches no expected
  // number.
  std::string count(const std::string& table) {
    auto r = query_column(db(), "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(r) << r.error();
    return r && !r->empty() ? r->front() : "?";
  }
  // Returns the ids sorted, so comparisons do not depend on how the search ranks its hits. A
  // failed search is reported and gives an empty list, and the limit of 50 is far above the few
  // mails stored here.
  std::vector<std::string> search_ids(const std::string& words) {
    auto r = db().search_mails(words, 50);
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> ids;
    if (r)
      for (const auto& m : *r) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Subject and content carry the same words, so a search for one of them can find the mail
  // through either column.
  MailRecord mail_with_words(const std::string& id, const std::string& words) {
    auto m = sample_mail(id);
    m.subject = words;
    m.content = words;
    return m;
  }
  // One row in each table the clearing touches.
  void fill() {
    // Rows that name a parent are saved after it: the attachment after m1, the prompt after ag,
    // the mailbox after account-1. A failing ASSERT in this helper ends fill() but not the test
    // that called it.
    ASSERT_TRUE(db().save_mail(mail_with_words("m1", "ananas")));
    ASSERT_TRUE(db().save_attachment({"att_1", "m1", "a.pdf", "application/pdf", 1, "/x/a.pdf", "2024-01-01T00:00:00Z"}));
    ASSERT_TRUE(db().save_contact({"c1", "Anna", "anna@example.com", std::nullopt, std::nullopt, std::nullopt, "", ""}));
    ASSERT_TRUE(db().save_agent({"ag", "A", "d", "r", true, "", ""}));
    ASSERT_TRUE(db().save_agent_prompt({"p1", "ag", "t", "c", 0, "", ""}));
    ASSERT_TRUE(db().save_config({"k1", "email_signature", "Pozdrawiam", "", ""}));
    AccountRecord a;
    a.id = "account-1";
    a.email = "jan@example.com";
    a.server = "imap.example.com";
    a.port = 993;
    ASSERT_TRUE(db().save_account(a));
    ASSERT_TRUE(db().save_mailbox({"account-1-inbox", "INBOX", "inbox", "account-1", true, "", ""}));
    ASSERT_TRUE(db().save_encrypted_file("encf_1", "f.txt", "text/plain", 1, {'x'}));
  }
  // Gives one "table=count" entry per table in a fixed order, so two snapshots can be compared
  // whole and a mismatch shows which table changed.
  std::vector<std::string> all_counts() {
    std::vector<std::string> out;
    for (auto t : {"mails", "attachments", "contacts", "agents", "agent_prompts", "config", "accounts", "mailboxes",
                   "encrypted_files"})
      out.push_back(std::string(t) + "=" + count(t));
    return out;
  }
  TempStore store;
};

TEST_F(StatsClear, NewDatabaseCountsZeroAndHasAPositiveSize) {
  auto stats = db().get_stats();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ((*stats)["total_mails"], 0);
  EXPECT_EQ((*stats)["total_contacts"], 0);
  EXPECT_EQ((*stats)["total_agents"], 0);
  auto page = query_column(db(), "PRAGMA page_size");
  ASSERT_TRUE(page) << page.error();
  // The reported size has to be a whole number of pages: with pages of 4096 bytes, 61440 is 15
  // pages and leaves remainder 0.
  const std::int64_t page_size = std::stoll(page->front());
  const std::int64_t size = (*stats)["db_size_bytes"].get<std::int64_t>();
  EXPECT_GT(size, 0);
  EXPECT_EQ(size % page_size, 0);
}

TEST_F(StatsClear, CountsAndMemberOrder) {
  for (auto id : {"m1", "m2", "m3"}) ASSERT_TRUE(db().save_mail(sample_mail(id)));
  ASSERT_TRUE(db().save_contact({"c1", "Anna", "anna@example.com", std::nullopt, std::nullopt, std::nullopt, "", ""}));
  ASSERT_TRUE(db().save_agent({"ag1", "A", "d", "r", true, "", ""}));
  ASSERT_TRUE(db().save_agent({"ag2", "B", "d", "r", true, "", ""}));
  auto stats = db().get_stats();
  ASSERT_TRUE(stats) << stats.error();
  // The member count is checked before the lookups, because operator[] on a JSON object adds a
  // missing key and would change the size.
  EXPECT_EQ(stats->size(), 4u);
  EXPECT_EQ((*stats)["total_mails"], 3);
  EXPECT_EQ((*stats)["total_contacts"], 1);
  EXPECT_EQ((*stats)["total_agents"], 2);
  const std::string text = stats->dump();
  // Finds a key with its quotes in the serialized text. The first key is expected at offset 1,
  // right after the opening brace, and the following keys in alphabetical order.
  const auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\""); };
  EXPECT_EQ(at("db_size_bytes"), 1u) << text;
  EXPECT_LT(at("db_size_bytes"), at("total_agents"));
  EXPECT_LT(at("total_agents"), at("total_contacts"));
  EXPECT_LT(at("total_contacts"), at("total_mails"));
}

TEST_F(StatsClear, StatsErrorNamesTheFirstFailingCount) {
  // Mails and contacts keep their tables, so of the three row counts it is the agents one that
  // fails. The expected error is a prefix for that count followed by SQLite's own message.
  ASSERT_TRUE(exec_sql(db(), "DROP TABLE agent_prompts; DROP TABLE agents"));
  auto stats = db().get_stats();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error(), "Błąd pobierania liczby agentów: no such table: agents");
}

// Adds a string parameter to the fixture, so each refused name runs as a separate test with a
// fresh store.
class ClearRefused : public StatsClear, public ::testing::WithParamInterface<std::string> {};

TEST_P(ClearRefused, NamesTheTextGivenAndChangesNothing) {
  fill();
  const auto before = all_counts();
  auto r = db().clear_table(GetParam());
  ASSERT_FALSE(r);
  // The name is echoed exactly as given, so the empty name expects two spaces in a row after
  // "Tabela".
  EXPECT_EQ(r.error(), "Tabela " + GetParam() + " nie istnieje");
  EXPECT_EQ(all_counts(), before);
  EXPECT_EQ(search_ids("ananas"), std::vector<std::string>{"m1"});
}

// The names differ from clearable ones by case, spaces, quotes or trailing SQL, or belong to an
// index, an internal table or a table that may not be cleared this way.
INSTANTIATE_TEST_SUITE_P(Table, ClearRefused,
                         ::testing::Values("nope", "Mails", "CONTACTS", "idx_mails_date", "mails_fts",
                                           "mails_fts_data", "attachments", "encrypted_files", "sqlite_master",
                                           "ai_conversations", "", " mails", "mails ",
                                           "mails; DROP TABLE contacts", "contacts WHERE 1=1", "\"mails\""),
                         [](const auto& info) {
                           // Test names may hold just letters, digits and underscores, so other
                           // characters become '_'. The index keeps the names distinct: the empty
                           // string becomes "10_" and "mails " becomes "12_mails_". The cast
                           // matters because isalnum is undefined for negative char values.
                           std::string name;
                           for (char c : info.param) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                           return std::to_string(info.index) + "_" + name;
                         });

TEST_F(StatsClear, AllowedNameWithoutItsTableIsRefused) {
  // config is on the allow-list, so the refusal here comes from the missing table and reads the
  // same as for an unknown name.
  ASSERT_TRUE(exec_sql(db(), "DROP TABLE config"));
  auto r = db().clear_table("config");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Tabela config nie istnieje");
}

TEST_F(StatsClear, EveryClearableTableEmptiesOnAnEmptyDatabase) {
  for (auto t : {"mails", "contacts", "agents", "agent_prompts", "config", "mailboxes", "accounts"}) {
    auto r = db().clear_table(t);
    EXPECT_TRUE(r) << t << ": " << r.error();
  }
}

TEST_F(StatsClear, ClearingMailsEmptiesMailsAttachmentsAndTheIndex) {
  fill();
  // Shares "ananas" with m1 and adds "kiwi", so the searches below cover a word from both cleared
  // mails and a word from one.
  ASSERT_TRUE(db().save_mail(mail_with_words("m2", "ananas kiwi")));
  ASSERT_TRUE(db().clear_table("mails"));
  EXPECT_EQ(count("mails"), "0");
  EXPECT_EQ(count("attachments"), "0");
  EXPECT_EQ(store_consistency_problems(db()), "");
  EXPECT_TRUE(search_ids("ananas").empty());
  // Everything else stays.
  EXPECT_EQ(count("contacts"), "1");
  EXPECT_EQ(count("encrypted_files"), "1");

  // New mails (they may get the old rowids) are found only under their own words.
  ASSERT_TRUE(db().save_mail(mail_with_words("n1", "banan")));
  ASSERT_TRUE(db().save_mail(mail_with_words("n2", "cytryna")));
  EXPECT_TRUE(search_ids("ananas").empty());
  EXPECT_TRUE(search_ids("kiwi").empty());
  EXPECT_EQ(search_ids("banan"), std::vector<std::string>{"n1"});
  EXPECT_EQ(search_ids("cytryna"), std::vector<std::string>{"n2"});
  EXPECT_EQ(store_consistency_problems(db()), "");
}

TEST_F(StatsClear, FailedMailClearingKeepsMailsAndIndexTogether) {
  fill();
  // The trigger fires per deleted row, so the row from fill() is needed for the clearing to fail.
  // Its text 'nie' ends up at the end of the error.
  ASSERT_TRUE(exec_sql(db(), "CREATE TRIGGER refuse BEFORE DELETE ON mails BEGIN SELECT RAISE(ABORT, 'nie'); END"));
  auto r = db().clear_table("mails");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Błąd czyszczenia tabeli mails: nie");
  EXPECT_EQ(count("mails"), "1");
  EXPECT_EQ(search_ids("ananas"), std::vector<std::string>{"m1"});
  EXPECT_EQ(store_consistency_problems(db()), "");
}

TEST_F(StatsClear, ClearingOtherTablesAndTheirCascades) {
  fill();
  ASSERT_TRUE(db().clear_table("agents"));
  EXPECT_EQ(count("agents"), "0");
  EXPECT_EQ(count("agent_prompts"), "0");
  // The cascade has already emptied this table, and clearing an empty one still has to succeed.
  ASSERT_TRUE(db().clear_table("agent_prompts"));

  ASSERT_TRUE(db().clear_table("accounts"));
  EXPECT_EQ(count("accounts"), "0");
  EXPECT_EQ(count("mailboxes"), "0");

  ASSERT_TRUE(db().clear_table("contacts"));
  ASSERT_TRUE(db().clear_table("config"));
  EXPECT_EQ(count("contacts"), "0");
  EXPECT_EQ(count("config"), "0");
  // Mails and encrypted files have no link to the tables cleared above, so their rows must
  // survive.
  EXPECT_EQ(count("mails"), "1");
  EXPECT_EQ(count("encrypted_files"), "1");
}

TEST_F(StatsClear, ClearingErrorText) {
  fill();
  ASSERT_TRUE(exec_sql(db(), "CREATE TRIGGER refuse BEFORE DELETE ON contacts BEGIN SELECT RAISE(ABORT, 'nie'); END"));
  auto r = db().clear_table("contacts");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Błąd czyszczenia tabeli contacts: nie");
  EXPECT_EQ(count("contacts"), "1");
}

}  // namespace
}  // namespace velmora
