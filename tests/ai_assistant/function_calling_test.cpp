// The tool dispatcher: which names run, how each tool's arguments are read and refused, the three result
// forms, the draft tools and the chat-message form of a result.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "ai_assistant/function_calling.h"
#include "ai_assistant/support/tool_store.h"

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;
using tooltest::MailSpec;

// These tests send tool names and JSON arguments through the dispatcher and check the result it
// builds: a success with JSON, or a failure with a null result and an exact error text. The store
// is seeded first and read again afterwards where a call may or must not write. Unknown names are
// refused by name, bad arguments before the tool acts, and errors from the tool itself are carried
// as their display text. The last test needs no store: it turns hand-made results into chat
// messages.
class Dispatch : public tooltest::ToolStore {};

// Error is an optional, so a result without an error text fails the comparison as well. The label
// tells which entry of a looped table went wrong.
void expect_failure(const FunctionCallResult& r, const std::string& name, const std::string& error,
                    const std::string& label) {
  EXPECT_FALSE(r.success) << label;
  EXPECT_EQ(r.function_name, name) << label;
  EXPECT_TRUE(r.result.is_null()) << label << ": " << r.result.dump();
  EXPECT_EQ(r.error, error) << label;
}

TEST_F(Dispatch, NamesOutsideTheOfferedSetAreUnknown) {
  save({.id = "m1"});
  exec("INSERT INTO contacts (id, name, email) VALUES ('c1', 'Ann', 'ann@x.pl')");
  // Deletion and the exact contact lookup exist as operations but are not offered, so they do not run.
  const char* names[] = {"delete_emails", "get_contact_by_email", "Search_emails", "search_emails ",
                         " archive_emails", "ARCHIVE_EMAILS", "mark_as_unread", "", "drop_table"};
  // The arguments would suit deletion and the contact lookup alike, so a refusal can only come
  // from the name. Names match exactly: another case or a stray space is enough to be unknown, and
  // the name is echoed as given.
  for (const char* name : names) {
    const json args = {{"email_ids", {"m1"}}, {"email", "ann@x.pl"}, {"query", ""}};
    expect_failure(call(name, args), name, std::string("Unknown function: ") + name, name);
  }
  EXPECT_EQ(cell("SELECT COUNT(*) FROM mails"), "1");
}

TEST_F(Dispatch, ToolsInDevelopmentSucceedWithoutReadingArguments) {
  for (const char* name : {"show_email_to_draft", "suggest_archive_emails", "suggest_spam_emails",
                           "schedule_email_reminder"}) {
    // Null, an array, a bare string and an object with a number for an id: shapes that tools
    // reading their arguments refuse must make no difference here.
    for (const json& args : {json(), json::array(), json("x"), json{{"email_id", 5}}}) {
      auto r = call(name, args);
      ASSERT_TRUE(r.success) << name;
      EXPECT_EQ(r.function_name, name);
      EXPECT_FALSE(r.error.has_value());
      // The keys appear in alphabetical order because nlohmann's default object is sorted, which
      // lets the dump be compared as plain text.
      EXPECT_EQ(r.result.dump(), std::string(R"({"function":")") + name + R"(","message":"Tool ')" + name +
                                     R"(' is currently in development and not fully implemented yet.",)"
                                     R"("status":"in_development"})");
    }
  }
}

TEST_F(Dispatch, ArgumentErrorsTouchNothing) {
  save({.id = "m1", .unread = true});
  struct Case {
    const char* name;
    json args;
    // The name the result carries, which differs from the called one for the second name:
    // mark_as_read reports mark_emails_as_read.
    const char* function_name;
    const char* error;
  };
  // Two styles of reading meet in this table. Most tools treat a value of the wrong type as
  // missing, so the ids [1, 2] leave no text and give the same error as no list at all. The search
  // reads a strict record and names the type it found. Its limit must fit 32 unsigned bits:
  // 4294967296 is 2 to the power 32, one above the largest value. An array in place of the object
  // is measured against the record's 9 fields, hence "invalid length 1".
  const Case cases[] = {
      // id lists
      {"archive_emails", json::object(), "archive_emails", "email_ids array is required"},
      {"archive_emails", {{"email_ids", "m1"}}, "archive_emails", "email_ids array is required"},
      {"archive_emails", {{"email_ids", json::array()}}, "archive_emails", "email_ids array is required"},
      {"archive_emails", {{"email_ids", {1, 2}}}, "archive_emails", "email_ids array is required"},
      {"archive_emails", {{"email_ids", nullptr}}, "archive_emails", "email_ids array is required"},
      {"archive_emails", json::array({json::array({"m1"})}), "archive_emails", "email_ids array is required"},
      {"archive_emails", json(), "archive_emails", "email_ids array is required"},
      {"mark_emails_as_read", {{"read", true}}, "mark_emails_as_read", "email_ids array is required"},
      {"mark_as_read", json::array(), "mark_emails_as_read", "email_ids array is required"},
      // the thread's seed
      {"get_email_thread", json::object(), "get_email_thread", "email_id is required"},
      {"get_email_thread", {{"email_id", 42}}, "get_email_thread", "email_id is required"},
      {"get_email_thread", {{"email_id", ""}}, "get_email_thread", "email_id is required"},
      {"get_email_thread", json(), "get_email_thread", "email_id is required"},
      // contacts
      {"search_contacts", json::object(), "search_contacts", "Invalid parameters: missing field `query` (or `email`)"},
      {"search_contacts", {{"query", "  \t"}}, "search_contacts",
       "Invalid parameters: missing field `query` (or `email`)"},
      {"search_contacts", {{"query", " "}, {"email", "\u3000"}}, "search_contacts",
       "Invalid parameters: missing field `query` (or `email`)"},
      {"search_contacts", {{"query", 5}, {"email", true}}, "search_contacts",
       "Invalid parameters: missing field `query` (or `email`)"},
      {"search_contacts", json("Ann"), "search_contacts", "Invalid parameters: missing field `query` (or `email`)"},
      // drafts: the first empty text in order wins
      {"create_draft_reply", {{"to", "a@x.pl"}, {"subject", "s"}, {"body", "b"}}, "create_draft_reply",
       "original_email_id is required"},
      {"create_draft_reply", {{"original_email_id", "m1"}}, "create_draft_reply", "to (recipient email) is required"},
      {"create_draft_reply", {{"original_email_id", "m1"}, {"to", "a@x.pl"}}, "create_draft_reply",
       "subject is required"},
      {"create_draft_reply", {{"original_email_id", "m1"}, {"to", "a@x.pl"}, {"subject", "s"}, {"body", ""}},
       "create_draft_reply", "body is required"},
      {"create_draft_reply", {{"original_email_id", 7}, {"to", "a@x.pl"}, {"subject", "s"}, {"body", "b"}},
       "create_draft_reply", "original_email_id is required"},
      {"create_new_email", json::object(), "create_new_email", "to (recipient email) is required"},
      {"create_new_email", {{"to", "a@x.pl"}, {"body", "b"}}, "create_new_email", "subject is required"},
      {"create_new_email", {{"to", "a@x.pl"}, {"subject", "s"}, {"body", nullptr}}, "create_new_email",
       "body is required"},
      // the search's record reader
      {"search_emails", json::object(), "search_emails", "Invalid parameters: missing field `query`"},
      {"search_emails", {{"query", nullptr}}, "search_emails",
       "Invalid parameters: invalid type: null, expected a string"},
      {"search_emails", {{"query", 5}}, "search_emails",
       "Invalid parameters: invalid type: integer `5`, expected a string"},
      {"search_emails", {{"query", "x"}, {"has_attachment", "yes"}}, "search_emails",
       "Invalid parameters: invalid type: string \"yes\", expected a boolean"},
      {"search_emails", {{"query", "x"}, {"limit", -1}}, "search_emails",
       "Invalid parameters: invalid value: integer `-1`, expected u32"},
      {"search_emails", {{"query", "x"}, {"limit", 2.5}}, "search_emails",
       "Invalid parameters: invalid type: floating point `2.5`, expected u32"},
      {"search_emails", {{"query", "x"}, {"limit", 4294967296}}, "search_emails",
       "Invalid parameters: invalid value: integer `4294967296`, expected u32"},
      {"search_emails", json("x"), "search_emails",
       "Invalid parameters: invalid type: string \"x\", expected struct SearchEmailsParams"},
      {"search_emails", json(), "search_emails", "Invalid parameters: invalid type: null, expected struct SearchEmailsParams"},
      {"search_emails", json::array({"x"}), "search_emails",
       "Invalid parameters: invalid length 1, expected struct SearchEmailsParams with 9 elements"},
  };
  for (const auto& c : cases) {
    // The arguments are part of the label because many cases share one tool name.
    const std::string label = std::string(c.name) + " " + c.args.dump();
    expect_failure(call(c.name, c.args), c.function_name, c.error, label);
  }
  // In SQL || joins text, so unread 1 and mailbox inbox read as "1inbox"; a refused archive or
  // mark call that still wrote would change it.
  EXPECT_EQ(cell("SELECT unread || mailbox_type FROM mails WHERE id = 'm1'"), "1inbox");
}

TEST_F(Dispatch, ToolErrorsCarryTheirDisplayText) {
  // A single space is not empty, so it passes the argument check and fails in the lookup instead.
  // The message holds three spaces in a row: the id between the two around it.
  auto r = call("get_email_thread", {{"email_id", " "}});
  expect_failure(r, "get_email_thread", "NOT_FOUND: Email with id   not found", "blank id");
  // With the tables gone the database itself fails, which shows that SQLite's own message reaches
  // the result. The search is checked by prefix only, the archive call by its full text.
  exec("DROP TABLE mails_fts");
  exec("DROP TABLE mails");
  r = call("search_emails", {{"query", "x"}});
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.result.is_null());
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->starts_with("DATABASE_ERROR: ")) << *r.error;
  r = call("archive_emails", {{"email_ids", {"m1"}}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "DATABASE_ERROR: no such table: mails");
  EXPECT_EQ(r.function_name, "archive_emails");
}

TEST_F(Dispatch, MarkAsReadIsTheSecondNameOfMarkEmailsAsRead) {
  save({.id = "a", .unread = true});
  auto r = call("mark_as_read", {{"email_ids", {"a"}}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  // The result names the main tool, not the name used in the call.
  EXPECT_EQ(r.function_name, "mark_emails_as_read");
  EXPECT_EQ(r.result, (json{{"updated_count", 1}}));
  EXPECT_EQ(cell("SELECT unread FROM mails WHERE id = 'a'"), "0");

  // `read`: false marks unread; missing, null or of another type marks read.
  struct Case {
    // The value to send as `read`; a null here means the key is left out, as the loop below does.
    json read;
    const char* stored;
  };
  // Only a JSON false marks unread. The text "false" and the number 0 are not booleans, so they
  // fall back to the default and mark read.
  const Case cases[] = {{false, "1"}, {true, "0"}, {json(), "0"}, {"false", "0"}, {0, "0"}};
  for (const auto& c : cases) {
    // The value 5 is neither of the two states the tool writes, so a call that wrote nothing
    // cannot pass by luck.
    exec("UPDATE mails SET unread = 5 WHERE id = 'a'");
    json args = {{"email_ids", {"a"}}};
    if (!c.read.is_null()) args["read"] = c.read;
    auto m = call("mark_emails_as_read", args);
    ASSERT_TRUE(m.success) << c.read.dump();
    EXPECT_EQ(cell("SELECT unread FROM mails WHERE id = 'a'"), c.stored) << c.read.dump();
  }
}

// Elements that are not text are dropped one by one without failing the call, as long as some text
// is left; a list of numbers alone is refused as missing.
TEST_F(Dispatch, IdListKeepsTextElementsInOrderRepeatsAndEmptyOnesIncluded) {
  save({.id = "a"});
  save({.id = "b"});
  // "", 7 skipped as a non-text, "a" twice: three ids, of which "a" twice matches.
  auto r = call("archive_emails", {{"email_ids", json::array({"", 7, "a", "a", json::object()})}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.result, (json{{"archived_count", 2}}));
  EXPECT_EQ(cell("SELECT mailbox_type FROM mails WHERE id = 'b'"), "inbox");
}

TEST_F(Dispatch, ThreadGoesThroughWithoutSensitiveMail) {
  save({.id = "t1", .subject = "Plan", .from = "a@x.pl", .to = "me@x.pl", .date = "2024-03-01T10:00:00Z"});
  // The sensitive mail sits between the other two in the same conversation, so it has to be left
  // out without cutting off t3.
  save({.id = "t2", .subject = "Re: Plan", .from = "me@x.pl", .to = "a@x.pl", .date = "2024-03-02T10:00:00Z",
        .sensitive = true});
  save({.id = "t3", .subject = "Re: Plan", .from = "a@x.pl", .to = "me@x.pl", .date = "2024-03-03T10:00:00Z"});
  auto r = call("get_email_thread", {{"email_id", "t1"}});
  EXPECT_EQ(result_ids(r), (std::vector<std::string>{"t1", "t3"}));
  // A sensitive seed is as good as absent.
  expect_failure(call("get_email_thread", {{"email_id", "t2"}}), "get_email_thread",
                 "NOT_FOUND: Email with id t2 not found", "sensitive seed");
  ASSERT_TRUE(r.success);
  // The full dump fixes the set of fields the model sees: a preview is there, while the mail's
  // content is not.
  EXPECT_EQ(r.result[0].dump(),
            R"({"date":"2024-03-01T10:00:00Z","from_email":"a@x.pl","from_name":"","has_attachment":false,)"
            R"("id":"t1","is_unread":true,"mailbox_type":"inbox","preview":"preview","subject":"Plan",)"
            R"("to_email":"me@x.pl"})");
}

TEST_F(Dispatch, ReplyDraftCarriesItsArgumentsUnchanged) {
  // No mail with this id is stored, so success shows that the draft tool does not look the
  // original up. The spaces around the recipient and the blank body must come back as they are:
  // only an empty text is refused.
  const json args = {{"original_email_id", "no-such-mail"},
                     {"to", " a@x.pl "},
                     {"subject", "Budget"},
                     {"body", "  "},
                     {"include_signature", "no"}};
  // The draft id holds a time in seconds, so the call is bracketed by two clock readings.
  const auto before = std::chrono::system_clock::now();
  auto r = call("create_draft_reply", args);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.function_name, "create_draft_reply");
  const json& d = r.result;
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "created_at", "draft_id", "include_signature",
                                            "original_email_id", "status", "subject", "to"}));
  EXPECT_EQ(d["original_email_id"], "no-such-mail");
  EXPECT_EQ(d["to"], " a@x.pl ");
  EXPECT_EQ(d["subject"], "Budget");  // no prefix added
  EXPECT_EQ(d["body"], "  ");          // no signature added
  // The text "no" is not a boolean, so the default of true applies.
  EXPECT_EQ(d["include_signature"], true);
  EXPECT_EQ(d["status"], "draft_created");
  // Both bounds are cut to whole seconds like the id. With the call between 10.9 and 11.2 the
  // bounds are 10 and 11, and an id of either passes; uncut, an id of 10 would fall below 10.9.
  const auto secs = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  const std::string id = d["draft_id"];
  ASSERT_TRUE(id.starts_with("draft_"));
  // Skips the six characters of "draft_", which the assertion above has made sure are there.
  const long long n = std::stoll(id.substr(6));
  EXPECT_GE(n, secs(before));
  EXPECT_LE(n, secs(after));
  // The whole text must match: a UTC time with the offset written as +00:00, not Z, and with
  // optional fractions of a second.
  EXPECT_TRUE(std::regex_match(d["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")))
      << d["created_at"];

  // An explicit null counts as not given and yields true, so false is the only value that turns
  // the signature off.
  for (const auto& [sig, expected] : {std::pair{json(false), false}, {json(true), true}, {json(nullptr), true}}) {
    json a = args;
    a["include_signature"] = sig;
    EXPECT_EQ(call("create_draft_reply", a).result["include_signature"], expected) << sig.dump();
  }
}

TEST_F(Dispatch, NewMailDraftHasNoIdAndNoOriginal) {
  auto r = call("create_new_email",
                {{"to", "b@y.pl"}, {"subject", "Hi"}, {"body", "Text"}, {"include_signature", false}, {"extra", 1}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.result.items()) keys.push_back(k);
  // Compared with the reply draft, draft_id and original_email_id are gone and action is added.
  // The unknown argument extra is neither refused nor copied into the result.
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "body", "created_at", "include_signature", "status",
                                            "subject", "to"}));
  EXPECT_EQ(r.result["action"], "new_email_draft_created");
  EXPECT_EQ(r.result["status"], "draft_created");
  EXPECT_EQ(r.result["include_signature"], false);
  EXPECT_EQ(r.result["to"], "b@y.pl");
}

TEST(FunctionCallResultMessage, ContentIsTheCompactResultOrTheError) {
  struct Case {
    FunctionCallResult result;
    const char* content;
  };
  // A success gives its JSON without spaces, a failure gives "Error: " and its text, and a failure
  // without a text falls back to "Unknown error". The byte 0xff makes nlohmann's dump throw, so
  // that case expects an empty object as content instead of an exception.
  const Case cases[] = {
      {FunctionCallResult::ok("archive_emails", json{{"b", 1}, {"a", {true, nullptr}}}), R"({"a":[true,null],"b":1})"},
      {FunctionCallResult::failure("search_emails", "DATABASE_ERROR: busy"), "Error: DATABASE_ERROR: busy"},
      {FunctionCallResult{"x", false, json(), std::nullopt}, "Error: Unknown error"},
      // A text that is not UTF-8 cannot be written as JSON.
      {FunctionCallResult::ok("x", json(std::string("\xff"))), "{}"},
  };
  for (const auto& c : cases) {
    const json m = c.result.to_message();
    // Comparing whole objects also rules out extra keys. The content is a string holding JSON, not
    // nested JSON, and the role is "function" for failures too.
    EXPECT_EQ(m, (json{{"role", "function"}, {"name", c.result.function_name}, {"content", c.content}}));
  }
}

}  // namespace
}  // namespace velmora::ai_assistant
