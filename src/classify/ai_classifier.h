#pragma once
// The AI classifier: asks an OpenAI or Ollama model whether mail was written by a person ("human") or
// sent by a machine ("automated"), one mail at a time or in groups of ten.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classify/http_post.h"
#include "common/result.h"
#include "records/records.h"

typedef struct _GMimeObject GMimeObject;

namespace velmora {

inline constexpr std::string_view kOpenAIChatEndpoint = "https://api.openai.com/v1/chat/completions";
inline constexpr std::string_view kOllamaChatEndpoint = "http://127.0.0.1:11434/api/chat";
inline constexpr std::size_t kAIBatchSize = 10;

// One (mail id, verdict) pair per mail given, in the order given.
using BatchResult = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Provider, model and endpoint as the AI settings document names them, before the key is read.
struct AIClassifierSettings {
  std::string provider;
  std::string model;
  std::optional<std::string> endpoint;
};

// Reads the `ai_models_config` value (absent or unreadable: the defaults), with the correction of
// OpenAI models that the OpenAI service would not know.
AIClassifierSettings ai_classifier_settings(const std::optional<std::string>& config_value);

struct AIMailClassifier {
  std::string provider;  // "openai" or "ollama"; anything else fails at the first request
  std::string api_key;   // empty for a provider that needs none
  std::string model;
  std::optional<std::string> endpoint;  // absent: the provider's default
  ProviderLimits limits;

  static AIMailClassifier new_with_provider(std::string provider, std::string api_key,
                                            std::optional<std::string> model, std::optional<std::string> endpoint);
  // An OpenAI classifier on the default endpoint.
  static AIMailClassifier new_(std::string api_key, std::optional<std::string> model);

  // One request; the verdict, or none when the answer names neither kind.
  Result<std::optional<std::string>> classify(const MailRecord& mail) const;
  // One request per group of ten; the first failed request fails the whole list.
  Result<BatchResult> classify_batch(std::span<const MailRecord> mails) const;

  std::string build_classification_prompt(const MailRecord& mail) const;
  std::string build_batch_prompt(std::span<const MailRecord> mails) const;

  // The model's answer text to one chat request of the system message and `prompt`.
  Result<std::string> call_provider(const std::string& prompt) const;
  Result<std::string> call_openai(const std::string& prompt) const;
  Result<std::string> call_ollama(const std::string& prompt) const;

  static BatchResult parse_batch_response(std::string_view answer, std::span<const MailRecord> mails);
  static std::optional<std::string> normalize_type(std::string_view answer);

  // A short excerpt of the mail's text: its plain-text parts, else its HTML parts, else its preview;
  // white space runs made one blank; at most `limit` characters.
  static std::string extract_content_hint(const MailRecord& mail, std::size_t limit);
  // Appends the decoded, trimmed, non-empty text/plain and text/html bodies of `part` and the parts
  // inside it (attachments and what they hold left out), depth first.
  static void collect_text_parts(GMimeObject* part, std::vector<std::string>& plain, std::vector<std::string>& html);
};

}  // namespace velmora
