// The conversation store: the token estimate and the budget, loading and saving, the conversations list
// with its titles and previews, deletion, and first saves that meet on one new conversation.
#include <gtest/gtest.h>

#include <thread>

#include "ai_assistant/memory.h"
#include "ai_assistant/support/engine_fixture.h"

namespace velmora::ai_assistant {
namespace {

using enginetest::EngineTest;
using nlohmann::json;

// The fixture creates the conversation tables and then lets each operation run on a connection of
// its own. What a test reads back has therefore passed through the database and is not state left
// in an object or an open connection.
class Memory : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto db = open_db();
    auto conn = db.get_connection();
    ASSERT_TRUE(ConversationDb::init_tables(conn.get()));
  }
  // Runs `op` on a connection of its own.
  template <class Op>
  auto with_db(Op&& op) {
    // The database object is declared before the connection so that the connection is destroyed
    // first. Both are gone when the caller gets the result, so `op` must return plain values and
    // nothing that points into the connection.
    auto db = open_db();
    auto conn = db.get_connection();
    return op(conn.get());
  }
  void store_messages(const std::string& conversation, const std::vector<std::pair<MessageRole, std::string>>& list) {
    with_db([&](sqlite3* db) {
      // The budget of 2^30 tokens keeps add_message from trimming, so all the listed messages
      // reach the save.
      ConversationMemory m(conversation, 1u << 30);
      for (const auto& [role, text] : list) m.add_message(role, text);
      auto r = m.save_to_db(db);
      // ASSERT_TRUE returns from the lambda only. It compiles here because the lambda returns
      // nothing; an `op` that returns a value cannot use it.
      ASSERT_TRUE(r) << r.error();
    });
  }
};

TEST(TokenEstimate, AQuarterOfTheBytesRoundedUp) {
  // The estimate rounds up, so 4 bytes are one token and 5 are two. It counts bytes, not
  // characters, which makes accented letters weigh double.
  const std::pair<std::size_t, std::uint64_t> cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8000, 2000}, {40000, 10000}};
  for (const auto& [bytes, tokens] : cases) EXPECT_EQ(estimate_tokens(std::string(bytes, 'x')), tokens) << bytes;
}

TEST(Roles, FromTextLowerCasesAndDefaultsToUser) {
  // Letter case is ignored but spaces are not trimmed, so " assistant" is an unknown role. Unknown
  // roles, "tool" among them, become user instead of failing.
  const std::pair<const char*, MessageRole> cases[] = {
      {"system", MessageRole::kSystem},       {"ASSISTANT", MessageRole::kAssistant},
      {"Function", MessageRole::kFunction},   {"user", MessageRole::kUser},
      {" assistant", MessageRole::kUser},     {"", MessageRole::kUser},
      {"tool", MessageRole::kUser},           {"SYSTEM", MessageRole::kSystem}};
  for (const auto& [text, role] : cases) EXPECT_EQ(role_from_str(text), role) << text;
}

TEST(Trimming, DropsTheOldestSparingALeadingSystemMessageAndNeverBelowTwo) {
  const std::string big(8000, 'a');  // 2000 tokens each
  ConversationMemory three("c");
  std::vector<std::string> ids;
  // Trimming happens inside add_message, so the third call is the one that removes the first
  // message. The returned ids are kept to show which message went.
  for (int i = 0; i < 3; ++i) ids.push_back(three.add_message(MessageRole::kUser, big).id);
  // 6000 > 4000: the first goes; 4000 is not above the budget.
  ASSERT_EQ(three.messages().size(), 2u);
  EXPECT_EQ(three.messages()[0].id, ids[1]);
  EXPECT_EQ(three.total_tokens(), 4000u);

  // Each message is 10000 tokens, far above the default budget of 4000, yet both stay: trimming
  // stops at two messages even when the total is still too high.
  ConversationMemory two("c");
  two.add_message(MessageRole::kUser, std::string(40000, 'x'));
  two.add_message(MessageRole::kAssistant, std::string(40000, 'y'));
  EXPECT_EQ(two.messages().size(), 2u);

  // "rules" is 5 bytes, so 2 tokens; with two big messages the total is 4002 and one has to go.
  // The leading system message is passed over and the first big one is dropped, leaving 2002, and
  // "last" then fits.
  ConversationMemory system_first("c");
  system_first.add_message(MessageRole::kSystem, "rules");
  system_first.add_message(MessageRole::kUser, big);
  system_first.add_message(MessageRole::kUser, big);
  system_first.add_message(MessageRole::kUser, "last");
  ASSERT_EQ(system_first.messages().size(), 3u);
  EXPECT_EQ(system_first.messages()[0].role, MessageRole::kSystem);
  EXPECT_EQ(system_first.messages()[2].content, "last");

  // Only the very first message is spared: a system message after it goes like any other.
  ConversationMemory system_second("c");
  // The same sums as above, 2 + 2000 + 2000, but the message in second place now has the system
  // role. It is dropped all the same, which leaves a user message at index 1.
  system_second.add_message(MessageRole::kSystem, "rules");
  system_second.add_message(MessageRole::kSystem, big);
  system_second.add_message(MessageRole::kUser, big);
  system_second.add_message(MessageRole::kUser, "x");
  ASSERT_EQ(system_second.messages().size(), 3u);
  EXPECT_EQ(system_second.messages()[0].content, "rules");
  EXPECT_EQ(system_second.messages()[1].role, MessageRole::kUser);
}

TEST_F(Memory, SavedMessagesLoadBackOldestFirstWithTheirDebugRecords) {
  with_db([&](sqlite3* db) {
    ConversationMemory m("conv-1");
    m.add_message_with_debug(MessageRole::kUser, "pytanie", json{{"type", "user_input"}});
    m.add_message(MessageRole::kAssistant, "odpowiedź");
    ASSERT_TRUE(m.save_to_db(db));
  });
  // The load uses a new connection after the save's one is closed, so it sees only what was really
  // committed.
  auto loaded = with_db([](sqlite3* db) { return ConversationMemory::load_from_db(db, "conv-1"); });
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->messages().size(), 2u);
  const auto& first = loaded->messages()[0];
  EXPECT_EQ(first.content, "pytanie");
  EXPECT_EQ(first.debug_info, json({{"type", "user_input"}}));
  // 36 characters is the length of a UUID in its usual text form.
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_TRUE(first.created_at.ends_with("+00:00"));
  EXPECT_EQ(loaded->messages()[1].role, MessageRole::kAssistant);
  EXPECT_FALSE(loaded->messages()[1].debug_info.has_value());
  // The record's JSON keeps declaration order and leaves out an absent debug record.
  const std::string text = to_ordered_json(loaded->messages()[1]).dump();
  // The record's text begins with the id because this JSON type keeps insertion order. "odpowiedź"
  // has nine letters but ten bytes, and ten bytes round up to 3 tokens.
  EXPECT_TRUE(text.starts_with(R"({"id":")")) << text;
  EXPECT_NE(text.find(R"("content":"odpowiedź","tokens":3,"created_at":")"), std::string::npos) << text;
  EXPECT_EQ(text.find("debug_info"), std::string::npos);
  // The row made by the save has the placeholder owner, so it is nobody's.
  EXPECT_EQ(cell("SELECT user_email FROM ai_conversations WHERE id = 'conv-1'"), std::string(kPlaceholderOwner));
  // The save creates the conversation row without a title, so the list can later derive one from
  // the messages.
  EXPECT_EQ(cell("SELECT title IS NULL AND is_active = 1 FROM ai_conversations WHERE id = 'conv-1'"), "1");
}

TEST_F(Memory, StoredFormsAreReadTolerantlyAndWrittenBackClean) {
  exec("INSERT INTO ai_conversations (id, user_email) VALUES ('c', 'tester')");
  // m1 has a role in mixed case and a debug text that is not JSON; m2 has a role nobody knows.
  // Neither makes the load fail: the debug record is taken as absent and the role as user.
  exec("INSERT INTO ai_messages (id, conversation_id, role, content, tokens, created_at, debug_info) VALUES "
       "('m1', 'c', 'Assistant', 'a', 1, '2025-01-01T00:00:01+00:00', 'plain words'),"
       "('m2', 'c', 'robot', 'b', 1, '2025-01-01T00:00:02+00:00', NULL)");
  auto loaded = with_db([](sqlite3* db) { return ConversationMemory::load_from_db(db, "c"); });
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->messages()[0].role, MessageRole::kAssistant);
  EXPECT_FALSE(loaded->messages()[0].debug_info.has_value());
  EXPECT_EQ(loaded->messages()[1].role, MessageRole::kUser);
  // Saving writes the loaded messages over their rows by id. What the load did not understand is
  // replaced for good: the words in debug_info become NULL and "robot" becomes "user".
  ASSERT_TRUE(with_db([&](sqlite3* db) { return loaded->save_to_db(db); }));
  EXPECT_EQ(cell("SELECT role || '|' || (debug_info IS NULL) FROM ai_messages WHERE id = 'm1'"), "assistant|1");
  EXPECT_EQ(cell("SELECT role FROM ai_messages WHERE id = 'm2'"), "user");
}

TEST_F(Memory, LoadFailuresAndEmptyConversations) {
  // An id without any rows is not an error; it loads as an empty conversation, so a caller cannot
  // tell from the load alone whether the conversation exists.
  auto none = with_db([](sqlite3* db) { return ConversationMemory::load_from_db(db, "nobody"); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->messages().empty());
  exec("INSERT INTO ai_conversations (id, user_email) VALUES ('c', 'tester')");
  // Tolerance ends at the token count: a NULL there fails the whole load and does not just skip
  // the message.
  exec("INSERT INTO ai_messages (id, conversation_id, role, content, tokens, created_at) VALUES "
       "('m1', 'c', 'user', 'a', NULL, '2025-01-01T00:00:01+00:00')");
  auto broken = with_db([](sqlite3* db) { return ConversationMemory::load_from_db(db, "c"); });
  EXPECT_FALSE(broken);
}

TEST_F(Memory, AFailedSaveLeavesNothingOfItself) {
  // RAISE(ABORT) undoes only the statement that hit the trigger and leaves the transaction open.
  // The first message and the conversation row would survive unless the save itself rolls back,
  // which the two counts below check.
  exec("CREATE TRIGGER refuse_second BEFORE INSERT ON ai_messages WHEN NEW.content = 'second' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto r = with_db([](sqlite3* db) {
    ConversationMemory m("conv-x");
    m.add_message(MessageRole::kUser, "first");
    m.add_message(MessageRole::kAssistant, "second");
    return m.save_to_db(db);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused by test");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_conversations"), 0);
}

TEST_F(Memory, TwoFirstSavesOfOneConversationBothSucceed) {
  // Which thread gets in first is left to chance, so the race is run five times. Each round needs
  // a new id, because only the first save of a conversation creates its row.
  for (int round = 0; round < 5; ++round) {
    const std::string id = "race-" + std::to_string(round);
    // Each result is written by one thread and read only after both joins, so the two need no
    // lock.
    Result<void> a, b;
    std::thread t1([&] {
      a = with_db([&](sqlite3* db) {
        ConversationMemory m(id);
        m.add_message(MessageRole::kUser, "from the page");
        return m.save_to_db(db);
      });
    });
    std::thread t2([&] {
      b = with_db([&](sqlite3* db) {
        ConversationMemory m(id);
        m.add_message(MessageRole::kUser, "from the api");
        return m.save_to_db(db);
      });
    });
    t1.join();
    t2.join();
    EXPECT_TRUE(a) << a.error();
    EXPECT_TRUE(b) << b.error();
    // Each memory knew only its own message, so two rows mean that the later save added to the
    // conversation and did not replace what the other one had stored.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages WHERE conversation_id = '" + id + "'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_conversations WHERE id = '" + id + "'"), 1);
  }
}

TEST_F(Memory, ConversationsListTitlesPreviewsAndOrder) {
  const std::string accent = "ą";  // two bytes
  // The text is 46 + 2 + 12 = 60 bytes, over the title's limit of 50. A cut after 47 bytes would
  // split the two-byte letter, so the title has to step back to 46 bytes before the dots.
  const std::string cut60 = std::string(46, 'a') + accent + std::string(12, 'b');  // bytes 47-48 are one character
  struct Row {
    const char* id;
    const char* title_sql;  // SQL literal or NULL
    std::string first_user;  // empty: none
    const char* created;
  } rows[] = {
      {"titled", "'Mój tytuł'", "hello", "2025-01-01T00:00:01+00:00"},
      {"empty-title", "''", "hello", "2025-01-01T00:00:02+00:00"},
      {"short", "NULL", "hello", "2025-01-01T00:00:03+00:00"},
      {"none", "NULL", "", "2025-01-01T00:00:04+00:00"},
      {"fifty", "NULL", std::string(50, 'x'), "2025-01-01T00:00:05+00:00"},
      {"fifty-one", "NULL", std::string(51, 'x'), "2025-01-01T00:00:06+00:00"},
      {"long", "NULL", std::string(101, 'y'), "2025-01-01T00:00:07+00:00"},
      {"split", "NULL", cut60, "2025-01-01T00:00:08+00:00"},
  };
  // The assistant's reply is dated one second before the user's message in every conversation. A
  // title or preview taken from the first message of any role would read "reply" and fail the
  // checks below.
  for (const auto& r : rows) {
    exec(std::string("INSERT INTO ai_conversations (id, user_email, title, created_at, updated_at) VALUES ('") + r.id +
         "', 'tester', " + r.title_sql + ", '" + r.created + "', '" + r.created + "')");
    exec(std::string("INSERT INTO ai_messages (id, conversation_id, role, content, tokens, created_at) VALUES ('") +
         r.id + "-a', '" + r.id + "', 'assistant', 'reply', 2, '2025-01-01T00:00:00+00:00')");
    if (!r.first_user.empty())
      exec(std::string("INSERT INTO ai_messages (id, conversation_id, role, content, tokens, created_at) VALUES ('") +
           r.id + "-u', '" + r.id + "', 'user', '" + r.first_user + "', 2, '2025-01-01T00:00:01+00:00')");
  }
  // Neither an inactive conversation nor another owner's may appear, so eight of the ten stored
  // ones are expected.
  exec("INSERT INTO ai_conversations (id, user_email, is_active) VALUES ('inactive', 'tester', 0)");
  exec("INSERT INTO ai_conversations (id, user_email) VALUES ('other', 'someone_else')");

  auto list = with_db([](sqlite3* db) { return ConversationDb::get_conversations_list(db, std::string("tester")); });
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 8u);
  EXPECT_EQ((*list)[0]["id"], "split");  // newest updated_at first
  // Returns null JSON for an id that is not in the list, so a missing conversation shows up as a
  // failed comparison.
  auto by_id = [&](const std::string& id) {
    for (const auto& c : *list)
      if (c["id"] == id) return c;
    return json();
  };
  EXPECT_EQ(by_id("titled")["title"], "Mój tytuł");
  // Only a NULL title is replaced by a derived one. An empty title counts as set and stays empty,
  // although there is a user message to take one from.
  EXPECT_EQ(by_id("empty-title")["title"], "");
  EXPECT_EQ(by_id("short")["title"], "hello");
  EXPECT_EQ(by_id("short")["preview"], "hello");
  EXPECT_EQ(by_id("short")["message_count"], 2);
  EXPECT_EQ(by_id("none")["title"], "Nowa rozmowa");
  EXPECT_EQ(by_id("none")["preview"], "");
  EXPECT_EQ(by_id("none")["message_count"], 1);
  // Fifty bytes are shown whole. At 51 the text is cut to 47 and three dots are added, which is 50
  // again. The preview follows the same rule with 100: 101 bytes become 97 and the dots.
  EXPECT_EQ(by_id("fifty")["title"], std::string(50, 'x'));
  EXPECT_EQ(by_id("fifty-one")["title"], std::string(47, 'x') + "...");
  EXPECT_EQ(by_id("long")["preview"], std::string(97, 'y') + "...");
  EXPECT_EQ(by_id("split")["title"], std::string(46, 'a') + "...");
  EXPECT_EQ(list->front().dump().substr(0, 15), R"({"created_at":")");
  EXPECT_TRUE(with_db([](sqlite3* db) { return ConversationDb::get_conversations_list(db, std::string("nobody")); })->empty());
}

TEST_F(Memory, DeletingAConversationTakesItsMessages) {
  store_messages("gone", {{MessageRole::kUser, "a"}, {MessageRole::kAssistant, "b"}});
  store_messages("kept", {{MessageRole::kUser, "c"}});
  ASSERT_TRUE(with_db([](sqlite3* db) { return ConversationDb::delete_conversation(db, "gone"); }));
  // The second deletion finds nothing and still succeeds, so deleting can be repeated without
  // checking first.
  ASSERT_TRUE(with_db([](sqlite3* db) { return ConversationDb::delete_conversation(db, "gone"); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages WHERE conversation_id = 'gone'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages"), 1);
}

TEST_F(Memory, TheOfferedOperationsOnConversations) {
  auto made = with_db([](sqlite3* db) { return ConversationDb::create_conversation(db, "tester", std::nullopt); });
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->id.size(), 36u);
  ASSERT_TRUE(with_db([&](sqlite3* db) { return ConversationDb::update_title(db, made->id, "Nowy"); }));
  auto got = with_db([&](sqlite3* db) { return ConversationDb::get_conversation(db, made->id); });
  // There are two layers: the outer one says whether the query worked, the inner one whether a
  // conversation was found. Both have to hold before the record is read.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->title, "Nowy");
  // Deactivating keeps the row. The call with `true` hides it, the one with `false` still returns
  // it with is_active off, in contrast to delete_conversation.
  ASSERT_TRUE(with_db([&](sqlite3* db) { return ConversationDb::deactivate_conversation(db, made->id); }));
  auto active = with_db([](sqlite3* db) { return ConversationDb::get_user_conversations(db, "tester", true); });
  auto all = with_db([](sqlite3* db) { return ConversationDb::get_user_conversations(db, "tester", false); });
  ASSERT_TRUE(active && all);
  EXPECT_TRUE(active->empty());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_FALSE(all->front().is_active);
  // The tables are set up any number of times.
  EXPECT_TRUE(with_db([](sqlite3* db) { return ConversationDb::init_tables(db); }));
}

}  // namespace
}  // namespace velmora::ai_assistant
