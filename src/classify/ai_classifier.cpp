/*
 * Asks a language model over HTTP whether a mail was written by a person or sent by a machine.
 * Settings are read from a JSON config; a mail's sender, subject, preview and a hint taken from
 * its MIME body are put into a Polish prompt, which goes to OpenAI or Ollama, one mail or a group
 * at a time. The model's words are then reduced to "human", "automated" or no verdict. Transport,
 * status and answer-format failures of a provider are returned as errors, while a reply whose
 * wording can't be understood only leaves the verdict empty.
 */
#include "classify/ai_classifier.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "classify/classify_texts.h"
#include "common/utf8.h"
#include "parsermime/mime_header.h"
#include "parsermime/mime_parse.h"

namespace velmora {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kSystemPrompt =
    "Jesteś ekspertem od analizy emaili. Twoje zadanie to klasyfikacja emaili jako pochodzące od człowieka lub "
    "zautomatyzowane. Odpowiadaj zwięźle.";

// Shared by the single and the batch prompt. The two quoted words are the ones normalize_type
// looks for, so a change here needs the same change there.
constexpr std::string_view kRules =
    "Zasady:\n"
    "- \"human\": konwersacyjna wiadomość pisana ręcznie (pytanie/prośba, naturalny język, zwroty grzecznościowe), "
    "nawet jeśli adres nadawcy jest firmowy.\n"
    "- \"automated\": szablon systemowy, newsletter, alert, faktura, reset hasła, marketing, brak intencji "
    "rozmowy.\n"
    "- Jeśli są wątpliwości, wybierz \"human\" dla wiadomości konwersacyjnych.";

constexpr std::string_view kOneMailHead =
    "Przeanalizuj poniższy email i określ czy został wysłany przez CZŁOWIEKA czy jest to wiadomość "
    "ZAUTOMATYZOWANA (newsletter, powiadomienie systemowe, autoresponder, marketing, transakcyjny bot, itp.).";

constexpr std::string_view kBatchHead =
    "Przeanalizuj poniższe emaile i dla każdego określ czy został wysłany przez CZŁOWIEKA czy jest to wiadomość "
    "ZAUTOMATYZOWANA (newsletter, powiadomienie systemowe, autoresponder, marketing, transakcyjny bot, itp.).";

// parse_batch_response reads exactly these keys, "id" and "type". The text is appended as it is
// and never used as a format string, so its braces are not doubled.
constexpr std::string_view kBatchTail =
    "\n\nOdpowiedz w formacie JSON (TYLKO JSON, bez dodatkowego tekstu):\n[\n  {\"id\": \"ID_MAILA\", \"type\": "
    "\"human\" lub \"automated\"},\n  ...\n]";

// Limits in characters, not bytes. The batch values are smaller because several mails share one
// prompt.
constexpr std::size_t kOnePreview = 500, kOneHint = 900, kBatchPreview = 200, kBatchHint = 260;
// Caps the length of the answer; only the OpenAI request carries it.
constexpr int kMaxTokens = 500;
constexpr double kTemperature = 0.1;

// The first `n` characters (scalar values) of well-formed UTF-8.
std::string first_chars(const std::string& valid, std::size_t n) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto len = static_cast<int32_t>(valid.size());
  int32_t i = 0;
  for (std::size_t count = 0; i < len && count < n; ++count) {
    UChar32 c;
    // U8_NEXT moves `i` past a whole character, so the cut never falls inside one: three
    // characters of "zażółć" are the four bytes of "zaż".
    U8_NEXT(s, i, len, c);
  }
  return valid.substr(0, static_cast<std::size_t>(i));
}

// Every run of Unicode white space made one blank, none at either end.
std::string collapse_white_space(const std::string& valid) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto len = static_cast<int32_t>(valid.size());
  std::string out;
  out.reserve(valid.size());
  bool pending_blank = false;
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing runs vanish: "  a \n b " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return out;
}

// The preview is made well-formed before the cut, as first_chars requires.
std::string preview_cut(const MailRecord& mail, std::size_t n) { return first_chars(to_valid_utf8(mail.preview), n); }

std::string json_text(const ordered_json& body) {
  // Without the replace handler, dump() throws on a string that is not valid UTF-8. The `false`
  // leaves Polish letters unescaped.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ordered_json chat_messages(const std::string& prompt) {
  return ordered_json::array({
      ordered_json{{"role", "system"}, {"content", kSystemPrompt}},
      ordered_json{{"role", "user"}, {"content", to_valid_utf8(prompt)}},
  });
}

// Matches by prefix, so "o1-mini" counts too. For these models call_openai sends
// max_completion_tokens and leaves the temperature out.
bool wants_completion_tokens(std::string_view model) {
  for (std::string_view p : {"o1", "o3", "o4", "gpt-5"})
    if (model.starts_with(p)) return true;
  return false;
}

// A readable answer body for an error text.
std::string error_body(const HttpAnswer& answer) {
  if (answer.body_error) return "Unknown error";
  return to_valid_utf8(answer.body);
}

// The answer body as JSON, or the parse failure's text.
Result<nlohmann::json> parse_answer(const HttpAnswer& answer) {
  if (answer.body_error) return fail(*answer.body_error);
  try {
    return nlohmann::json::parse(answer.body);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

// Never fails on a bad config: with absent or malformed JSON the result is provider "openai",
// model "gpt-4o-mini" and no endpoint, and a value of the wrong type counts as missing.
AIClassifierSettings ai_classifier_settings(const std::optional<std::string>& config_value) {
  nlohmann::json config;
  if (config_value) {
    // The last argument turns exceptions off; a parse failure gives a discarded value, which the
    // next line makes null.
    config = nlohmann::json::parse(*config_value, nullptr, false);
    if (config.is_discarded()) config = nullptr;
  }
  auto text_at = [](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A named object, because the two references below may be bound to it until the function ends.
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& settings = config.is_object() && config.contains("settings") ? config["settings"] : empty;
  const nlohmann::json& models = config.is_object() && config.contains("models") ? config["models"] : empty;

  AIClassifierSettings out;
  out.provider = text_at(settings, "ai_provider").value_or("openai");
  out.model = text_at(config, "default_model").value_or("gpt-4o-mini");
  if (models.is_object())
    if (auto it = models.find(out.model); it != models.end()) out.endpoint = text_at(*it, "endpoint");

  // An OpenAI provider with a model name of another family, say "llama3", can't be used as
  // configured. The first entry of `models` whose provider is "openai" replaces it, or gpt-4o-mini
  // at the standard endpoint when there is none.
  if (out.provider == "openai" && !out.model.starts_with("gpt-") && !out.model.starts_with("o1-")) {
    out.model = "gpt-4o-mini";
    out.endpoint = std::string(kOpenAIChatEndpoint);
    if (models.is_object()) {
      // nlohmann keeps object keys in byte order.
      for (auto it = models.begin(); it != models.end(); ++it) {
        if (text_at(it.value(), "provider") == std::optional<std::string>("openai")) {
          out.model = it.key();
          // May be empty when the entry names no endpoint; call_openai then falls back to the
          // standard one.
          out.endpoint = text_at(it.value(), "endpoint");
          break;
        }
      }
    }
  }
  return out;
}

// Checks nothing: an unknown provider is reported by call_provider, and a missing OpenAI key by
// classify and classify_batch.
AIMailClassifier AIMailClassifier::new_with_provider(std::string provider, std::string api_key,
                                                     std::optional<std::string> model,
                                                     std::optional<std::string> endpoint) {
  AIMailClassifier c;
  c.provider = std::move(provider);
  c.api_key = std::move(api_key);
  c.model = model ? std::move(*model) : std::string("gpt-4o-mini");
  c.endpoint = std::move(endpoint);
  return c;
}

AIMailClassifier AIMailClassifier::new_(std::string api_key, std::optional<std::string> model) {
  return new_with_provider("openai", std::move(api_key), std::move(model), std::nullopt);
}

void AIMailClassifier::collect_text_parts(GMimeObject* part, std::vector<std::string>& plain,
                                          std::vector<std::string>& html) {
  // Iterative walk, a part before its children: a message may nest parts deeper than the stack allows.
  std::vector<GMimeObject*> stack;
  if (part) stack.push_back(part);
  while (!stack.empty()) {
    GMimeObject* p = stack.back();
    stack.pop_back();
    // Skips the children as well, so a text inside an attached message is not taken for the mail's
    // own.
    if (mime::disposition(p).kind == mime::DispositionKind::kAttachment) continue;
    const std::string type = mime::mime_type(p);
    if (type == "text/plain" || type == "text/html") {
      if (auto body = mime::decoded_body(p)) {
        std::string_view bytes(reinterpret_cast<const char*>(body->data()), body->size());
        // A part that declares no charset is read as UTF-8, with invalid bytes repaired.
        auto cs = mime::charset(p);
        std::string text = trim_unicode_white_space(cs ? decode_bytes_with_charset(bytes, *cs) : to_valid_utf8(bytes));
        // Blank parts are left out, so a mail with an empty plain part still falls back to its
        // HTML.
        if (!text.empty()) (type == "text/plain" ? plain : html).push_back(std::move(text));
      }
    }
    auto children = mime::subparts(p);
    // Pushed in reverse so that the first child is popped first and the texts keep the order of
    // the message.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

// Chooses the best text there is: the plain parts, else the HTML parts, else the preview, which
// also serves when the content is blank or can't be parsed.
std::string AIMailClassifier::extract_content_hint(const MailRecord& mail, std::size_t limit) {
  std::string fallback = to_valid_utf8(mail.preview);
  for (char& c : fallback)
    if (c == '\r' || c == '\n') c = ' ';
  fallback = trim_unicode_white_space(fallback);

  const std::string content = to_valid_utf8(mail.content);
  if (only_unicode_white_space(content)) return first_chars(fallback, limit);

  std::string text = fallback;
  // The parser gets the raw bytes, not the repaired copy: each part's text must be decoded from
  // the original bytes by its own charset.
  if (auto message = mime::parse_message(mail.content)) {
    std::vector<std::string> plain, html;
    collect_text_parts(mime::top_part(message->get()), plain, html);
    auto join = [](const std::vector<std::string>& parts) {
      std::string out;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\n';
        out += parts[i];
      }
      return out;
    };
    if (!plain.empty()) text = join(plain);
    else if (!html.empty()) text = join(html);
  }
  // White space is collapsed before the cut, so `limit` is not used up by line breaks and
  // indentation.
  return first_chars(collapse_white_space(text), limit);
}

std::string AIMailClassifier::build_classification_prompt(const MailRecord& mail) const {
  return fmt::format(
      "{}\n\n{}\n\nOd: {}\nTemat: {}\nPodgląd treści: {}\nFragment treści: {}\n\n"
      "Odpowiedz TYLKO jednym słowem: \"human\" lub \"automated\".",
      kOneMailHead, kRules, mail.from_email, mail.subject, preview_cut(mail, kOnePreview),
      extract_content_hint(mail, kOneHint));
}

// Each mail carries its ID because the reply is matched by ID, not by position; the running number
// starts again at 1 in every group.
std::string AIMailClassifier::build_batch_prompt(std::span<const MailRecord> mails) const {
  std::string out = fmt::format("{}\n\n{}\n\nLista emaili:\n", kBatchHead, kRules);
  std::size_t n = 0;
  for (const auto& mail : mails) {
    out += fmt::format("\n{}. ID: {}\n   Od: {}\n   Temat: {}\n   Podgląd: {}\n   Fragment: {}\n", ++n, mail.id,
                       mail.from_email, mail.subject, preview_cut(mail, kBatchPreview),
                       extract_content_hint(mail, kBatchHint));
  }
  out += kBatchTail;
  return out;
}

// The provider name must match exactly, lower case included; any other name fails without a
// request.
Result<std::string> AIMailClassifier::call_provider(const std::string& prompt) const {
  if (provider == "openai") return call_openai(prompt);
  if (provider == "ollama") return call_ollama(prompt);
  return fail(fmt::format(classify_texts::kUnsupportedProvider.pl, provider));
}

Result<std::string> AIMailClassifier::call_openai(const std::string& prompt) const {
  ordered_json body{{"model", model}, {"messages", chat_messages(prompt)}};
  if (wants_completion_tokens(model)) {
    body["max_completion_tokens"] = kMaxTokens;
  } else {
    body["max_tokens"] = kMaxTokens;
    body["temperature"] = kTemperature;
  }
  HttpPost request;
  request.url = endpoint.value_or(std::string(kOpenAIChatEndpoint));
  request.headers = {"Authorization: Bearer " + api_key, "Content-Type: application/json"};
  request.body = json_text(body);
  // Set because the headers above hold the API key; the Ollama request sends no key and leaves
  // this alone.
  request.carries_key = true;
  request.limits = limits;

  auto answer = http_post_json(request);
  if (!answer) return fail(fmt::format(classify_texts::kConnectOpenAI.pl, answer.error()));
  // `answer` is also set for an HTTP error status, so the status is checked apart from the
  // connection failure above.
  if (answer->status < 200 || answer->status > 299)
    return fail(fmt::format("OpenAI API error ({}): {}", status_with_reason(answer->status), error_body(*answer)));
  auto json = parse_answer(*answer);
  if (!json) return fail(fmt::format(classify_texts::kParseAnswer.pl, json.error()));
  // The conditional yields a value of its own, null when the key is missing, and the reference
  // keeps it alive; null then fails the array test below.
  const nlohmann::json& choices = json->is_object() && json->contains("choices") ? (*json)["choices"] : nullptr;
  if (choices.is_array() && !choices.empty()) {
    const nlohmann::json& first = choices[0];
    // Each level is tested before it is indexed, because operator[] on a const json object
    // requires the key to exist. Only the first choice is read.
    if (first.is_object() && first.contains("message")) {
      const nlohmann::json& message = first["message"];
      if (message.is_object() && message.contains("content") && message["content"].is_string())
        return message["content"].get<std::string>();
    }
  }
  return fail(std::string(classify_texts::kNoOpenAIContent.pl));
}

Result<std::string> AIMailClassifier::call_ollama(const std::string& prompt) const {
  // With "stream" false the reply is one JSON document, which is what parse_answer can take.
  // Ollama expects the temperature inside "options", not at the top level.
  ordered_json body{{"model", model},
                    {"stream", false},
                    {"messages", chat_messages(prompt)},
                    {"options", ordered_json{{"temperature", kTemperature}}}};
  HttpPost request;
  request.url = endpoint.value_or(std::string(kOllamaChatEndpoint));
  request.headers = {"Content-Type: application/json"};
  request.body = json_text(body);
  request.limits = limits;

  auto answer = http_post_json(request);
  if (!answer) return fail(fmt::format(classify_texts::kConnectOllama.pl, answer.error()));
  if (answer->status < 200 || answer->status > 299)
    return fail(fmt::format("Ollama API error ({}): {}", status_with_reason(answer->status), error_body(*answer)));
  auto json = parse_answer(*answer);
  if (!json) return fail(fmt::format(classify_texts::kParseOllamaAnswer.pl, json.error()));
  // Unlike OpenAI's reply, the message stands at the top level, with no list of choices around it.
  if (json->is_object() && json->contains("message")) {
    const nlohmann::json& message = (*json)["message"];
    if (message.is_object() && message.contains("content") && message["content"].is_string())
      return message["content"].get<std::string>();
  }
  return fail(std::string(classify_texts::kNoOllamaContent.pl));
}

// Searches for the words anywhere in the lower-cased answer, so quotes, full stops and Polish
// endings do no harm: "Człowieka." gives "human" and "zautomatyzowane" gives "automated". An
// answer that names both counts as "human", because that test comes first.
std::optional<std::string> AIMailClassifier::normalize_type(std::string_view answer) {
  const std::string t = unicode_lower(trim_unicode_white_space(answer));
  auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  if (has("human") || has("człowiek") || has("czlowiek")) return "human";
  if (has("automated") || has("automat")) return "automated";
  return std::nullopt;
}

// Returns one pair for each mail, in the order of `mails`, whatever the model left out, added or
// reordered.
BatchResult AIMailClassifier::parse_batch_response(std::string_view answer, std::span<const MailRecord> mails) {
  BatchResult out;
  out.reserve(mails.size());
  // For a reply that holds no usable array: every mail is still listed, with no verdict.
  auto fallback = [&] {
    out.clear();
    for (const auto& m : mails) out.emplace_back(m.id, std::nullopt);
    return out;
  };
  const std::string text = trim_unicode_white_space(answer);
  // Taking the text from the first '[' to the last ']' drops a code fence or a sentence around the
  // array, as in: Oto wynik: [{"id": "7", "type": "human"}].
  const auto open = text.find('[');
  const auto close = text.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return fallback();
  const nlohmann::json array = nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, false);
  if (array.is_discarded() || !array.is_array()) return fallback();
  for (const auto& mail : mails) {
    std::optional<std::string> verdict;
    for (const auto& element : array) {
      if (!element.is_object()) continue;
      auto id = element.find("id");
      // The ID must be a JSON string equal to the mail's; an ID sent as a number does not match.
      if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>() != mail.id) continue;
      if (auto type = element.find("type"); type != element.end() && type->is_string())
        verdict = normalize_type(type->get_ref<const std::string&>());
      // The first element with the mail's ID decides, even if its type is missing or not
      // understood; later duplicates are not looked at.
      break;
    }
    out.emplace_back(mail.id, std::move(verdict));
  }
  return out;
}

Result<std::optional<std::string>> AIMailClassifier::classify(const MailRecord& mail) const {
  // Fails before anything is sent; Ollama needs no key and passes.
  if (provider == "openai" && api_key.empty()) return fail(std::string(classify_texts::kNoOpenAIKey.pl));
  auto answer = call_provider(build_classification_prompt(mail));
  if (!answer) return fail(answer.error());
  return normalize_type(*answer);
}

// Sends one request after another, for up to kAIBatchSize mails each. The first failed request
// fails the whole call, and the verdicts gathered so far are not returned. An empty list gives an
// empty result without a request.
Result<BatchResult> AIMailClassifier::classify_batch(std::span<const MailRecord> mails) const {
  if (provider == "openai" && api_key.empty()) return fail(std::string(classify_texts::kNoOpenAIKey.pl));
  BatchResult out;
  for (std::size_t start = 0; start < mails.size(); start += kAIBatchSize) {
    // The last group may be shorter: with a batch size of 10, 23 mails would go out as 10, 10 and
    // 3.
    auto group = mails.subspan(start, std::min(kAIBatchSize, mails.size() - start));
    auto answer = call_provider(build_batch_prompt(group));
    if (!answer) return fail(answer.error());
    auto pairs = parse_batch_response(*answer, group);
    out.insert(out.end(), std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
  }
  return out;
}

}  // namespace velmora
