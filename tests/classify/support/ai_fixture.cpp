/*
 * Sets up a small working application for classifier tests and gives them shortcuts into it. SetUp
 * makes a temporary directory, an App whose configuration lies inside it, and a fake provider on
 * loopback. Tests then write mails and settings through short-lived database handles for the user
 * "tester" and run commands on the same App. Progress events pass from the emitter into events_,
 * under events_mutex_. The provider helpers put the server's address into the settings, so SetUp
 * must have finished first.
 */
#include "classify/support/ai_fixture.h"

#include <stdlib.h>

#include "support/command_fixture.h"

namespace velmora::testing {

MailRecord make_mail(const std::string& id, const std::string& subject, const std::string& from,
                     const std::string& preview, const std::string& content) {
  MailRecord m;
  m.id = id;
  m.subject = subject;
  m.from_email = from;
  m.to_email = "me@example.com";
  m.date = "Mon, 1 Dec 2025 10:00:00 +0000";
  m.content = content;
  m.preview = preview;
  m.mailbox_type = "inbox";
  m.account_email = "me@example.com";
  return m;
}

void AiTest::SetUp() {
  // Requests to the fake provider must not go through a proxy of the machine running the tests.
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/velmora-ai-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  AppHandle paths;
  paths.config_dir_override = root_ / "config";
  paths.download_dir_override = root_ / "downloads";
  app_ = std::make_unique<App>(paths, 4);
  app_->current_user.set("tester");
  // The callback holds this fixture's address, so the App has to go before the fixture does. Other
  // events are dropped before the lock is taken.
  app_->set_emitter([this](const std::string& event, const std::string& payload) {
    if (event != "ai-classify-progress") return;
    std::lock_guard lock(events_mutex_);
    events_.push_back(nlohmann::json::parse(payload));
  });
  auto server = peers::FakeAiServer::start();
  ASSERT_TRUE(server) << server.error();
  server_ = std::move(*server);
}

void AiTest::TearDown() {
  // Pending tasks finish while the server and the event list still exist; the directory goes last,
  // when nothing has its files open.
  if (app_) app_->pool().wait_idle();
  app_.reset();
  server_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

DatabaseManager AiTest::db() {
  auto db = DatabaseManager::open(app_->paths, std::string("tester"));
  // Throws because a fatal gtest assertion cannot be used in a function that returns a value.
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

void AiTest::store(const MailRecord& mail) {
  auto r = db().save_mail(mail);
  ASSERT_TRUE(r) << r.error();
}

void AiTest::set_config(const std::string& key, const std::string& value) {
  ConfigRecord c;
  c.id = "cfg-" + key;
  c.key = key;
  c.value = value;
  auto r = db().save_config(c);
  ASSERT_TRUE(r) << r.error();
}

void AiTest::use_openai(const std::string& model, const std::string& key) {
  nlohmann::json config = {
      {"settings", {{"ai_provider", "openai"}}},
      {"default_model", model},
      {"models", {{model, {{"provider", "openai"}, {"endpoint", server_->url("/v1/chat/completions")}}}}},
  };
  set_config("ai_models_config", config.dump());
  set_config("openai_api_key", key);
}

void AiTest::use_ollama(const std::string& model) {
  nlohmann::json config = {
      {"settings", {{"ai_provider", "ollama"}}},
      {"default_model", model},
      {"models", {{model, {{"provider", "ollama"}, {"endpoint", server_->url("/api/chat")}}}}},
  };
  set_config("ai_models_config", config.dump());
}

Result<std::string> AiTest::call(std::string_view name, const nlohmann::json& args) {
  return call_command(*app_, name, args);
}

std::string AiTest::ok_text(std::string_view name, const nlohmann::json& args) {
  auto r = call(name, args);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
  if (!r) return {};
  auto j = nlohmann::json::parse(*r);
  EXPECT_TRUE(j.is_string()) << *r;
  // A reply that is not a string fails the test but still comes back as raw JSON, for the caller's
  // own messages.
  return j.is_string() ? j.get<std::string>() : *r;
}

std::string AiTest::err_text(std::string_view name, const nlohmann::json& args) {
  auto r = call(name, args);
  EXPECT_FALSE(r.has_value()) << name << " succeeded with " << (r ? *r : "");
  return r ? std::string() : r.error();
}

std::vector<nlohmann::json> AiTest::events() const {
  // The copy is made under the lock, so a caller can walk it while further events arrive.
  std::lock_guard lock(events_mutex_);
  return events_;
}

std::optional<MailRecord> AiTest::stored(const std::string& id) {
  auto r = db().get_mail_by_id(id);
  if (!r) throw std::runtime_error(r.error());
  return *r;
}

}  // namespace velmora::testing
