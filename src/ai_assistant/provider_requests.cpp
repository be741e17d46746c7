// The requests of an assistant turn to the OpenAI chat-completions service and to an Ollama server.
#include <fmt/core.h>

#include "ai_assistant/orchestrator.h"
#include "ai_assistant/prompts/tool_descriptions.h"
#include "common/utf8.h"

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;

// The error body as the page may see it: readable text, cut to a sane length.
std::string error_body(const HttpAnswer& answer) {
  if (answer.body_error) return "Unknown error";
  const std::string text = to_valid_utf8(answer.body);
  std::string cut = first_chars(text, kMaxErrorBodyChars);
  if (cut.size() < text.size()) cut += "...";
  return cut;
}

Result<json> decode_answer(const HttpAnswer& answer) {
  if (answer.body_error) return fail(*answer.body_error);
  try {
    return json::parse(answer.body);
  } catch (const json::parse_error& e) {
    return fail(std::string("error decoding response body: ") + e.what());
  }
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// A key that cannot go into a header line as it stands: it would break or forge the request.
bool fits_in_header(std::string_view key) {
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string Orchestrator::openai_request_text(const std::vector<json>& messages) const {
  // Written piece by piece in the keys' byte order, as the whole body would be: the messages are not
  // copied into a body first, and the constant tool catalogue is written once per process.
  std::string out = "{";
  const bool reasoning = is_reasoning_model(config_.model);
  if (config_.max_tokens) {
    out += reasoning ? "\"max_completion_tokens\":" : "\"max_tokens\":";
    out += std::to_string(*config_.max_tokens);
    out += ',';
  }
  out += "\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    out += compact_json(messages[i]);
  }
  out += "],\"model\":";
  out += compact_json(json(config_.model));
  if (!reasoning) {
    // The 32-bit setting widened as it stands: 0.7 goes out as 0.699999988079071.
    out += ",\"temperature\":";
    out += compact_json(config_.temperature ? json(static_cast<double>(*config_.temperature)) : json(nullptr));
  }
  out += ",\"tools\":";
  out += prompts::tool_definitions_text();
  out += '}';
  return out;
}

json Orchestrator::ollama_request_body(const std::vector<json>& messages) const {
  json kept = json::array();
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    auto role = m.find("role");
    auto content = m.find("content");
    if (role == m.end() || content == m.end() || !role->is_string() || !content->is_string()) continue;
    const auto& r = role->get_ref<const std::string&>();
    if (r != "user" && r != "assistant" && r != "system") continue;
    kept.push_back(json{{"role", r}, {"content", *content}});
  }
  return json{{"model", config_.model},
              {"messages", std::move(kept)},
              {"stream", false},
              {"options", {{"temperature", static_cast<double>(config_.temperature.value_or(0.7f))}}}};
}

json Orchestrator::tool_message(const json& call_id, const FunctionCallResult& result, std::string result_text) {
  std::string content;
  if (!result.success) {
    // The model learns that the call failed and why, so it can tell the user or try otherwise.
    content = compact_json(json{{"success", false}, {"error", result.error.value_or("Unknown error")}});
  } else if (returns_mail_data(result.function_name)) {
    content = fence_quoted_mail(result_text);
  } else {
    content = std::move(result_text);
  }
  return json{{"role", "tool"},
              {"tool_call_id", call_id.is_string() ? call_id.get<std::string>() : std::string()},
              {"content", std::move(content)}};
}

Result<json> Orchestrator::make_openai_request(const std::vector<json>& messages) const {
  if (config_.api_key.empty()) return fail("OpenAI API key not configured");
  if (!fits_in_header(config_.api_key)) return fail("OpenAI API key is not valid: it contains control characters");
  HttpPost request;
  request.url = config_.base_url.value_or(std::string(kDefaultOpenAIUrl));
  request.headers = {"Authorization: Bearer " + config_.api_key, "Content-Type: application/json"};
  request.body = openai_request_text(messages);
  request.carries_key = true;
  request.limits = config_.limits;
  auto answer = http_post_json(request);
  if (!answer) return fail(answer.error());
  if (!is_success(answer->status))
    return fail(fmt::format("OpenAI API error ({}): {}", status_with_reason(answer->status), error_body(*answer)));
  return decode_answer(*answer);
}

Result<std::string> Orchestrator::make_ollama_request(std::vector<json> messages) const {
  HttpPost request;
  request.url = config_.base_url.value_or(std::string(kDefaultOllamaUrl));
  request.headers = {"Content-Type: application/json"};
  request.body = compact_json(ollama_request_body(messages));
  request.limits = config_.limits;
  messages.clear();
  auto answer = http_post_json(request);
  if (!answer) return fail(answer.error());
  if (!is_success(answer->status))
    return fail(fmt::format("Ollama API error ({}): {}", status_with_reason(answer->status), error_body(*answer)));
  auto decoded = decode_answer(*answer);
  if (!decoded) return fail(decoded.error());
  if (decoded->is_object()) {
    auto message = decoded->find("message");
    if (message != decoded->end() && message->is_object()) {
      auto content = message->find("content");
      if (content != message->end() && content->is_string()) return content->get<std::string>();
    }
  }
  return std::string(kNoAnswerOllama);
}

}  // namespace velmora::ai_assistant
