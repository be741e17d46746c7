/*
 * Carries out the tool calls a model asks for. `execute` picks a handler by name; the handler
 * reads its arguments, calls the tool on the shared connection `db_` and wraps the outcome in a
 * FunctionCallResult, which `to_message` turns into a chat message. The arguments are written by
 * the model and can have any shape, so the small readers at the top check types before use. Bad
 * arguments and failed tools become error texts in the result, not exceptions. The two draft
 * handlers store nothing and return the draft as data.
 */
#include "ai_assistant/function_calling.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <fmt/core.h>

#include "ai_assistant/tools/contact_tools.h"
#include "ai_assistant/tools/database_query.h"
#include "ai_assistant/tools/email_actions.h"
#include "common/clock_text.h"
#include "common/utf8.h"

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;
using namespace tools;

// Upper bound for the number of contacts a call can ask for; larger numbers are cut to it, not
// refused.
constexpr std::uint64_t kMaxContactLimit = 50;

// The value under `key`, or nullptr when the arguments are no object, lack the key or hold null there.
const json* arg(const json& arguments, const char* key) {
  // The returned pointer refers into `arguments`, so it is valid only while that object lives
  // unchanged.
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  if (it == arguments.end() || it->is_null()) return nullptr;
  return &*it;
}

// A text of at least one byte, else none.
std::optional<std::string> non_empty_text(const json& arguments, const char* key) {
  const json* v = arg(arguments, key);
  // Only zero bytes count as empty: " " passes here, whereas trimmed_text turns it down.
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// A text, unchanged; anything else reads as the empty text.
std::string text_or_empty(const json& arguments, const char* key) {
  const json* v = arg(arguments, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool bool_or_true(const json& arguments, const char* key) {
  const json* v = arg(arguments, key);
  // Only a JSON false gives false. A missing key, null or the text "false" gives true.
  return v && v->is_boolean() ? v->get<bool>() : true;
}

// The text elements of the `email_ids` array, in order; none when there is no array or no text in it.
std::optional<std::vector<std::string>> id_list(const json& arguments) {
  const json* v = arg(arguments, "email_ids");
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  // Elements of other types are dropped without an error: ["a", 5, "b"] gives "a" and "b".
  // Repeated ids are kept. [5] leaves nothing and counts as a missing list, so no tool is called
  // with an empty one.
  for (const auto& e : *v)
    if (e.is_string()) ids.push_back(e.get<std::string>());
  if (ids.empty()) return std::nullopt;
  return ids;
}

// A text argument trimmed of Unicode white space, when something is left.
std::optional<std::string> trimmed_text(const json& arguments, const char* key) {
  const json* v = arg(arguments, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string t = trim_unicode_white_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

template <class T>
json list_json(const std::vector<T>& list) {
  // Starting from an array makes a search without hits read "[]" and not "null".
  json a = json::array();
  for (const auto& item : list) a.push_back(json(item));
  return a;
}

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::string_view kIdListRequired = "email_ids array is required";

}  // namespace

FunctionCallResult FunctionCallResult::ok(std::string name, json value) {
  return FunctionCallResult{std::move(name), true, std::move(value), std::nullopt};
}

FunctionCallResult FunctionCallResult::failure(std::string name, std::string error) {
  // A failure holds a null `result` and an error text, a success the reverse; `success` tells
  // which of the two to read.
  return FunctionCallResult{std::move(name), false, json(), std::move(error)};
}

json FunctionCallResult::to_message() const {
  std::string content;
  if (success) {
    // dump() throws on text that is not valid UTF-8, which values taken from mails can contain.
    // The model then gets "{}", so the call still has an answer.
    try {
      content = result.dump();
    } catch (const json::exception&) {
      content = "{}";
    }
  } else {
    // The "Error: " prefix is the only sign of failure in the message, since role and name are the
    // same in both cases.
    content = "Error: " + error.value_or("Unknown error");
  }
  // `content` is a text that holds JSON, not a nested object: a count arrives as
  // "{\"archived_count\":2}".
  return json{{"role", "function"}, {"name", function_name}, {"content", content}};
}

FunctionCallResult FunctionCallHandler::in_development(std::string_view function_name) {
  const std::string name(function_name);
  // Reported as a success, so the model reads the status and the message without the "Error: "
  // prefix.
  return FunctionCallResult::ok(
      name, json{{"function", name},
                 {"message", "Tool '" + name + "' is currently in development and not fully implemented yet."},
                 {"status", "in_development"}});
}

FunctionCallResult FunctionCallHandler::execute(std::string_view function_name, json arguments) {
  // Only what the model is offered runs: deletion and the exact contact lookup are not among it.
  if (function_name == "search_emails") return handle_search_emails(arguments);
  if (function_name == "get_email_thread") return handle_get_email_thread(arguments);
  if (function_name == "get_email_statistics") return handle_get_email_statistics(arguments);
  if (function_name == "archive_emails") return handle_archive_emails(arguments);
  // Both names lead to one handler, and its result is named "mark_emails_as_read" whichever of
  // them was called.
  if (function_name == "mark_emails_as_read" || function_name == "mark_as_read") return handle_mark_as_read(arguments);
  if (function_name == "search_contacts") return handle_search_contacts(arguments);
  if (function_name == "create_draft_reply") return handle_create_draft_reply(arguments);
  if (function_name == "create_new_email") return handle_create_new_email(arguments);
  // These names are recognised but do no work; without this branch they would be answered as
  // unknown functions.
  if (function_name == "show_email_to_draft" || function_name == "suggest_archive_emails" ||
      function_name == "suggest_spam_emails" || function_name == "schedule_email_reminder")
    return in_development(function_name);
  // A name the model made up ends here as an ordinary failure, so it can read the reason and try
  // another tool.
  return FunctionCallResult::failure(std::string(function_name), "Unknown function: " + std::string(function_name));
}

FunctionCallResult FunctionCallHandler::handle_search_emails(const json& arguments) {
  constexpr const char* kName = "search_emails";
  // Reading and checking the parameters is kept apart from the search, so a bad argument is
  // reported before the store is touched.
  auto params = read_search_emails_params(arguments);
  if (!params) return FunctionCallResult::failure(kName, "Invalid parameters: " + params.error());
  auto found = search_emails(db_, *params);
  if (!found) return FunctionCallResult::failure(kName, found.error().display());
  return FunctionCallResult::ok(kName, list_json(*found));
}

FunctionCallResult FunctionCallHandler::handle_get_email_thread(const json& arguments) {
  constexpr const char* kName = "get_email_thread";
  auto id = non_empty_text(arguments, "email_id");
  if (!id) return FunctionCallResult::failure(kName, "email_id is required");
  // The thread goes to the model: mail marked sensitive stays out.
  auto thread = get_email_thread(db_, *id, {.exclude_ai_sensitive = true});
  if (!thread) return FunctionCallResult::failure(kName, thread.error().display());
  return FunctionCallResult::ok(kName, list_json(*thread));
}

FunctionCallResult FunctionCallHandler::handle_get_email_statistics(const json& arguments) {
  constexpr const char* kName = "get_email_statistics";
  // A text is passed on as it stands, even an empty one; its format is not checked here. Any other
  // type counts as no bound on that side.
  auto date = [&](const char* key) -> std::optional<std::string> {
    const json* v = arg(arguments, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  auto stats = get_email_statistics(db_, date("date_from"), date("date_to"));
  if (!stats) return FunctionCallResult::failure(kName, stats.error().display());
  return FunctionCallResult::ok(kName, json(*stats));
}

FunctionCallResult FunctionCallHandler::handle_archive_emails(const json& arguments) {
  constexpr const char* kName = "archive_emails";
  // Without at least one text id the handler stops here, before the store is changed.
  auto ids = id_list(arguments);
  if (!ids) return FunctionCallResult::failure(kName, std::string(kIdListRequired));
  auto count = archive_emails(db_, *ids);
  if (!count) return FunctionCallResult::failure(kName, count.error().display());
  return FunctionCallResult::ok(kName, json{{"archived_count", *count}});
}

FunctionCallResult FunctionCallHandler::handle_mark_as_read(const json& arguments) {
  constexpr const char* kName = "mark_emails_as_read";
  auto ids = id_list(arguments);
  if (!ids) return FunctionCallResult::failure(kName, std::string(kIdListRequired));
  // "read" may be left out and then counts as true; an explicit false is passed on to the same
  // tool.
  auto count = mark_emails_as_read(db_, *ids, bool_or_true(arguments, "read"));
  if (!count) return FunctionCallResult::failure(kName, count.error().display());
  return FunctionCallResult::ok(kName, json{{"updated_count", *count}});
}

FunctionCallResult FunctionCallHandler::handle_search_contacts(const json& arguments) {
  constexpr const char* kName = "search_contacts";
  auto query = trimmed_text(arguments, "query");
  // "email" steps in when "query" is missing, no text or blank: {"query": "  ", "email": "team"}
  // searches for "team".
  if (!query) query = trimmed_text(arguments, "email");
  if (!query) return FunctionCallResult::failure(kName, "Invalid parameters: missing field `query` (or `email`)");
  // Stays empty for a missing, negative, fractional or non-numeric limit, and the tool is then
  // called without one. 4294967297 gives 50; narrowed to 32 bits first, it would have become 1. A
  // limit of 0 is passed on as 0.
  std::optional<std::uint32_t> limit;
  if (const json* v = arg(arguments, "limit")) {
    // Capped before narrowing, so a huge count still means the most there is.
    if (v->is_number_unsigned())
      limit = static_cast<std::uint32_t>(std::min(v->get<std::uint64_t>(), kMaxContactLimit));
    else if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(v->get<std::int64_t>(), kMaxContactLimit));
  }
  auto found = search_contacts(db_, *query, limit);
  if (!found) return FunctionCallResult::failure(kName, found.error().display());
  return FunctionCallResult::ok(kName, list_json(*found));
}

FunctionCallResult FunctionCallHandler::handle_create_draft_reply(const json& arguments) {
  constexpr const char* kName = "create_draft_reply";
  const std::string original = text_or_empty(arguments, "original_email_id");
  const std::string to = text_or_empty(arguments, "to");
  const std::string subject = text_or_empty(arguments, "subject");
  const std::string body = text_or_empty(arguments, "body");
  // The checks run in a fixed order and stop at the first gap: if both "to" and "body" are
  // missing, the error names only "to", and the next call can still fail on "body".
  if (original.empty()) return FunctionCallResult::failure(kName, "original_email_id is required");
  if (to.empty()) return FunctionCallResult::failure(kName, "to (recipient email) is required");
  if (subject.empty()) return FunctionCallResult::failure(kName, "subject is required");
  if (body.empty()) return FunctionCallResult::failure(kName, "body is required");
  // The time alone would give two drafts of one second the same id.
  const std::string draft_id = fmt::format("draft_{}_{}", seconds_now(), new_uuid_v4().substr(0, 8));
  // No store call is made in this handler: the draft exists only in this result, and `draft_id`
  // names no stored row. The id has the form "draft_", the Unix seconds, "_" and the first eight
  // characters of a new UUID.
  return FunctionCallResult::ok(kName, json{{"draft_id", draft_id},
                                            {"original_email_id", original},
                                            {"to", to},
                                            {"subject", subject},
                                            {"body", body},
                                            {"include_signature", bool_or_true(arguments, "include_signature")},
                                            {"created_at", rfc3339_utc_now()},
                                            {"status", "draft_created"}});
}

FunctionCallResult FunctionCallHandler::handle_create_new_email(const json& arguments) {
  constexpr const char* kName = "create_new_email";
  const std::string to = text_or_empty(arguments, "to");
  const std::string subject = text_or_empty(arguments, "subject");
  const std::string body = text_or_empty(arguments, "body");
  // The tests are for zero bytes only, so a subject of one space is accepted. Whether "to" is a
  // well-formed address is not checked here.
  if (to.empty()) return FunctionCallResult::failure(kName, "to (recipient email) is required");
  if (subject.empty()) return FunctionCallResult::failure(kName, "subject is required");
  if (body.empty()) return FunctionCallResult::failure(kName, "body is required");
  // Unlike a reply, this result has no `draft_id` and no original mail; the "action" key tells the
  // two kinds apart, while "status" is the same in both.
  return FunctionCallResult::ok(kName, json{{"action", "new_email_draft_created"},
                                            {"to", to},
                                            {"subject", subject},
                                            {"body", body},
                                            {"include_signature", bool_or_true(arguments, "include_signature")},
                                            {"created_at", rfc3339_utc_now()},
                                            {"status", "draft_created"}});
}

}  // namespace velmora::ai_assistant
