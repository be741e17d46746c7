#pragma once
// A user store in a temporary folder with two recording fake providers beside it: OpenAI over HTTPS
// with the test PKI, Ollama over plain HTTP on loopback. Helpers run one assistant turn on the engine,
// or a command through the dispatcher, and capture what the process writes to its output.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_assistant/orchestrator.h"
#include "core/app.h"
#include "database/database.h"
#include "peers/fake_ai_server.h"
#include "peers/test_pki.h"

namespace velmora::ai_assistant::enginetest {

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the JSON text the model writes
};

// An OpenAI answer whose message carries these tool calls (and `content`, null when absent).
peers::FakeAnswer tool_calls_answer(const std::vector<ToolCall>& calls,
                                    const std::optional<std::string>& content = std::nullopt);
// An OpenAI answer of any JSON value.
peers::FakeAnswer json_answer(const nlohmann::json& body, int status = 200);

// A mail for the store.
MailRecord mail(const std::string& id, const std::string& subject, const std::string& preview = "a preview",
                const std::string& content = "", bool sensitive = false);

// Everything written to standard output and standard error while it lives.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  // Stops capturing and gives what was written.
  std::string finish();

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::filesystem::path file_;
  bool done_ = false;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  DatabaseManager open_db();
  void save(const MailRecord& m);
  void exec(const std::string& sql);
  // One cell as text (NULL: none).
  std::optional<std::string> cell(const std::string& sql);
  std::int64_t count(const std::string& sql);

  OpenAIConfig openai_config(const std::string& model = "gpt-4o-mini");
  OpenAIConfig ollama_config(const std::string& model = "llama3.2");
  AIContext context(std::optional<std::string> selected = std::nullopt, const std::string& provider = "openai");
  // One turn on a connection of its own.
  Result<ChatResponse> turn(const OpenAIConfig& config, const std::string& conversation, const std::string& message,
                            const AIContext& ctx);

  // The store's settings pointing at the fakes: OpenAI with a stored key, or Ollama.
  void use_openai_settings(const std::string& model = "gpt-4o-mini", const std::string& key = "sk-test-key");
  void use_ollama_settings(const std::string& model = "llama3.2");
  void set_config(const std::string& key, const std::string& value);
  // A command through the dispatcher; its one reply.
  Result<std::string> call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());

  // The recorded request bodies of a fake, parsed.
  static std::vector<nlohmann::json> bodies(const peers::FakeAiServer& server);

  std::filesystem::path root_;
  std::unique_ptr<peers::TempDir> pki_dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<peers::FakeAiServer> openai_;
  std::unique_ptr<peers::FakeAiServer> ollama_;
};

}  // namespace velmora::ai_assistant::enginetest
