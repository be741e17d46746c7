/*
 * Runs the engine against a store in a temporary folder and two local fake providers. SetUp
 * creates the folder, the App, the certificates, both servers and the store, and TearDown waits
 * for the App's pool before taking them down. The store helpers each open the database afresh
 * through open_db, so a test, a direct turn and a dispatched command share state through what is
 * stored. A turn gets a fake's address in the config passed to it, while commands run by call
 * depend on the settings written beforehand.
 */
#include "ai_assistant/support/engine_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "commands/table.h"
#include "database/sql.h"

namespace velmora::ai_assistant::enginetest {

using nlohmann::json;

peers::FakeAnswer tool_calls_answer(const std::vector<ToolCall>& calls, const std::optional<std::string>& content) {
  json list = json::array();
  // The arguments go in as one JSON string, not as a parsed object, so a test can also send text
  // that is not valid JSON.
  for (const auto& c : calls)
    list.push_back(json{{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
  // Absent content becomes an explicit null, not a missing key; an empty string stays an empty
  // string.
  json message = {{"role", "assistant"}, {"content", content ? json(*content) : json(nullptr)}, {"tool_calls", list}};
  return json_answer(json{{"id", "chatcmpl-tools"},
                          {"object", "chat.completion"},
                          {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}}},
                          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}});
}

peers::FakeAnswer json_answer(const json& body, int status) {
  peers::FakeAnswer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

MailRecord mail(const std::string& id, const std::string& subject, const std::string& preview,
                const std::string& content, bool sensitive) {
  MailRecord m;
  m.id = id;
  m.subject = subject;
  m.from_email = "Anna Nowak <anna@example.com>";
  m.to_email = "me@example.com";
  m.date = "Mon, 01 Dec 2025 10:00:00 +0000";
  // Empty content is replaced by a small message: subject "Hi" and preview "a preview" give
  // "Subject: Hi\r\n\r\na preview\r\n".
  m.content = content.empty() ? "Subject: " + subject + "\r\n\r\n" + preview + "\r\n" : content;
  m.preview = preview;
  m.unread = true;
  m.mailbox_type = "inbox";
  m.account_email = "me@example.com";
  m.ai_sensitive = sensitive;
  return m;
}

// ---- output capture ----

CapturedOutput::CapturedOutput() {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and is read only
  // after the call.
  char tmpl[] = "/tmp/velmora-log-XXXXXX";
  const int fd = mkstemp(tmpl);
  file_ = tmpl;
  // Text still buffered from before the capture must leave now, or it would end up in the file.
  std::fflush(stdout);
  std::fflush(stderr);
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  dup2(fd, 1);
  dup2(fd, 2);
  // Descriptors 1 and 2 keep the file open. As duplicates they share one offset, so neither stream
  // overwrites the other.
  close(fd);
}

CapturedOutput::~CapturedOutput() {
  (void)finish();
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

std::string CapturedOutput::finish() {
  // Restores once only: the saved descriptors are closed afterwards and their numbers may be
  // reused. A later call, such as the destructor's, just reads the file again.
  if (!done_) {
    done_ = true;
    // Flushed while 1 and 2 still point at the file, so that the last buffered text is captured.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
  }
  std::ifstream in(file_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- the fixture ----

void EngineTest::SetUp() {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  char tmpl[] = "/tmp/velmora-engine-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  AppHandle paths;
  paths.config_dir_override = root_ / "config";
  paths.download_dir_override = root_ / "downloads";
  app_ = std::make_unique<App>(paths, 4);
  // The same user name as in open_db, so that commands and helpers work on one store.
  app_->current_user.set("tester");

  pki_dir_ = std::make_unique<peers::TempDir>();
  auto pki = peers::make_test_pki(pki_dir_->path());
  // A failed assertion leaves SetUp at once with the later members still null, which TearDown has
  // to cope with.
  ASSERT_TRUE(pki) << pki.error();
  ::setenv("SSL_CERT_FILE", pki->ca_cert.c_str(), 1);
  auto tls = peers::FakeAiServer::start(pki->server);
  ASSERT_TRUE(tls) << tls.error();
  openai_ = std::move(*tls);
  auto plain = peers::FakeAiServer::start();
  ASSERT_TRUE(plain) << plain.error();
  ollama_ = std::move(*plain);
  (void)open_db();  // creates the store and its key
}

void EngineTest::TearDown() {
  // Pool tasks may still be using the App or the fakes, so they finish before anything is
  // destroyed.
  if (app_) app_->pool().wait_idle();
  app_.reset();
  openai_.reset();
  ollama_.reset();
  ::unsetenv("SSL_CERT_FILE");
  pki_dir_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

DatabaseManager EngineTest::open_db() {
  auto db = DatabaseManager::open(app_->paths, std::string("tester"));
  // A gtest ASSERT needs a void function, so a failed opening is thrown and ends the test that
  // way.
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

void EngineTest::save(const MailRecord& m) {
  auto r = open_db().save_mail(m);
  ASSERT_TRUE(r) << r.error();
}

void EngineTest::exec(const std::string& sql) {
  auto db = open_db();
  // Declared after db, so the connection is released before its manager.
  auto conn = db.get_connection();
  char* err = nullptr;
  const int rc = sqlite3_exec(conn.get(), sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
}

// Gives nullopt for no row, a failed step or NULL; a statement that does not prepare also fails
// the test.
std::optional<std::string> EngineTest::cell(const std::string& sql) {
  auto db = open_db();
  auto conn = db.get_connection();
  auto stmt = sql::Stmt::prepare(conn.get(), sql);
  EXPECT_TRUE(stmt) << sql << ": " << (stmt ? "" : stmt.error());
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_type(0) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)));
}

// A missing cell counts as -1, which COUNT(*) cannot give, so it differs from a real 0. Text that
// is not a number makes stoll throw.
std::int64_t EngineTest::count(const std::string& sql) { return std::stoll(cell(sql).value_or("-1")); }

OpenAIConfig EngineTest::openai_config(const std::string& model) {
  OpenAIConfig c;
  c.provider = "openai";
  c.api_key = "sk-test-key";
  c.model = model;
  // The address comes from the running fake, so this works only after SetUp.
  c.base_url = openai_->url("/v1/chat/completions");
  c.max_tokens = 2000;
  c.temperature = 0.7f;
  c.limits.connect = std::chrono::seconds(5);
  c.limits.total = std::chrono::seconds(20);
  return c;
}

OpenAIConfig EngineTest::ollama_config(const std::string& model) {
  // Takes over the token, temperature and time limits, then replaces what differs for Ollama.
  OpenAIConfig c = openai_config(model);
  c.provider = "ollama";
  c.api_key.clear();
  c.base_url = ollama_->url("/api/chat");
  return c;
}

AIContext EngineTest::context(std::optional<std::string> selected, const std::string& provider) {
  AIContext c = AIContext::new_("me@example.com");
  // Separate from the provider in the config: a turn on Ollama has to name it in both.
  c.provider = provider;
  c.current_mailbox = "INBOX";
  c.selected_email = std::move(selected);
  return c;
}

Result<ChatResponse> EngineTest::turn(const OpenAIConfig& config, const std::string& conversation,
                                      const std::string& message, const AIContext& ctx) {
  auto db = open_db();
  auto conn = db.get_connection();
  // Holds the raw connection, so conn must outlive it.
  Orchestrator orchestrator(conn.get(), config);
  return orchestrator.handle_message(conversation, message, ctx);
}

void EngineTest::set_config(const std::string& key, const std::string& value) {
  ConfigRecord c;
  // The id follows from the key, so writing a key twice uses the same record id.
  c.id = "cfg-" + key;
  c.key = key;
  c.value = value;
  auto r = open_db().save_config(c);
  ASSERT_TRUE(r) << r.error();
}

void EngineTest::use_openai_settings(const std::string& model, const std::string& key) {
  // Lists of pairs that begin with a string become JSON objects, so the model's name is itself a
  // key under "models".
  json config = {
      {"settings", {{"ai_provider", "openai"}}},
      {"default_model", model},
      {"models", {{model, {{"provider", "openai"}, {"endpoint", openai_->url("/v1/chat/completions")}}}}},
  };
  set_config("ai_models_config", config.dump());
  set_config("openai_api_key", key);
}

void EngineTest::use_ollama_settings(const std::string& model) {
  json config = {
      {"settings", {{"ai_provider", "ollama"}}},
      {"default_model", model},
      {"models", {{model, {{"provider", "ollama"}, {"endpoint", ollama_->url("/api/chat")}}}}},
  };
  // Leaves any OpenAI key stored earlier in place.
  set_config("ai_models_config", config.dump());
}

Result<std::string> EngineTest::call(std::string_view name, const json& args) {
  // Shared with the callback, because a reply may still arrive after the wait below has given up
  // and this function has returned.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  auto replies = std::make_shared<int>(0);
  commands::dispatch(*app_, name, args, [promise, replies](Result<std::string> r) {
    // A second set_value would throw inside the callback; counting turns an extra reply into a
    // test failure instead.
    if (++*replies == 1) promise->set_value(std::move(r));
    else ADD_FAILURE() << "a second reply for one invocation";
  });
  // The limit makes a lost reply fail the test instead of hanging it.
  if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "no reply from " << name;
    return fail("timeout");
  }
  return future.get();
}

std::vector<json> EngineTest::bodies(const peers::FakeAiServer& server) {
  std::vector<json> out;
  for (const auto& r : server.requests()) out.push_back(r.json());
  return out;
}

}  // namespace velmora::ai_assistant::enginetest
