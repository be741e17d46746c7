// The assistant turn, the tool-calling loop and the reply.
#include "ai_assistant/orchestrator.h"

#include <set>

#include <fmt/core.h>

#include "ai_assistant/memory.h"
#include "ai_assistant/prompts/tool_descriptions.h"
#include "ai_assistant/response_formatter.h"
#include "common/clock_text.h"
#include "common/log.h"

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;

// Reading by key or index never fails: anything absent reads as null.
const json& at(const json& value, std::string_view key) {
  // The result refers into `value` or to this shared null, so nested lookups work at any depth
  // without checks in between. It is valid only while `value` lives unchanged.
  static const json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}
// nlohmann's const operator[] does not check the index, so the bounds test comes first; index 0 of
// an empty array reads as null.
const json& at(const json& value, std::size_t index) {
  static const json kNull;
  if (!value.is_array() || index >= value.size()) return kNull;
  return value[index];
}

// An absent text becomes an explicit null, so the key is still present in the output.
json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Tool names as the log may show them: those the model is offered, or only that it was something else.
std::string loggable_name(const std::set<std::string, std::less<>>& known, std::string_view name) {
  // The model picks the name, so it could be any text; for one outside the set only its length
  // reaches the log. The transparent std::less<> allows the lookup by string_view without building
  // a string.
  if (known.contains(name)) return std::string(name);
  return fmt::format("<unknown function, {} bytes>", name.size());
}

// A tool call read from an answer, checked before any call of that answer runs.
struct PlannedCall {
  // Kept as raw JSON and handed back with the result; a missing id is not refused and stays null.
  json id;
  std::string name;
  json arguments;
};

Result<PlannedCall> plan_call(const json& call) {
  const json& function = at(call, "function");
  const json& name = at(function, "name");
  if (!name.is_string()) return fail("Missing function name");
  const json& arguments = at(function, "arguments");
  // The arguments must arrive as a string that contains JSON, which is parsed below; an object
  // placed there directly is refused.
  if (!arguments.is_string()) return fail("Missing function arguments");
  PlannedCall planned{at(call, "id"), name.get<std::string>(), json()};
  try {
    planned.arguments = json::parse(arguments.get_ref<const std::string&>());
  } catch (const json::parse_error& e) {
    return fail(e.what());
  }
  return planned;
}

// The answer of a turn that had to stop before the model finished: what the model said, why it stopped,
// and what the tools already did.
std::string stopped_answer(const std::string& model_text, std::string_view reason,
                           const std::vector<FunctionCallResult>& results) {
  // The parts are separated by blank lines, and an empty model text adds none, so the answer then
  // starts with the reason.
  std::string out;
  if (!model_text.empty()) out = model_text + "\n\n";
  out += fmt::format("I had to stop before finishing this request ({}).", reason);
  out += "\n\n" + ResponseFormatter::create_summary(results);
  return out;
}

// `preview_chars` counts characters of the compact JSON, not bytes. A failed call, whose result is
// null, shows the preview "null" beside its error.
json function_results(const std::vector<FunctionCallResult>& results, std::size_t preview_chars) {
  json list = json::array();
  for (const auto& r : results)
    list.push_back(json{{"function", r.function_name},
                        {"success", r.success},
                        {"error", optional_json(r.error)},
                        {"result_preview", first_chars(compact_json(r.result), preview_chars)}});
  return list;
}

}  // namespace

// Matches prefixes, so "o3-mini" counts, while "gpt-4o" does not.
bool is_reasoning_model(std::string_view model) {
  return model.starts_with("o1") || model.starts_with("o3") || model.starts_with("o4") || model.starts_with("gpt-5");
}

// Limits characters, where cut_at_char_boundary limits bytes: for "aéb" and a count of 2 it
// returns "aé", three bytes. Continuation bytes are taken along with the byte that starts their
// character.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < count; ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

// With the replace handler, invalid UTF-8 becomes the replacement character; the default handler
// would throw, and tool results pass through here.
std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A failure to create the tables is not reported here. If they are missing, loading the history
// fails and handle_message goes on with an empty memory, but a later save returns the error.
Orchestrator::Orchestrator(sqlite3* db, OpenAIConfig config) : db_(db), config_(std::move(config)) {
  (void)ConversationDb::init_tables(db_);
}

Result<ChatResponse> Orchestrator::handle_message(const std::string& conversation_id, const std::string& message,
                                                  const AIContext& context) {
  // Without a readable history the turn still runs; the save then writes only its own two messages.
  auto loaded = ConversationMemory::load_from_db(db_, conversation_id);
  ConversationMemory memory = loaded ? std::move(*loaded) : ConversationMemory(conversation_id);

  // The new message goes to the builder on its own and joins the memory only afterwards, so the
  // memory does not hold it yet while the list is built.
  auto messages = ContextBuilder::build_messages(db_, context, memory, message);
  if (!messages) return fail(messages.error());

  const json user_debug = {{"type", "user_input"},
                           {"context",
                            {{"user_email", context.user_email},
                             {"current_mailbox", optional_json(context.current_mailbox)},
                             {"selected_email", optional_json(context.selected_email)}}},
                           {"messages_count", messages->size()}};
  // Held in memory only: if the model request fails below, the turn returns before the save and
  // leaves no message behind.
  memory.add_message_with_debug(MessageRole::kUser, message, user_debug);

  // One guard serves the whole turn, and the selected email is registered before the first tool
  // call can run.
  TurnGuard guard(db_);
  if (context.selected_email) guard.allow(*context.selected_email);
  auto answer = call_openai_with_functions(std::move(*messages), guard);
  if (!answer) return fail(answer.error());

  const json answer_debug = {{"type", "ai_response"},
                             {"provider", config_.provider},
                             {"openai_model", config_.model},
                             {"response_length", answer->text.size()},
                             {"function_calls_count", answer->results.size()},
                             {"function_results", function_results(answer->results, 100)},
                             {"timestamp", rfc3339_utc_now()}};
  memory.add_message_with_debug(MessageRole::kAssistant, answer->text, answer_debug);
  // Saving comes before the reply is built, so a turn whose save fails returns that error in place
  // of the answer.
  if (auto saved = memory.save_to_db(db_); !saved) return fail(saved.error());
  return build_response(std::move(answer->text), std::move(answer->results));
}

Result<ProviderAnswer> Orchestrator::call_openai_with_functions(std::vector<json> messages, TurnGuard& guard) {
  // This provider gets a single request without tools, so its answer carries no results and the
  // loop below is never entered.
  if (config_.provider == "ollama") {
    auto text = make_ollama_request(std::move(messages));
    if (!text) return fail(text.error());
    return ProviderAnswer{std::move(*text), {}};
  }

  const auto& tools = prompts::tool_definitions();
  // Added by hand because the handler also runs this second name, which is not among the offered
  // tools; without it the log would call it unknown.
  std::set<std::string, std::less<>> known{"mark_as_read"};
  for (const auto& t : tools) known.insert(at(at(t, "function"), "name").get<std::string>());
  {
    // Only roles and content lengths are logged, not the text of the messages.
    json preview = json::array();
    for (const auto& m : messages) {
      const json& content = at(m, "content");
      preview.push_back(json{{"role", at(m, "role")},
                             {"content_length", content.is_string() ? content.get_ref<const std::string&>().size() : 0}});
    }
    const json line = {{"timestamp", rfc3339_utc_now()},
                       {"provider", config_.provider},
                       {"model", config_.model},
                       {"messages_count", messages.size()},
                       {"messages_preview", std::move(preview)},
                       {"tools_available", tools.size()}};
    log::info("[AI DEBUG REQUEST] {}", line.dump(2, ' ', false, json::error_handler_t::replace));
  }

  FunctionCallHandler handler(db_);
  std::vector<FunctionCallResult> results;
  std::string last_text;  // what the model said beside its latest tool calls
  // Counts from 1 and is checked before the request, so at most kMaxRequestsPerTurn requests go
  // out; the pass after the last one returns a summary of what was done.
  for (std::size_t requests = 1;; ++requests) {
    // The last answer's calls have run; the user hears what happened instead of a bare error.
    if (requests > kMaxRequestsPerTurn)
      return ProviderAnswer{stopped_answer(last_text, kMaxIterationsReached, results), std::move(results)};

    auto answer = make_openai_request(messages);
    if (!answer) return fail(answer.error());
    // A reply without choices reads as null all the way down, so it has no tool calls and ends the
    // turn with the fixed no-answer text.
    const json& choice = at(at(*answer, "choices"), std::size_t{0});
    const json& message = at(choice, "message");
    const json& calls = at(message, "tool_calls");
    {
      const json line = {{"response_received", true},
                         {"has_tool_calls", calls.is_array()},
                         {"tool_calls_count", calls.is_array() ? calls.size() : 0},
                         {"finish_reason", at(choice, "finish_reason")},
                         {"usage", at(*answer, "usage")}};
      log::info("[AI DEBUG RESPONSE] {}", line.dump(2, ' ', false, json::error_handler_t::replace));
    }
    const json& content = at(message, "content");
    if (!calls.is_array() || calls.empty())
      return ProviderAnswer{content.is_string() ? content.get<std::string>() : std::string(kNoAnswerOpenAI),
                            std::move(results)};

    // A malformed answer runs none of its calls.
    std::vector<PlannedCall> planned;
    for (const auto& call : calls) {
      auto p = plan_call(call);
      if (!p) {
        // With no tool run so far, a plain error loses nothing. Once earlier rounds have done
        // work, the user gets an answer that sums it up.
        if (results.empty()) return fail(p.error());
        // Braced initialisation evaluates left to right, so the summary reads `results` before
        // they are moved out.
        return ProviderAnswer{
            stopped_answer(content.is_string() ? content.get<std::string>() : std::string(), p.error(), results),
            std::move(results)};
      }
      planned.push_back(std::move(*p));
    }

    // The chat API expects the assistant message that holds the calls to come before the tool
    // messages that answer them.
    messages.push_back(message);
    for (auto& call : planned) {
      log::info("[AI DEBUG TOOL CALL] Function: {}, Args length: {}", loggable_name(known, call.name),
                compact_json(call.arguments).size());
      // A refused call does not reach the handler, but its result takes the same path as any
      // other: the model gets an answer for that call id and the turn lists it.
      auto refused = guard.refuse(call.name, call.arguments);
      FunctionCallResult result = refused ? std::move(*refused) : handler.execute(call.name, std::move(call.arguments));
      // Must run before the result is turned into text, so that the model, the log and `results`
      // all get it as the guard leaves it.
      guard.screen(result);
      // The result's text is written once, for its length here and for the model's message.
      std::string result_text = compact_json(result.result);
      log::info("[AI DEBUG TOOL RESULT] Function: {}, Success: {}, Result length: {}",
                loggable_name(known, result.function_name), result.success, result_text.size());
      messages.push_back(tool_message(call.id, result, std::move(result_text)));
      results.push_back(std::move(result));
    }
    // Replaced on every round, even by an empty text, so a stopped answer does not repeat words
    // from an earlier round.
    last_text = content.is_string() ? content.get<std::string>() : std::string();
  }
}

// Turns tool results into UI actions in the order of the calls; debug_info stays unset when no
// tool ran.
ChatResponse Orchestrator::build_response(std::string answer, std::vector<FunctionCallResult> results) {
  ChatResponse reply;
  reply.message = std::move(answer);
  if (!results.empty()) {
    reply.debug_info = json{{"function_calls", function_results(results, 200)}};
    std::vector<UIAction> actions;
    for (const auto& r : results) {
      // A failed call triggers no action but still appears in debug_info.
      if (!r.success) continue;
      if (r.function_name == "search_emails") {
        if (!r.result.is_array()) continue;
        std::vector<std::string> ids;
        for (const auto& item : r.result)
          if (const json& id = at(item, "id"); id.is_string()) ids.push_back(id.get<std::string>());
        if (!ids.empty()) actions.push_back(UIAction::highlight_emails(std::move(ids)));
      } else if (r.function_name == "archive_emails") {
        // nlohmann keeps unsigned and signed integers apart: 3 read from text is unsigned, 3 set
        // from an int is signed, and both are accepted. A negative, fractional or missing count
        // shows no notification.
        const json& count = at(r.result, "archived_count");
        if (count.is_number_unsigned() || (count.is_number_integer() && count.get<std::int64_t>() >= 0))
          actions.push_back(UIAction::show_notification(fmt::format("{} email(s) archived", count.dump())));
      } else if (r.function_name == "create_draft_reply" || r.function_name == "create_new_email") {
        // A missing or non-text field reads as empty. Only an empty recipient keeps the composer
        // closed; an empty subject or body does not.
        auto text = [&](const char* key) {
          const json& v = at(r.result, key);
          return v.is_string() ? v.get<std::string>() : std::string();
        };
        std::string to = text("to");
        if (!to.empty()) actions.push_back(UIAction::open_draft_composer(std::move(to), text("subject"), text("body")));
      }
    }
    if (!actions.empty()) reply = std::move(reply).with_ui_actions(std::move(actions));
  }
  return std::move(reply).with_suggestions({"Search for emails", "Show statistics", "Find contacts"});
}

}  // namespace velmora::ai_assistant
