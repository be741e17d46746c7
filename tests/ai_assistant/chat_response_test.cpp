// The reply of a turn: which tool results give which actions for the page, the debug summary, the fixed
// suggestions, and the JSON form with absent fields left out.
#include <gtest/gtest.h>

#include "ai_assistant/orchestrator.h"

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;

FunctionCallResult ok(const char* name, json value) { return FunctionCallResult::ok(name, std::move(value)); }

// Each case checks the exact actions built from a list of tool results. Search results give one
// highlight action with the ids found, so {"id":"a"}, {"x":1}, {"id":"b"} gives a and b; with no
// ids, or on failure, there is no action.
TEST(Reply, ToolResultsGiveTheirActions) {
  struct Case {
    const char* label;
    // An archive count of 0 still gives a notification, but 2.0 is not an integer and gives none.
    // A draft without a recipient is skipped, while a missing body or a subject of the wrong kind
    // becomes empty text.
    std::vector<FunctionCallResult> results;
    json expected_actions;  // null: no "ui_actions"
  } cases[] = {
      {"search with ids, one element without", {ok("search_emails", json::array({{{"id", "a"}}, {{"x", 1}}, {{"id", "b"}}}))},
       json::array({{{"action_type", "highlight_emails"}, {"payload", {{"email_ids", {"a", "b"}}}}}})},
      {"search that found nothing", {ok("search_emails", json::array())}, nullptr},
      {"search result not an array", {ok("search_emails", json::object())}, nullptr},
      {"archive of none", {ok("archive_emails", {{"archived_count", 0}})},
       json::array({{{"action_type", "show_notification"}, {"payload", {{"message", "0 email(s) archived"}}}}})},
      {"archive count as a float", {ok("archive_emails", {{"archived_count", 2.0}})}, nullptr},
      {"two drafts, one without recipient, in call order",
       {ok("create_new_email", {{"to", "a@x.pl"}, {"subject", "S"}, {"body", "B"}}),
        ok("create_draft_reply", {{"to", ""}, {"subject", "S"}, {"body", "B"}}),
        ok("create_draft_reply", {{"to", "b@x.pl"}, {"subject", 5}})},
       json::array({{{"action_type", "open_draft_composer"}, {"payload", {{"body", "B"}, {"subject", "S"}, {"to", "a@x.pl"}}}},
                    {{"action_type", "open_draft_composer"}, {"payload", {{"body", ""}, {"subject", ""}, {"to", "b@x.pl"}}}}})},
      {"a failed search", {FunctionCallResult::failure("search_emails", "DATABASE_ERROR: locked")}, nullptr},
  };
  for (auto& c : cases) {
    const json reply = Orchestrator::build_response("answer", c.results);
    if (c.expected_actions.is_null()) EXPECT_FALSE(reply.contains("ui_actions")) << c.label << reply.dump();
    else EXPECT_EQ(reply["ui_actions"], c.expected_actions) << c.label;
    ASSERT_TRUE(reply.contains("debug_info")) << c.label;
    // The summary lists every call, including those that failed or gave no action.
    EXPECT_EQ(reply["debug_info"]["function_calls"].size(), c.results.size()) << c.label;
    EXPECT_EQ(reply["suggested_actions"], json({"Search for emails", "Show statistics", "Find contacts"}));
  }
}

TEST(Reply, WithoutToolsOnlyTheMessageAndSuggestions) {
  // Comparing the whole text shows that absent fields are left out and not written as null.
  EXPECT_EQ(json(Orchestrator::build_response("Cześć", {})).dump(),
            R"({"message":"Cześć","suggested_actions":["Search for emails","Show statistics","Find contacts"]})");
}

TEST(Reply, TheDebugSummaryKeepsTwoHundredCharacters) {
  const std::string long_text(300, 'z');
  const json reply = Orchestrator::build_response(
      "a", {ok("get_email_thread", json::array({long_text})),
            FunctionCallResult::failure("archive_emails", "email_ids array is required")});
  const json& calls = reply["debug_info"]["function_calls"];
  // The preview is cut from the result's JSON text, so its opening bracket and quote count too: 2
  // characters plus 198 of the 300 letters make 200.
  EXPECT_EQ(calls[0]["result_preview"].get<std::string>(), "[\"" + std::string(198, 'z'));
  EXPECT_EQ(calls[0]["error"], nullptr);
  // A failed call has a null result, which the preview shows as the text "null".
  EXPECT_EQ(calls[1].dump(),
            R"({"error":"email_ids array is required","function":"archive_emails","result_preview":"null","success":false})");
  // Object keys are written in sorted order, which puts "debug_info" ahead of "message".
  EXPECT_TRUE(json(Orchestrator::build_response("a", {ok("x", 1)})).dump().starts_with(R"({"debug_info":)"));
}

TEST(Reply, ActionConstructors) {
  // This action refers to a draft by its id, unlike open_draft_composer above, which carries the
  // text itself.
  EXPECT_EQ(json(UIAction::open_draft("draft_1")).dump(), R"({"action_type":"open_draft","payload":{"draft_id":"draft_1"}})");
}

}  // namespace
}  // namespace velmora::ai_assistant
