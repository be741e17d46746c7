#pragma once
// The bodies of the assistant's commands: one assistant turn as the page and the local HTTP API ask for
// it, the conversation commands and the setting of the OpenAI key. They reach the application only
// through AssistantEnv, which the command table fills (ai_assistant/assistant_env.h).
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai_assistant/orchestrator.h"
#include "common/result.h"
#include "platform/app_handle.h"

namespace velmora::ai_assistant {

struct AssistantEnv {
  AppHandle paths;
  std::optional<std::string> user_id;  // the current user, as resolved for this invocation
  // The stored OpenAI key, with its reader's failure texts.
  std::function<Result<std::string>()> read_openai_key;
  ProviderLimits limits;  // of every provider request of a turn
};

// Provider, model and endpoint of the assistant from the `ai_models_config` value.
struct AssistantSettings {
  std::string provider = "openai";
  std::string model = "gpt-4o-mini";
  std::optional<std::string> endpoint;
};

// A name the OpenAI service knows: not "ollama-…", and "gpt-…", "chatgpt-…" or "o" and a digit ("o1",
// "o3-mini", "o4-mini").
bool is_openai_model_name(std::string_view model);

// Absent or unreadable settings give the defaults. With the provider "openai", a model that is not an
// OpenAI name gives way to the first configured OpenAI model (else "gpt-4o-mini" on the default
// endpoint); with "ollama", an OpenAI name gives way to the first configured Ollama model, and without
// one the settings are refused.
Result<AssistantSettings> resolve_assistant_settings(const std::optional<std::string>& config_value);

// One assistant turn; the reply's JSON, or the error text the caller shows.
Result<nlohmann::json> ask_ai_assistant(const AssistantEnv& env, const std::string& conversation_id,
                                        const std::string& user_message,
                                        const std::optional<std::string>& current_mail_id);

Result<void> create_ai_conversation(const AssistantEnv& env, const std::string& conversation_id,
                                    const std::string& user_email, const std::optional<std::string>& title);
Result<void> save_ai_message(const AssistantEnv& env, const std::string& conversation_id, const std::string& role,
                             const std::string& content);
// The conversation's messages within the budget, oldest first.
Result<nlohmann::ordered_json> get_ai_conversation_history(const AssistantEnv& env,
                                                           const std::string& conversation_id);
Result<nlohmann::json> get_ai_conversations_list(const AssistantEnv& env);
Result<void> delete_ai_conversation(const AssistantEnv& env, const std::string& conversation_id);
// Stores the key, updating the one setting row or creating it, in one transaction.
Result<void> set_openai_api_key(const AssistantEnv& env, const std::string& api_key);

}  // namespace velmora::ai_assistant
