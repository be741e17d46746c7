#pragma once
// A private configuration directory with a current user, a fake AI provider on loopback, and the
// application's events captured, for the classifier and its commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "database/database.h"
#include "peers/fake_ai_server.h"

namespace velmora::testing {

MailRecord make_mail(const std::string& id, const std::string& subject, const std::string& from = "anna@example.com",
                     const std::string& preview = "stored preview", const std::string& content = "");

class AiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  DatabaseManager db();
  void store(const MailRecord& mail);
  void set_config(const std::string& key, const std::string& value);
  // Settings that send OpenAI requests to the fake provider, with a stored key.
  void use_openai(const std::string& model = "gpt-4o-mini", const std::string& key = "sk-test-key");
  void use_ollama(const std::string& model = "llama3.2");

  // Runs a command through the dispatcher and waits for its one reply.
  Result<std::string> call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  // The reply's JSON text as a string result; fails the test on rejection.
  std::string ok_text(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  std::string err_text(std::string_view name, const nlohmann::json& args = nlohmann::json::object());

  std::vector<nlohmann::json> events() const;
  std::optional<MailRecord> stored(const std::string& id);

  std::filesystem::path root_;
  std::unique_ptr<App> app_;
  std::unique_ptr<peers::FakeAiServer> server_;
  mutable std::mutex events_mutex_;
  std::vector<nlohmann::json> events_;
};

}  // namespace velmora::testing
