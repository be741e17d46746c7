/*
 * Answers POST /api/test-ai by checking a request step by step and running one assistant turn on
 * what it holds. The method is checked before the body is read; then come the content type, the
 * size limit, the JSON parse and the reading of the fields, and the first step that fails picks
 * the status: 405, 415, 413, 400 or 422. A turn that has run gives status 200 even when it ended
 * in an error, so a client has to look at `success` in the envelope. The handler keeps nothing
 * between requests and reaches the application through the ApiState captured at registration.
 */
#include "api/assistant_route.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

#include <fmt/core.h>

#include "ai_assistant/assistant_env.h"
#include "common/ascii.h"
#include "common/json_reason.h"

namespace velmora::api {
namespace {

using nlohmann::json;

constexpr const char* kPlainText = "text/plain; charset=utf-8";
// The order matters: the array form of the body is read by these positions, and the object form
// treats indexes 0 and 1 as required text and index 2 as optional.
constexpr std::array<const char*, 3> kFields = {"conversation_id", "user_message", "current_mail_id"};

void refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kPlainText);
}

// The parse error's description without the library's bracketed prefix.
std::string parse_fault(const json::parse_error& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

Result<std::string> required_text(const json& v, const char* key) {
  if (!v.is_string()) return fail(fmt::format("{}: {}", key, invalid_type(v, "a string")));
  return v.get<std::string>();
}

Result<std::optional<std::string>> optional_text(const json& v, const char* key) {
  // A null therefore ends up the same as a key that is not there: no current mail.
  if (v.is_null()) return std::optional<std::string>();
  auto t = required_text(v, key);
  if (!t) return fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

}  // namespace

// Without a "?" find gives npos and substr keeps the whole target. "/api/test-ai?x=1" matches,
// "/api/test-ai/" does not.
bool is_test_ai_target(std::string_view target) { return target.substr(0, target.find('?')) == kTestAiPath; }

bool is_json_content_type(std::string_view content_type) {
  // "Application/JSON; charset=utf-8" is cut at the ";" and lowered to "application/json".
  const std::string media = ascii_lower(trim_ascii(content_type.substr(0, content_type.find(';')), kBlanks));
  constexpr std::string_view kApplication = "application/";
  if (!media.starts_with(kApplication)) return false;
  const std::string_view subtype = std::string_view(media).substr(kApplication.size());
  // The size test asks for a name before the suffix: "ld+json" passes, a bare "+json" does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Result<AITestRequest> read_ai_test_request(const json& body, const std::optional<std::string>& duplicate) {
  AITestRequest request;
  if (body.is_object()) {
    // The parsed object holds one value per key, so a repeated key can only be known from the
    // parse itself. It is reported ahead of wrong types and missing fields.
    if (duplicate) return fail(fmt::format("duplicate field `{}`", *duplicate));
    bool seen[3] = {false, false, false};
    // Faults are found in kFields order, whatever the order in the body, and a wrong type comes
    // before a missing field: {"user_message": 5} is refused for its type, not for the absent
    // conversation_id. Unknown keys are ignored.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = body.find(kFields[i]);
      if (it == body.end()) continue;
      seen[i] = true;
      if (i == 2) {
        auto t = optional_text(*it, kFields[i]);
        if (!t) return fail(t.error());
        request.current_mail_id = std::move(*t);
      } else {
        auto t = required_text(*it, kFields[i]);
        if (!t) return fail(t.error());
        (i == 0 ? request.conversation_id : request.user_message) = std::move(*t);
      }
    }
    for (std::size_t i = 0; i < 2; ++i)
      if (!seen[i]) return fail(fmt::format("missing field `{}`", kFields[i]));
    return request;
  }
  if (body.is_array()) {
    // The array form has no way to leave a value out: without a current mail the third element
    // must be null, and ["c", "hi"] fails with "invalid length 2".
    if (body.size() != kFields.size())
      return fail(fmt::format("invalid length {}, expected struct AITestRequest with 3 elements", body.size()));
    auto id = required_text(body[0], kFields[0]);
    if (!id) return fail(id.error());
    auto message = required_text(body[1], kFields[1]);
    if (!message) return fail(message.error());
    auto mail = optional_text(body[2], kFields[2]);
    if (!mail) return fail(mail.error());
    return AITestRequest{std::move(*id), std::move(*message), std::move(*mail)};
  }
  return fail(invalid_type(body, "struct AITestRequest"));
}

httplib::Server::HandlerResponse test_ai_before_body(const httplib::Request& req, httplib::Response& res) {
  // Unhandled lets the server go on to its routing, with the body still unread.
  if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
  res.status = 405;
  res.set_header("Allow", "POST");
  return httplib::Server::HandlerResponse::Handled;
}

std::string test_ai_assistant(const ApiState& state, const AITestRequest& request) {
  auto reply = ai_assistant::ask_ai_assistant(ai_assistant::assistant_env(state.app), request.conversation_id,
                                              request.user_message, request.current_mail_id);
  std::string out;
  if (!reply) {
    JsonObject(out).boolean("success", false).null("data").text("error", reply.error());
    return out;
  }
  JsonObject(out)
      .boolean("success", true)
      .value("data", [&](std::string& o) { o += ai_assistant::compact_json(*reply); })
      .null("error");
  return out;
}

namespace {

void handle_test_ai(const ApiState& state, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& content_reader) {
  // The refusals come in this order, each before anything later is looked at.
  if (!req.has_header("Content-Type") || !is_json_content_type(req.get_header_value("Content-Type")))
    return refuse(res, 415, "Expected request with `Content-Type: application/json`");
  const std::string kTooLarge = "Failed to buffer the request body: length limit exceeded";
  if (req.has_header("Content-Length")) {
    const std::string length = req.get_header_value("Content-Length");
    // Up to 19 digits fit into 64 bits, so the conversion cannot overflow; longer texts are
    // refused unread. A declared length of exactly 2097152 bytes still passes.
    if (length.size() > 19 || std::strtoull(length.c_str(), nullptr, 10) > kMaxTestAiBody)
      return refuse(res, 413, kTooLarge);
  }
  std::string body;
  bool too_large = false;
  const bool read = content_reader([&](const char* data, std::size_t size) {
    // Counts the bytes that really arrive, since a chunked body declares no length. Returning
    // false ends the reading.
    if (body.size() + size > kMaxTestAiBody) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  // Must come before the check of `read`, which is false in this case too and would turn the 413
  // into a 400.
  if (too_large) return refuse(res, 413, kTooLarge);
  if (!read) return refuse(res, 400, "Failed to buffer the request body: connection closed before the body ended");

  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  json parsed;
  try {
    parsed = json::parse(body, [&](int depth, json::parse_event_t event, json& value) {
      // Depth 1 is the outermost object, so equal names inside nested values do not count. Only
      // the three known fields are watched, and the first one repeated is kept for the error.
      if (event == json::parse_event_t::key && depth == 1 && value.is_string()) {
        const auto& key = value.get_ref<const std::string&>();
        const bool known = std::find(kFields.begin(), kFields.end(), key) != kFields.end();
        if (known && !seen.insert(key).second && !duplicate) duplicate = key;
      }
      return true;
    });
  } catch (const json::parse_error& e) {
    return refuse(res, 400, "Failed to parse the request body as JSON: " + parse_fault(e));
  }
  auto request = read_ai_test_request(parsed, duplicate);
  if (!request)
    return refuse(res, 422, "Failed to deserialize the JSON body into the target type: " + request.error());

  // The turn runs to its end even when the client has gone: its exchange is stored once either way.
  res.status = 200;
  res.set_content(test_ai_assistant(state, *request), "application/json");
}

}  // namespace

void register_test_ai_route(httplib::Server& server, const ApiState& state) {
  const ApiState* shared = &state;
  // Taking a ContentReader makes the library hand over the body unread, so the size limit works
  // while the body is still arriving.
  server.Post(std::string(kTestAiPath), [shared](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& content_reader) {
    try {
      handle_test_ai(*shared, req, res, content_reader);
    } catch (...) {
      // Nothing of a failure's text leaves the process on this path.
      res = httplib::Response();
      // The fresh response also drops any status, header or body set before the throw.
      res.status = 500;
    }
  });
}

}  // namespace velmora::api
