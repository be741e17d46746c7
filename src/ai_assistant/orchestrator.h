#pragma once
// The engine of one assistant turn: its provider settings and the turn's database connection; the turn
// itself (history, prompt, open mail, the provider exchange, storing both messages, the reply), the
// OpenAI exchange with its tool-calling loop of at most five requests, and the Ollama exchange.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ai_assistant/chat_response.h"
#include "ai_assistant/context_builder.h"
#include "ai_assistant/function_calling.h"
#include "ai_assistant/turn_guard.h"
#include "classify/ai_classifier.h"
#include "classify/http_post.h"
#include "common/result.h"

namespace velmora::ai_assistant {

// The providers' default endpoints, the same as the classifier's.
inline constexpr std::string_view kDefaultOpenAIUrl = kOpenAIChatEndpoint;
inline constexpr std::string_view kDefaultOllamaUrl = kOllamaChatEndpoint;
inline constexpr std::size_t kMaxRequestsPerTurn = 5;
// How much of a provider's error body reaches the page.
inline constexpr std::size_t kMaxErrorBodyChars = 2000;

inline constexpr std::string_view kMaxIterationsReached = "Max function calling iterations reached";
inline constexpr std::string_view kNoAnswerOpenAI = "I'm sorry, I couldn't process that.";
inline constexpr std::string_view kNoAnswerOllama = "I couldn't generate a response.";

struct OpenAIConfig {
  std::string provider = "openai";  // "ollama" selects Ollama; anything else OpenAI
  std::string api_key;
  std::string model = "gpt-4o-mini";
  std::optional<std::string> base_url;  // the full URL of every request; absent: the provider's default
  std::optional<std::uint32_t> max_tokens = 1000;
  std::optional<float> temperature = 0.7f;
  ProviderLimits limits;
};

// A model whose name begins with "o1", "o3", "o4" or "gpt-5" (exactly, case counts).
bool is_reasoning_model(std::string_view model);

// The model's final answer and every tool call that ran for it, in order.
struct ProviderAnswer {
  std::string text;
  std::vector<FunctionCallResult> results;
};

class Orchestrator {
 public:
  // Borrows `db` for the turn: the caller keeps it open and to this turn alone. Sets up the conversation
  // tables; a failure there shows later, when the turn reads or writes them.
  Orchestrator(sqlite3* db, OpenAIConfig config);

  Result<ChatResponse> handle_message(const std::string& conversation_id, const std::string& message,
                                      const AIContext& context);

  // Ollama once, or the OpenAI loop with the tools; `guard` holds what the model may see and change.
  Result<ProviderAnswer> call_openai_with_functions(std::vector<nlohmann::json> messages, TurnGuard& guard);
  // One chat-completions request; the answer as JSON.
  Result<nlohmann::json> make_openai_request(const std::vector<nlohmann::json>& messages) const;
  // The whole Ollama exchange; the answer text.
  Result<std::string> make_ollama_request(std::vector<nlohmann::json> messages) const;

  static ChatResponse build_response(std::string answer, std::vector<FunctionCallResult> results);

  // The request bodies, as sent.
  std::string openai_request_text(const std::vector<nlohmann::json>& messages) const;
  nlohmann::json ollama_request_body(const std::vector<nlohmann::json>& messages) const;
  // The tool message that answers one call: its result as JSON text, mail data fenced and labelled, a
  // failure as {"error": ..., "success": false}.
  // `result_text` is the compact JSON of the result, written once by the caller.
  static nlohmann::json tool_message(const nlohmann::json& call_id, const FunctionCallResult& result,
                                     std::string result_text);

  void update_api_key(std::string api_key) { config_.api_key = std::move(api_key); }
  void set_model(std::string model) { config_.model = std::move(model); }
  const OpenAIConfig& config() const { return config_; }

 private:
  sqlite3* db_;
  OpenAIConfig config_;
};

// The first `count` characters (Unicode scalar values) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

// Compact JSON that never throws: ill-formed UTF-8 comes out as U+FFFD.
std::string compact_json(const nlohmann::json& value);

}  // namespace velmora::ai_assistant
