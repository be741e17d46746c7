/*
 * Builds the tool catalogue as JSON in the function-calling form of the chat-completions API and
 * keeps it for the life of the process. Small helpers make the schema of one parameter, tool()
 * wraps a set of them with a name, a description and the required names, and
 * get_tool_definitions() lists the tools. tool_definitions() stores that list on first use, and
 * tool_definitions_text() stores its serialized form, which openai_request_text() pastes straight
 * into each request body. A change to the catalogue therefore has to be made in
 * get_tool_definitions(), before either cache is filled.
 */
#include "ai_assistant/prompts/tool_descriptions.h"

#include <initializer_list>
#include <string>

namespace velmora::ai_assistant::prompts {
namespace {

using nlohmann::json;

// nlohmann::json turns a braced list of pairs that each start with a string into an object, so
// this yields {"description": ..., "type": "string"}.
json string_param(const char* description) { return json{{"type", "string"}, {"description", description}}; }
json boolean_param(const char* description) { return json{{"type", "boolean"}, {"description", description}}; }
// Both bounds are inclusive in JSON Schema: 1 and 100 admit 1 as well as 100.
json integer_param(const char* description, int minimum, int maximum) {
  return json{{"type", "integer"}, {"description", description}, {"minimum", minimum}, {"maximum", maximum}};
}
// "items" gives the type of each element, here plain strings; the array's length is not limited.
json string_array_param(const char* description) {
  return json{{"type", "array"}, {"description", description}, {"items", json{{"type", "string"}}}};
}

// Pairs a name with its schema so that a tool's parameters can be written as a braced list. The
// name is a borrowed pointer and must outlive the call to tool(); the string literals used below
// do.
struct Param {
  const char* name;
  json schema;
};

// A parameter counts as optional when its name is missing from `required`. The two lists are not
// checked against each other, so a name in `required` must be spelled exactly as in `params`.
json tool(const char* name, const char* description, std::initializer_list<Param> params,
          std::initializer_list<const char*> required) {
  // Starts as an object so that a tool without parameters would still send {} and not null. Keys
  // are kept sorted, not in the order written: create_new_email comes out as body,
  // include_signature, subject, to. A name given twice would keep the later schema.
  json properties = json::object();
  for (const auto& p : params) properties[p.name] = p.schema;
  // Starts as an array so that a tool with no required parameters sends [] and not null, as
  // get_email_statistics does. Unlike the properties, these names keep the order written.
  json required_list = json::array();
  for (const char* r : required) required_list.push_back(r);
  return json{{"type", "function"},
              {"function",
               {{"name", name},
                {"description", description},
                {"parameters", {{"type", "object"}, {"properties", properties}, {"required", required_list}}}}}};
}

// Shared by the two tools that write mail. The default is stated only in this text; the schema has
// no "default" entry, and the parameter is optional in both tools.
constexpr const char* kSignatureDescription = "Whether to include user's email signature (default: true)";

}  // namespace

// The order of the calls below is the order of the array in the request. Names and descriptions
// are what the model reads when it picks a tool, so rewording them can change its choices.
std::vector<json> get_tool_definitions() {
  std::vector<json> tools;
  tools.push_back(tool("create_new_email",
                       "Create a new email draft to send to someone. Use this when user wants to compose a "
                       "completely new email, not reply to existing one.",
                       {{"to", string_param("Recipient email address")},
                        {"subject", string_param("Subject line for the email")},
                        {"body", string_param("Body text of the email")},
                        {"include_signature", boolean_param(kSignatureDescription)}},
                       {"to", "subject", "body"}));
  tools.push_back(tool("create_draft_reply",
                       "Create a draft reply to an existing email. The draft will be saved and can be edited by "
                       "the user before sending.",
                       {{"original_email_id", string_param("ID of the email being replied to")},
                        {"to", string_param("Recipient email address (usually the sender of original email)")},
                        {"subject", string_param("Subject line for the reply (usually 'Re: [original subject]')")},
                        {"body", string_param("Body text of the reply")},
                        {"include_signature", boolean_param(kSignatureDescription)}},
                       {"original_email_id", "to", "subject", "body"}));
  // `query` is required but may be empty, and the long prompt tells the model to send "" to list
  // all mail. The date format is given only in the descriptions, as the schema says no more than
  // "string". The limit of 100 stands both in the text and in the bounds, so change them together.
  tools.push_back(tool(
      "search_emails",
      "Search user's emails based on various criteria. Use natural language to understand user intent and extract "
      "relevant filters. This is the most commonly used tool for finding emails.",
      {{"query", string_param("Natural language search query. Can include keywords, topics, or content to search "
                              "for (e.g., 'invoice from john', 'project update meeting notes')")},
       {"from", string_param("Filter by sender email address or name. Can be partial (e.g., 'john' will match "
                             "john@example.com)")},
       {"to", string_param("Filter by recipient email address or name")},
       {"subject", string_param("Filter by subject line contains text")},
       {"date_from", string_param("Start date for filtering (format: YYYY-MM-DD). Use relative dates based on "
                                  "current date.")},
       {"date_to", string_param("End date for filtering (format: YYYY-MM-DD)")},
       {"has_attachment", boolean_param("Filter to only emails with attachments (true) or without (false)")},
       {"is_unread", boolean_param("Filter to unread emails (true) or read emails (false)")},
       {"limit", integer_param("Maximum number of results to return (default: 10, max: 100)", 1, 100)}},
      {"query"}));
  tools.push_back(tool("search_contacts",
                       "Search for contacts in the user's address book. Useful for finding email addresses, "
                       "contact details, or verifying contact names.",
                       {{"query", string_param("Search query for contact name or email")},
                        {"email", string_param("Filter by specific email address")},
                        {"limit", integer_param("Maximum number of results (default: 10)", 1, 50)}},
                       {"query"}));
  tools.push_back(tool("get_email_thread",
                       "Retrieve the full conversation thread for a specific email. Use this to see the complete "
                       "email chain, all replies, and context.",
                       {{"email_id", string_param("The unique ID of the email to get the thread for")}},
                       {"email_id"}));
  // `read` is required because it sets the direction of the change: a call without it would not
  // say whether to mark or unmark.
  tools.push_back(tool("mark_emails_as_read", "Change the read/unread status of one or more emails.",
                       {{"email_ids", string_array_param("Array of email IDs to update")},
                        {"read", boolean_param("Set to true to mark as read, false to mark as unread")}},
                       {"email_ids", "read"}));
  // With nothing required, a call with {} fits the schema; the descriptions tell the model what
  // leaving out each date means.
  tools.push_back(tool(
      "get_email_statistics",
      "Get statistics and analytics about user's emails. Useful for insights like 'how many emails did I receive "
      "this week', 'who sends me the most emails', etc.",
      {{"date_from", string_param("Start date for statistics period (format: YYYY-MM-DD). Optional - if not "
                                  "provided, returns all-time stats.")},
       {"date_to", string_param("End date for statistics period (format: YYYY-MM-DD). Optional - defaults to "
                                "today.")}},
      {}));
  tools.push_back(tool("show_email_to_draft", "Displays an email draft for approval before sending. (In development)",
                       {{"to", string_param("Recipient email address")},
                        {"subject", string_param("Draft subject")},
                        {"body", string_param("Draft body content")}},
                       {"to", "subject", "body"}));
  tools.push_back(tool("suggest_archive_emails",
                       "Suggests emails that are good candidates for archiving. (In development)",
                       {{"limit", integer_param("Maximum number of suggestions to return", 1, 100)}}, {}));
  tools.push_back(tool("suggest_spam_emails", "Suggests emails that could be marked as spam. (In development)",
                       {{"limit", integer_param("Maximum number of suggestions to return", 1, 100)}}, {}));
  // The model can turn "tomorrow at nine" into a timestamp because the filled-in prompt gives it
  // the user's time zone and the current date and time.
  tools.push_back(tool(
      "schedule_email_reminder",
      "Schedule a reminder to follow up on an email at a specific date/time. Useful for emails that need a "
      "response or action later.",
      {{"email_id", string_param("ID of the email to set reminder for")},
       {"remind_at", string_param("Date/time to trigger reminder in ISO 8601 format (e.g., '2024-12-25T09:00:00Z'). "
                                  "Calculate based on user's timezone and current time.")},
       {"message", string_param("Optional reminder message/note")}},
      {"email_id", "remind_at"}));
  // The threshold of ten also stands in the long prompt's rule on confirmation, so the two should
  // change together.
  tools.push_back(tool("archive_emails",
                       "Archive one or more emails. Archived emails are moved to the Archive folder but not "
                       "deleted. IMPORTANT: Always confirm with user before archiving more than 10 emails.",
                       {{"email_ids", string_array_param("Array of email IDs to archive")}}, {"email_ids"}));
  return tools;
}

// A function-local static is built on the first call, and C++ guarantees that this happens once
// even when threads race. The reference stays valid until the program shuts down.
const std::vector<json>& tool_definitions() {
  static const std::vector<json> kTools = get_tool_definitions();
  return kTools;
}

// The first call also fills tool_definitions(), then copies its vector into a temporary JSON array
// to serialize it. The indent of -1 gives compact output, `false` leaves non-ASCII characters as
// UTF-8, and the replace handler turns ill-formed UTF-8 into U+FFFD where the default would throw.
// The result must stay a complete JSON array, since it is placed directly after the "tools" key.
const std::string& tool_definitions_text() {
  static const std::string kText = json(tool_definitions()).dump(-1, ' ', false, json::error_handler_t::replace);
  return kText;
}

}  // namespace velmora::ai_assistant::prompts
