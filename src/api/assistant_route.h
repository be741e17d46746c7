#pragma once
// POST /api/test-ai: one assistant turn for another program on this machine, the same turn that the
// page's assistant command runs, answered in the API's envelope. Unlike the read routes it has a body,
// which its own handler reads with the route's limits after the server's Host check.
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/server.h"
#include "common/result.h"

namespace velmora::api {

inline constexpr std::string_view kTestAiPath = "/api/test-ai";
inline constexpr std::size_t kMaxTestAiBody = 2 * 1024 * 1024;

struct AITestRequest {
  std::string conversation_id;
  std::string user_message;
  std::optional<std::string> current_mail_id;
};

// Whether a raw request target (path and query, still encoded) names this route.
bool is_test_ai_target(std::string_view target);

// "application/json" or another application type with the "+json" suffix, parameters allowed.
bool is_json_content_type(std::string_view content_type);

// Reads the body's JSON (`duplicate` names a key that the body gave twice) as an object by key or as an
// array of the three values; the error describes the fault and names the key.
Result<AITestRequest> read_ai_test_request(const nlohmann::json& body, const std::optional<std::string>& duplicate);

// The route's part of the server's pre-routing: any method but POST is refused here; a POST goes on to
// the route's handler, which reads the body.
httplib::Server::HandlerResponse test_ai_before_body(const httplib::Request& req, httplib::Response& res);

// Registers the route's handler on `server`; `state` must outlive it.
void register_test_ai_route(httplib::Server& server, const ApiState& state);

// The envelope of one turn's outcome: the reply as `data`, or its error text as `error`.
std::string test_ai_assistant(const ApiState& state, const AITestRequest& request);

}  // namespace velmora::api
