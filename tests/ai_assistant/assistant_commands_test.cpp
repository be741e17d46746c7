// The assistant's commands through the dispatcher: the settings a turn is made from, the turn itself,
// the conversation commands with their texts, and the OpenAI key.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ai_assistant/assistant_commands.h"
#include "ai_assistant/support/engine_fixture.h"

namespace velmora::ai_assistant {
namespace {

using enginetest::EngineTest;
using enginetest::mail;
using nlohmann::json;
using peers::openai_answer;
using peers::ollama_answer;

// The exact text expected when no user is set; it is compared whole, not by its beginning.
constexpr const char* kNoUser = "Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy dostępnych.";

// Each case resolves one stored config text and checks provider, model and endpoint together. A
// config that is absent, does not parse or holds values of the wrong kind must resolve to the
// OpenAI defaults, not fail. The fallback picks the first OpenAI entry by name, not by place in
// the text: zeta is written before beta, yet beta is expected, and alpha is passed over because
// its provider is ollama.
TEST(AssistantSettings, ProviderModelAndEndpoint) {
  const std::string openai_url(kDefaultOpenAIUrl);
  struct Case {
    const char* label;
    // No value stands for a config that was never stored, which is distinct from one that cannot
    // be read.
    std::optional<std::string> config;
    std::string provider, model;
    // No value means that the settings name no endpoint. The "ollama-" case differs from the other
    // fallbacks to gpt-4o-mini: there the default URL is expected to be filled in.
    std::optional<std::string> endpoint;
  } cases[] = {
      {"no settings", std::nullopt, "openai", "gpt-4o-mini", std::nullopt},
      {"unreadable", "{not json", "openai", "gpt-4o-mini", std::nullopt},
      {"wrong kinds", R"({"settings":{"ai_provider":5},"default_model":{}})", "openai", "gpt-4o-mini", std::nullopt},
      {"endpoint of the model", R"({"default_model":"gpt-4o","models":{"gpt-4o":{"endpoint":"https://x.example/v1"}}})",
       "openai", "gpt-4o", "https://x.example/v1"},
      {"OpenAI names are kept", R"({"default_model":"o3-mini"})", "openai", "o3-mini", std::nullopt},
      {"o4-mini", R"({"default_model":"o4-mini"})", "openai", "o4-mini", std::nullopt},
      {"gpt-4.1", R"({"default_model":"gpt-4.1"})", "openai", "gpt-4.1", std::nullopt},
      {"another name falls back to the first OpenAI entry",
       R"({"default_model":"llama3","models":{"zeta":{"provider":"openai"},"beta":{"provider":"openai","endpoint":"https://b.example"},"alpha":{"provider":"ollama"}}})",
       "openai", "beta", "https://b.example"},
      {"ollama- prefix falls back", R"({"default_model":"ollama-gpt-4"})", "openai", "gpt-4o-mini", openai_url},
      {"ollama keeps its model", R"({"settings":{"ai_provider":"ollama"},"default_model":"llama3.2","models":{"llama3.2":{"endpoint":"http://127.0.0.1:9/api/chat"}}})",
       "ollama", "llama3.2", "http://127.0.0.1:9/api/chat"},
      {"ollama is never sent an OpenAI name",
       R"({"settings":{"ai_provider":"ollama"},"default_model":"gpt-4o-mini","models":{"gpt-4o-mini":{"provider":"openai"},"qwen":{"provider":"ollama","endpoint":"http://127.0.0.1:11434/api/chat"}}})",
       "ollama", "qwen", "http://127.0.0.1:11434/api/chat"},
      {"a provider in capitals is taken as it stands", R"({"settings":{"ai_provider":"OpenAI"},"default_model":"llama"})",
       "OpenAI", "llama", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = resolve_assistant_settings(c.config);
    ASSERT_TRUE(s) << c.label << ": " << s.error();
    EXPECT_EQ(s->provider, c.provider) << c.label;
    EXPECT_EQ(s->model, c.model) << c.label;
    EXPECT_EQ(s->endpoint, c.endpoint) << c.label;
  }
  // Ollama has no built-in default model, so with none configured the settings fail, where OpenAI
  // would fall back to gpt-4o-mini.
  auto none = resolve_assistant_settings(std::string(R"({"settings":{"ai_provider":"ollama"}})"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("No Ollama model is configured")) << none.error();
}

// Lets a test state the outcome it expects by calling ok or err. An unexpected outcome is reported
// with the command's name, and the test carries on.
class Commands : public EngineTest {
 protected:
  // Returns the parsed result. A failed call gives a null value, the same as a command that
  // answers null, but by then the expectation has already marked the test as failed.
  json ok(std::string_view name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? json::parse(*r) : json();
  }
  // Returns the error text, or an empty string when the command unexpectedly succeeds.
  std::string err(std::string_view name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r) << name << " succeeded: " << (r ? *r : "");
    return r ? std::string() : r.error();
  }
};

TEST_F(Commands, AskRunsTheTurnWithTheStoredSettingsAndKey) {
  AccountRecord account;
  account.id = "acc";
  account.email = "tester@example.com";
  account.server = "imap.example.com";
  account.port = 993;
  // The account has to be stored before the turn, since the prompt is checked below for its
  // address.
  ASSERT_TRUE(open_db().save_account(account));
  use_openai_settings("gpt-4o-mini", "sk-stored");
  // The answer is queued first because the command runs the whole turn before it returns.
  openai_->push(openai_answer("Dzień dobry"));
  const json reply = ok("ask_ai_assistant", {{"conversationId", "c1"}, {"userMessage", "Hej"}, {"currentMailId", nullptr}});
  EXPECT_EQ(reply["message"], "Dzień dobry");
  const auto requests = openai_->requests();
  // This stops the test on a wrong count, as the lines below read the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer sk-stored"));
  const json body = requests[0].json();
  EXPECT_EQ(body["max_tokens"], 2000);
  // A new conversation has no history to send, so there are two messages: the prompt at index 0
  // and the user's text.
  EXPECT_EQ(body["messages"].size(), 2u);
  // The prompt names the account's address, not the user id.
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("- User email: tester@example.com\n"), std::string::npos);
  // The question and the answer are both stored once the turn has succeeded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages WHERE conversation_id = 'c1'"), 2);
}

// The test stores no OpenAI key, and the turn must succeed all the same.
TEST_F(Commands, AskWithOllamaReadsNoKey) {
  use_ollama_settings();
  ollama_->push(ollama_answer("Cześć"));
  EXPECT_EQ(ok("ask_ai_assistant", {{"conversationId", "c"}, {"userMessage", "Hej"}})["message"], "Cześć");
  EXPECT_EQ(bodies(*ollama_)[0]["model"], "llama3.2");
}

TEST_F(Commands, AskFailures) {
  // No key stored for OpenAI: the key reader's text, nothing sent.
  set_config("ai_models_config", json({{"default_model", "gpt-4o-mini"},
                                       {"models", {{"gpt-4o-mini", {{"endpoint", openai_->url("/v1/chat/completions")}}}}}})
                                     .dump());
  // This text has no "AI Assistant error: " prefix, because the key is looked up before the turn
  // starts. The next case gets the prefix because its failure arises within the turn.
  EXPECT_EQ(err("ask_ai_assistant", {{"conversationId", "c"}, {"userMessage", "x"}}), "OpenAI API key not configured");
  // A provider in capitals: no key is read, and the request then finds none.
  set_config("ai_models_config", json({{"settings", {{"ai_provider", "OpenAI"}}}}).dump());
  EXPECT_EQ(err("ask_ai_assistant", {{"conversationId", "c"}, {"userMessage", "x"}}),
            "AI Assistant error: OpenAI API key not configured");
  // A provider error with the turn's prefix.
  use_openai_settings();
  // The status, its reason phrase and the body of this answer all have to show up in the error
  // text.
  openai_->push(peers::FakeAnswer{401, "bad key"});
  EXPECT_EQ(err("ask_ai_assistant", {{"conversationId", "c"}, {"userMessage", "x"}}),
            "AI Assistant error: OpenAI API error (401 Unauthorized): bad key");
  // A failed turn leaves no trace: the user's message is not stored either, so a retry does not
  // find it twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages"), 0);
  // Missing arguments name the command and the key.
  EXPECT_NE(err("ask_ai_assistant", {{"conversationId", "c"}}).find("userMessage"), std::string::npos);
  // Of the four calls above, only the one answered with 401 got as far as sending a request.
  EXPECT_EQ(openai_->requests().size(), 1u);
}

TEST_F(Commands, AWrongStoreKeyFailsTheTurnBeforeAnyRequest) {
  // The settings are stored while the key file still fits the database; once the key is replaced,
  // they could no longer be written.
  use_openai_settings();
  const auto key_file = root_ / "config" / "encryption_tester.key";
  // Opening a wrong path for writing would quietly create a new file and leave the real key in
  // place, so the file must exist already.
  ASSERT_TRUE(std::filesystem::exists(key_file));
  { std::ofstream(key_file, std::ios::trunc) << "a-wrong-key-of-sixty-four-characters-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"; }
  const std::string e = err("ask_ai_assistant", {{"conversationId", "c"}, {"userMessage", "x"}});
  // This is SQLite's own message for a file it cannot read as a database, which is how a wrong key
  // shows itself.
  EXPECT_NE(e.find("file is not a database"), std::string::npos) << e;
  EXPECT_TRUE(openai_->requests().empty());
}

TEST_F(Commands, EveryCommandWithoutAUserFailsWithTheStoresText) {
  app_->current_user.set(std::nullopt);
  // The key file of the fixture's user lives in this directory, so removing it leaves no trace of
  // that user there.
  std::filesystem::remove_all(root_ / "config");
  // Each call has its arguments filled in, so that the missing user is what fails and not a
  // missing argument.
  const std::pair<const char*, json> calls[] = {
      {"ask_ai_assistant", {{"conversationId", "c"}, {"userMessage", "x"}}},
      {"create_ai_conversation", {{"conversationId", "c"}, {"userEmail", "tester"}}},
      {"save_ai_message", {{"conversationId", "c"}, {"role", "user"}, {"content", "x"}}},
      {"get_ai_conversation_history", {{"conversationId", "c"}}},
      {"get_ai_conversations_list", json::object()},
      {"delete_ai_conversation", {{"conversationId", "c"}}},
      {"set_openai_api_key", {{"apiKey", "k"}}},
      {"get_openai_api_key", json::object()},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(err(name, args), kNoUser) << name;
  // The commands must not set a user themselves while they fail.
  EXPECT_FALSE(app_->current_user.get().has_value());
}

// Follows several conversations through create, save, history, list and delete. The steps build on
// each other: the list relies on the titles, owners and messages set up before it, and the deletes
// come last.
TEST_F(Commands, ConversationCommands) {
  EXPECT_TRUE(ok("create_ai_conversation", {{"conversationId", "c1"}, {"userEmail", "tester"}, {"title", "Plan"}}).is_null());
  // A second create keeps the owner and title.
  ok("create_ai_conversation", {{"conversationId", "c1"}, {"userEmail", "someone"}, {"title", "Inny"}});
  // Without a title of its own, this conversation is listed under its first user message, which is
  // saved below.
  ok("create_ai_conversation", {{"conversationId", "c2"}, {"userEmail", "tester"}, {"title", nullptr}});
  // This one belongs to another owner and must stay out of the list.
  ok("create_ai_conversation", {{"conversationId", "elsewhere"}, {"userEmail", "other-user"}});
  ok("save_ai_message", {{"conversationId", "c2"}, {"role", "user"}, {"content", "Pierwsze pytanie"}});
  ok("save_ai_message", {{"conversationId", "c2"}, {"role", "assistant"}, {"content", "Odpowiedź"}});
  // Roles are matched exactly. "Assistant" with a capital and the unknown "function" are accepted,
  // but both read back as "user" in the history.
  ok("save_ai_message", {{"conversationId", "c2"}, {"role", "Assistant"}, {"content", "x"}});
  ok("save_ai_message", {{"conversationId", "c2"}, {"role", "function"}, {"content", "y"}});
  // Nobody created this conversation. Saving a message to it creates the row under a placeholder
  // owner, which is checked further down.
  ok("save_ai_message", {{"conversationId", "orphan"}, {"role", "system"}, {"content", "z"}});

  const json history = ok("get_ai_conversation_history", {{"conversationId", "c2"}});
  // The four saved messages come back in the order of saving, which the checks by index depend on.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[1]["role"], "assistant");
  EXPECT_EQ(history[2]["role"], "user");
  EXPECT_EQ(history[3]["role"], "user");
  // This looks at the raw text because a parsed value sorts its keys and could not show that "id"
  // is written first.
  EXPECT_TRUE(call("get_ai_conversation_history", {{"conversationId", "c2"}})->starts_with(R"([{"id":")"));
  // An unknown conversation has an empty history; it is not an error.
  EXPECT_EQ(ok("get_ai_conversation_history", {{"conversationId", "nothing"}}), json::array());

  const json list = ok("get_ai_conversations_list");
  // Only c1 and c2 belong to the current user; "elsewhere" and "orphan" have other owners.
  ASSERT_EQ(list.size(), 2u);
  // Entries are told apart by id, so the test does not fix the order of the list.
  for (const auto& c : list) {
    if (c["id"] == "c1") EXPECT_EQ(c["title"], "Plan");
    else EXPECT_EQ(c["title"], "Pierwsze pytanie");
  }
  EXPECT_EQ(cell("SELECT user_email FROM ai_conversations WHERE id = 'orphan'"), std::string(kPlaceholderOwner));

  EXPECT_TRUE(ok("delete_ai_conversation", {{"conversationId", "c2"}}).is_null());
  // Deleting a conversation that is already gone succeeds as well.
  ok("delete_ai_conversation", {{"conversationId", "c2"}});
  // The messages go together with their conversation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages WHERE conversation_id = 'c2'"), 0);
}

// Makes single statements fail while the tables stay usable, to check the text that each command
// puts before the engine's message.
TEST_F(Commands, ConversationCommandFailuresCarryTheirTexts) {
  ok("get_ai_conversations_list");  // sets up the tables
  // Each trigger fires for one marked value only, so other rows are written as usual. The text
  // given to RAISE becomes the end of the expected error.
  exec("CREATE TRIGGER no_new BEFORE INSERT ON ai_conversations WHEN NEW.id = 'blocked' "
       "BEGIN SELECT RAISE(ABORT, 'blocked by test'); END");
  exec("CREATE TRIGGER no_message BEFORE INSERT ON ai_messages WHEN NEW.content = 'blocked' "
       "BEGIN SELECT RAISE(ABORT, 'blocked by test'); END");
  exec("CREATE TRIGGER no_delete BEFORE DELETE ON ai_conversations WHEN OLD.id = 'kept' "
       "BEGIN SELECT RAISE(ABORT, 'blocked by test'); END");
  // The NULL is_active makes the check for an existing conversation fail, so creating "kept" again
  // stops before any insert.
  exec("INSERT INTO ai_conversations (id, user_email, is_active) VALUES ('kept', 'x', NULL)");
  // The owner has to be the current user, or the list would not read this row and would not meet
  // its NULL time.
  exec("INSERT INTO ai_conversations (id, user_email, created_at) VALUES ('broken-list', 'tester', NULL)");
  // The NULL token count is what breaks loading the history of "kept".
  exec("INSERT INTO ai_messages (id, conversation_id, role, content, tokens) VALUES ('bad', 'kept', 'user', 'a', NULL)");

  EXPECT_EQ(err("create_ai_conversation", {{"conversationId", "blocked"}, {"userEmail", "tester"}}),
            "Błąd tworzenia konwersacji: blocked by test");
  EXPECT_TRUE(err("create_ai_conversation", {{"conversationId", "kept"}, {"userEmail", "tester"}})
                  .starts_with("Błąd sprawdzania konwersacji: "));
  EXPECT_EQ(err("save_ai_message", {{"conversationId", "c"}, {"role", "user"}, {"content", "blocked"}}),
            "Błąd zapisywania wiadomości: blocked by test");
  EXPECT_TRUE(err("get_ai_conversation_history", {{"conversationId", "kept"}}).starts_with("Błąd wczytywania historii: "));
  EXPECT_TRUE(err("get_ai_conversations_list").starts_with("Błąd pobierania listy rozmów: "));
  EXPECT_EQ(err("delete_ai_conversation", {{"conversationId", "kept"}}), "Błąd usuwania konwersacji: blocked by test");
  // A history that does not load is not the save's concern: only the new message is written.
  ok("save_ai_message", {{"conversationId", "kept"}, {"role", "user"}, {"content", "new"}});
  // The two rows are the unreadable one inserted above and the new message.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages WHERE conversation_id = 'kept'"), 2);
}

TEST_F(Commands, TablesThatCannotBeSetUp) {
  // An earlier layout without the time column: the index over it cannot be made.
  exec("DROP TABLE ai_messages");
  exec("CREATE TABLE ai_messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL)");
  // Creating a conversation reports the failed set-up with a longer text of its own; the four
  // commands below share a shorter one.
  EXPECT_TRUE(err("create_ai_conversation", {{"conversationId", "c"}, {"userEmail", "t"}})
                  .starts_with("Błąd inicjalizacji tabel konwersacji: "));
  for (const auto& [name, args] : std::vector<std::pair<const char*, json>>{
           {"save_ai_message", {{"conversationId", "c"}, {"role", "user"}, {"content", "x"}}},
           {"get_ai_conversation_history", {{"conversationId", "c"}}},
           {"get_ai_conversations_list", json::object()},
           {"delete_ai_conversation", {{"conversationId", "c"}}}})
    EXPECT_TRUE(err(name, args).starts_with("Błąd inicjalizacji tabel: ")) << name;
}

TEST_F(Commands, TheOpenAIKey) {
  EXPECT_EQ(err("get_openai_api_key"), "OpenAI API key not configured");
  ok("set_openai_api_key", {{"apiKey", "sk-first"}});
  // The first set inserts the row; the later ones must reuse it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM config WHERE key = 'openai_api_key'"), 1);
  EXPECT_EQ(cell("SELECT length(id) FROM config WHERE key = 'openai_api_key'"), "36");
  ok("set_openai_api_key", {{"apiKey", "sk-second"}});
  EXPECT_EQ(ok("get_openai_api_key"), "sk-second");
  ok("set_openai_api_key", {{"apiKey", ""}});
  EXPECT_EQ(ok("get_openai_api_key"), "");
  // Three sets have left one row, so each later set replaced the value.
  EXPECT_EQ(count("SELECT COUNT(*) FROM config WHERE key = 'openai_api_key'"), 1);
}

// Four threads race to make the same two rows for the first time. None may fail on the other's
// insert, and no row may be doubled.
TEST_F(Commands, ConcurrentFirstCallsBothSucceed) {
  // A race does not show on each run, so it gets several chances.
  for (int round = 0; round < 3; ++round) {
    // With the row gone, setting the key is a first insert again in each round; the conversation
    // gets the same effect from its new id.
    exec("DELETE FROM config WHERE key = 'openai_api_key'");
    const std::string conv = "race-" + std::to_string(round);
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts, so each thread writes to its own slot
    // without a lock and nothing is moved meanwhile.
    std::vector<Result<std::string>> results(4);
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        // Threads 1 and 3 set the key, while 0 and 2 create the same conversation.
        results[i] = i % 2 ? call("set_openai_api_key", {{"apiKey", "sk-" + std::to_string(i)}})
                           : call("create_ai_conversation", {{"conversationId", conv}, {"userEmail", "tester"}});
      });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error();
    // Which of the two keys was written last is left open; only the single row is certain.
    EXPECT_EQ(count("SELECT COUNT(*) FROM config WHERE key = 'openai_api_key'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_conversations WHERE id = '" + conv + "'"), 1);
  }
}

// Creates drafts faster than a clock in seconds can tell them apart, so an id made from the time
// alone would repeat.
TEST_F(Commands, DraftRepliesInOneSecondGetDistinctIds) {
  std::set<std::string> ids;
  auto db = open_db();
  auto conn = db.get_connection();
  // The handler works on the bare connection, so it is declared after the connection and is
  // destroyed before it.
  FunctionCallHandler handler(conn.get());
  for (int i = 0; i < 20; ++i) {
    auto r = handler.execute("create_draft_reply", {{"original_email_id", "m"}, {"to", "a@x.pl"}, {"subject", "s"}, {"body", "b"}});
    ASSERT_TRUE(r.success);
    const std::string id = r.result["draft_id"];
    EXPECT_TRUE(id.starts_with("draft_")) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so twenty entries prove twenty distinct ids.
  EXPECT_EQ(ids.size(), 20u);
}

}  // namespace
}  // namespace velmora::ai_assistant
