// The tool catalogue offered to the model: its order, names, exact schemas and the order of keys as sent.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "ai_assistant/prompts/tool_descriptions.h"

namespace velmora::ai_assistant::prompts {
namespace {

using nlohmann::json;

// Checks the list from get_tool_definitions() at three levels: the names in order, the structural
// rules shared by the tools, and the exact serialised text. Each test fetches its own list, so
// none depends on state left by another and they can run in any order. The shape test names the
// tool and property that break a rule, while the exact comparison catches changes in wording,
// limits and argument order that the shape rules accept. A deliberate change to a tool's name,
// text or schema therefore has to be repeated in the expected values here.
TEST(ToolDefinitions, TwelveToolsInCatalogueOrderWithDistinctNames) {
  const auto tools = get_tool_definitions();
  // The comparison goes by position, so a tool inserted in the middle also fails at the indexes
  // after it, up to the end of the list. New tools need their place here as well as their name.
  const std::vector<std::string> expected = {
      "create_new_email",     "create_draft_reply",  "search_emails",          "search_contacts",
      "get_email_thread",     "mark_emails_as_read", "get_email_statistics",   "show_email_to_draft",
      "suggest_archive_emails", "suggest_spam_emails", "schedule_email_reminder", "archive_emails"};
  // This has to stop the test: the loop runs to tools.size() and indexes expected with the same i,
  // so a longer catalogue would read past the end of expected.
  ASSERT_EQ(tools.size(), expected.size());
  std::set<std::string> names;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& name = tools[i]["function"]["name"];
    ASSERT_TRUE(name.is_string());
    EXPECT_EQ(name.get<std::string>(), expected[i]);
    names.insert(name.get<std::string>());
  }
  // The set drops repeats, so 12 is reached only when the names are distinct. The loop alone would
  // accept a duplicate that was typed into both lists.
  EXPECT_EQ(names.size(), 12u);
}

TEST(ToolDefinitions, EveryToolHasTheFixedShape) {
  for (const auto& t : get_tool_definitions()) {
    // Read first so that the failure messages below can say which tool they concern.
    const std::string name = t["function"]["name"].get<std::string>();
    // The exact count closes the object: "type" and "function" are both read below, so a third key
    // at this level fails even if its value is harmless.
    EXPECT_EQ(t.size(), 2u) << name;
    EXPECT_EQ(t["type"], "function") << name;
    const auto& f = t["function"];
    EXPECT_EQ(f.size(), 3u) << name;
    EXPECT_TRUE(f["description"].is_string()) << name;
    const auto& p = f["parameters"];
    // The three keys are type, properties and required. A tool without mandatory arguments still
    // carries required as an empty array, as get_email_statistics does.
    EXPECT_EQ(p.size(), 3u) << name;
    EXPECT_EQ(p["type"], "object") << name;
    // These two stop the test because the loops below walk both values and rely on their being an
    // object and an array.
    ASSERT_TRUE(p["properties"].is_object()) << name;
    ASSERT_TRUE(p["required"].is_array()) << name;
    // A required name without a matching property would demand an argument that the schema never
    // describes. An empty list passes without a check.
    for (const auto& r : p["required"]) EXPECT_TRUE(p["properties"].contains(r.get<std::string>())) << name;
    for (const auto& [key, prop] : p["properties"].items()) {
      const std::string type = prop["type"].get<std::string>();
      EXPECT_TRUE(prop["description"].is_string()) << name << "." << key;
      // The base count covers type and description. An integer adds minimum and maximum, an array
      // adds items: limit in search_emails has description, maximum, minimum and type, which makes
      // 4.
      std::size_t keys = 2;
      if (type == "integer") {
        // Both bounds must be stored as JSON integers; 100.0 or "100" would fail.
        EXPECT_TRUE(prop["minimum"].is_number_integer() && prop["maximum"].is_number_integer()) << name << "." << key;
        keys = 4;
      } else if (type == "array") {
        // The extra parentheses are needed because the preprocessor splits macro arguments at
        // commas inside braces.
        EXPECT_EQ(prop["items"], (json{{"type", "string"}})) << name << "." << key;
        keys = 3;
      } else {
        // Types other than these two end up here and fail, so a property of type number or object
        // needs a branch of its own with its own key count.
        EXPECT_TRUE(type == "string" || type == "boolean") << name << "." << key;
      }
      // An optional extra such as enum on a string property would make 3 keys instead of 2 and
      // fail here.
      EXPECT_EQ(prop.size(), keys) << name << "." << key;
    }
    // Plain ASCII throughout.
    for (unsigned char c : t.dump()) EXPECT_LT(c, 0x80) << name;
  }
}

// Each tool exactly as sent: keys in ascending byte order, arrays in their own order.
TEST(ToolDefinitions, ExactJsonOfEveryTool) {
  // Shared by the two tools that write mail. It has no comma at either end; the pieces around it
  // supply them. The j delimiter matters because the text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  const char* kSig = R"j("include_signature":{"description":"Whether to include user's email signature (default: true)","type":"boolean"})j";
  // Property keys are sorted but required is not: create_new_email prints body, include_signature,
  // subject, to, yet requires to, subject, body. Where pieces are joined, the first is wrapped in
  // std::string because two character pointers cannot be added.
  const std::vector<std::string> expected = {
      std::string(R"j({"function":{"description":"Create a new email draft to send to someone. Use this when user wants to compose a completely new email, not reply to existing one.","name":"create_new_email","parameters":{"properties":{"body":{"description":"Body text of the email","type":"string"},)j") +
          kSig +
          R"j(,"subject":{"description":"Subject line for the email","type":"string"},"to":{"description":"Recipient email address","type":"string"}},"required":["to","subject","body"],"type":"object"}},"type":"function"})j",
      std::string(R"j({"function":{"description":"Create a draft reply to an existing email. The draft will be saved and can be edited by the user before sending.","name":"create_draft_reply","parameters":{"properties":{"body":{"description":"Body text of the reply","type":"string"},)j") +
          kSig +
          R"j(,"original_email_id":{"description":"ID of the email being replied to","type":"string"},"subject":{"description":"Subject line for the reply (usually 'Re: [original subject]')","type":"string"},"to":{"description":"Recipient email address (usually the sender of original email)","type":"string"}},"required":["original_email_id","to","subject","body"],"type":"object"}},"type":"function"})j",
      R"j({"function":{"description":"Search user's emails based on various criteria. Use natural language to understand user intent and extract relevant filters. This is the most commonly used tool for finding emails.","name":"search_emails","parameters":{"properties":{"date_from":{"description":"Start date for filtering (format: YYYY-MM-DD). Use relative dates based on current date.","type":"string"},"date_to":{"description":"End date for filtering (format: YYYY-MM-DD)","type":"string"},"from":{"description":"Filter by sender email address or name. Can be partial (e.g., 'john' will match john@example.com)","type":"string"},"has_attachment":{"description":"Filter to only emails with attachments (true) or without (false)","type":"boolean"},"is_unread":{"description":"Filter to unread emails (true) or read emails (false)","type":"boolean"},"limit":{"description":"Maximum number of results to return (default: 10, max: 100)","maximum":100,"minimum":1,"type":"integer"},"query":{"description":"Natural language search query. Can include keywords, topics, or content to search for (e.g., 'invoice from john', 'project update meeting notes')","type":"string"},"subject":{"description":"Filter by subject line contains text","type":"string"},"to":{"description":"Filter by recipient email address or name","type":"string"}},"required":["query"],"type":"object"}},"type":"function"})j",
      R"j({"function":{"description":"Search for contacts in the user's address book. Useful for finding email addresses, contact details, or verifying contact names.","name":"search_contacts","parameters":{"properties":{"email":{"description":"Filter by specific email address","type":"string"},"limit":{"description":"Maximum number of results (default: 10)","maximum":50,"minimum":1,"type":"integer"},"query":{"description":"Search query for contact name or email","type":"string"}},"required":["query"],"type":"object"}},"type":"function"})j",
      R"j({"function":{"description":"Retrieve the full conversation thread for a specific email. Use this to see the complete email chain, all replies, and context.","name":"get_email_thread","parameters":{"properties":{"email_id":{"description":"The unique ID of the email to get the thread for","type":"string"}},"required":["email_id"],"type":"object"}},"type":"function"})j",
      R"j({"function":{"description":"Change the read/unread status of one or more emails.","name":"mark_emails_as_read","parameters":{"properties":{"email_ids":{"description":"Array of email IDs to update","items":{"type":"string"},"type":"array"},"read":{"description":"Set to true to mark as read, false to mark as unread","type":"boolean"}},"required":["email_ids","read"],"type":"object"}},"type":"function"})j",
      R"j({"function":{"description":"Get statistics and analytics about user's emails. Useful for insights like 'how many emails did I receive this week', 'who sends me the most emails', etc.","name":"get_email_statistics","parameters":{"properties":{"date_from":{"description":"Start date for statistics period (format: YYYY-MM-DD). Optional - if not provided, returns all-time stats.","type":"string"},"date_to":{"description":"End date for statistics period (format: YYYY-MM-DD). Optional - defaults to today.","type":"string"}},"required":[],"type":"object"}},"type":"function"})j",
      R"j({"function":{"description":"Displays an email draft for approval before sending. (In development)","name":"show_email_to_draft","parameters":{"properties":{"body":{"description":"Draft body content","type":"string"},"subject":{"description":"Draft subject","type":"string"},"to":{"description":"Recipient email address","type":"string"}},"required":["to","subject","body"],"type":"object"}},"type":"function"})j",
      R"j({"function":{"description":"Suggests emails that are good candidates for archiving. (In development)","name":"suggest_archive_emails","parameters":{"properties":{"limit":{"description":"Maximum number of suggestions to return","maximum":100,"minimum":1,"type":"integer"}},"required":[],"type":"object"}},"type":"function"})j",
      R"j({"function":{"description":"Suggests emails that could be marked as spam. (In development)","name":"suggest_spam_emails","parameters":{"properties":{"limit":{"description":"Maximum number of suggestions to return","maximum":100,"minimum":1,"type":"integer"}},"required":[],"type":"object"}},"type":"function"})j",
      R"j({"function":{"description":"Schedule a reminder to follow up on an email at a specific date/time. Useful for emails that need a response or action later.","name":"schedule_email_reminder","parameters":{"properties":{"email_id":{"description":"ID of the email to set reminder for","type":"string"},"message":{"description":"Optional reminder message/note","type":"string"},"remind_at":{"description":"Date/time to trigger reminder in ISO 8601 format (e.g., '2024-12-25T09:00:00Z'). Calculate based on user's timezone and current time.","type":"string"}},"required":["email_id","remind_at"],"type":"object"}},"type":"function"})j",
      R"j({"function":{"description":"Archive one or more emails. Archived emails are moved to the Archive folder but not deleted. IMPORTANT: Always confirm with user before archiving more than 10 emails.","name":"archive_emails","parameters":{"properties":{"email_ids":{"description":"Array of email IDs to archive","items":{"type":"string"},"type":"array"}},"required":["email_ids"],"type":"object"}},"type":"function"})j",
  };
  const auto tools = get_tool_definitions();
  ASSERT_EQ(tools.size(), expected.size());
  // dump() without an indent gives compact text, and the default nlohmann object keeps its keys
  // sorted, so building the tools with ordered_json would break this. The printed i counts from
  // zero: 3 is search_contacts.
  for (std::size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(tools[i].dump(), expected[i]) << i;
}

TEST(ToolDefinitions, EachCallBuildsAFreshList) {
  auto first = get_tool_definitions();
  // The list is held by value and is not const, so this write changes only the test's own list.
  first[0]["function"]["name"] = "changed";
  // A second call must still give the original name, so a caller may edit the list it got without
  // affecting later turns.
  EXPECT_EQ(get_tool_definitions()[0]["function"]["name"], "create_new_email");
}

}  // namespace
}  // namespace velmora::ai_assistant::prompts
