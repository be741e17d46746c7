// Tool result texts: exact renderings of mail, contact and statistics results, the one-line texts by tool
// name with their fallbacks, truncation at character bounds, JSON blocks, id extraction and summaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_assistant/response_formatter.h"

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;
using tools::ContactInfo;
using tools::EmailStats;
using tools::EmailSummary;
using F = ResponseFormatter;

// Both markers include their trailing space, so they can be joined directly with each other and
// with the subject.
const std::string kUnread = "\U0001F535 ";
const std::string kClip = "\U0001F4CE ";

// Fields are filled by position, so the values must follow the order of the EmailSummary members.
// The id is derived from the subject, which keeps mails with different subjects apart.
EmailSummary mail(std::string subject, bool unread, bool attachment, std::string preview = "Hi") {
  return EmailSummary{"id-" + subject, subject, "a@x.pl", std::string(), std::string("me@x.pl"), "2024-03-05",
                      std::move(preview), unread, attachment, "inbox"};
}

TEST(FormatEmailResults, ListsEachMailWithItsMarkers) {
  EXPECT_EQ(F::format_email_results({}), "No emails found matching your criteria.");
  // The three mails cover both markers, none, and the attachment alone. When both are present the
  // unread marker comes first. Every entry, the last one included, ends with a blank line.
  const std::vector<EmailSummary> mails = {mail("Both", true, true), mail("Plain", false, false),
                                           mail("Clip", false, true)};
  EXPECT_EQ(F::format_email_results(mails),
            "Found 3 email(s):\n\n"
            "1. " + kUnread + kClip + "Both\n   From: a@x.pl\n   Date: 2024-03-05\n   Preview: Hi\n\n"
            "2. Plain\n   From: a@x.pl\n   Date: 2024-03-05\n   Preview: Hi\n\n"
            "3. " + kClip + "Clip\n   From: a@x.pl\n   Date: 2024-03-05\n   Preview: Hi\n\n");
  // A preview of 150 characters is cut to its first 100 and gets "...".
  EXPECT_EQ(F::format_email_results({mail("Long", false, false, std::string(150, 'p'))}),
            "Found 1 email(s):\n\n1. Long\n   From: a@x.pl\n   Date: 2024-03-05\n   Preview: " +
                std::string(100, 'p') + "...\n\n");
}

TEST(FormatContactResults, ShowsPhoneAndNotesOnlyWhenPresent) {
  EXPECT_EQ(F::format_contact_results({}), "No contacts found matching your criteria.");
  // Ann's last field is set to "agent", yet it appears nowhere in the output. Bob's notes are one
  // character over the limit of 100, the smallest length that is cut.
  const std::vector<ContactInfo> contacts = {
      {"c1", "Ann", "ann@x.pl", std::nullopt, std::nullopt, std::string("agent")},
      {"c2", "Bob", "bob@y.pl", std::string(120, '5'), std::string(101, 'n'), std::nullopt},
  };
  EXPECT_EQ(F::format_contact_results(contacts),
            "Found 2 contact(s):\n\n"
            "1. Ann\n   Email: ann@x.pl\n\n"
            "2. Bob\n   Email: bob@y.pl\n   Phone: " + std::string(120, '5') +  // the phone is never cut
                "\n   Notes: " + std::string(100, 'n') + "...\n\n");
}

TEST(FormatEmailStats, ShowsAtMostFiveSendersAndSevenDays) {
  // With no senders and no days, their headings are left out as well, and the text ends after the
  // totals.
  EmailStats empty{3, 1, 0, {}, {}};
  EXPECT_EQ(F::format_email_stats(empty),
            "\U0001F4CA Email Statistics:\n\n**Total Emails:** 3\n**Unread:** 1\n**With Attachments:** 0\n\n");
  EmailStats full{42, 7, 0, {}, {}};
  // Senders get the counts 12, 11, 10 and so on, of which the first five are shown.
  for (int i = 0; i < 12; ++i) full.by_sender.emplace_back("s" + std::to_string(i) + "@x.pl", 12 - i);
  // Days run from 30 down to 1, so the first seven entries are 30 to 24.
  for (int i = 0; i < 30; ++i) full.by_day.emplace_back("2024-03-" + std::to_string(30 - i), 1);
  full.by_sender[0].second = 1;  // the plural stays
  // The first sender now has the smallest count of those shown but stays on top: the formatter
  // keeps the order it is given and does not sort.
  EXPECT_EQ(F::format_email_stats(full),
            "\U0001F4CA Email Statistics:\n\n**Total Emails:** 42\n**Unread:** 7\n**With Attachments:** 0\n\n"
            "**Top Senders:**\n  - s0@x.pl (1 emails)\n  - s1@x.pl (11 emails)\n  - s2@x.pl (10 emails)\n"
            "  - s3@x.pl (9 emails)\n  - s4@x.pl (8 emails)\n\n"
            "**Recent Activity:**\n  - 2024-03-30: 1 emails\n  - 2024-03-29: 1 emails\n  - 2024-03-28: 1 emails\n"
            "  - 2024-03-27: 1 emails\n  - 2024-03-26: 1 emails\n  - 2024-03-25: 1 emails\n"
            "  - 2024-03-24: 1 emails\n");
  // Each section depends on its own list, so days appear without senders. The day is plain text
  // and is printed as it stands, even when it is no date.
  EmailStats days_only{1, 0, 0, {}, {{"unknown", 1}}};
  EXPECT_EQ(F::format_email_stats(days_only),
            "\U0001F4CA Email Statistics:\n\n**Total Emails:** 1\n**Unread:** 0\n**With Attachments:** 0\n\n"
            "**Recent Activity:**\n  - unknown: 1 emails\n");
}

TEST(FormatFunctionResult, RendersByToolName) {
  const json summary = {{"id", "m1"},           {"subject", "S"},        {"from_email", "a@x.pl"},
                        {"from_name", nullptr}, {"date", "d"},           {"preview", "p"},
                        {"is_unread", true},    {"has_attachment", false}, {"mailbox_type", "inbox"}};
  // Without a required flag the entry cannot be read as a mail, so the formatter falls back to the
  // raw JSON instead of assuming a value.
  json missing_flag = summary;
  missing_flag.erase("is_unread");
  // The same kind of mail written as an array in field order. Both forms are accepted, so a value
  // moved to another position would be read as a different field. Unlike the object above, this
  // one includes a recipient, which is therefore optional.
  const json summary_array = {"m1", "S", "a@x.pl", nullptr, "me@x.pl", "d", "p", false, false, "inbox"};
  const json stats = {{"total", 2}, {"unread", 1}, {"with_attachments", 0}, {"by_sender", json::array({json::array({"a@x.pl", 2})})},
                      {"by_day", json::array()}};
  json bad_stats = stats;
  // Counts must not be negative; a single bad one sends the whole statistics object to the raw
  // JSON fallback.
  bad_stats["total"] = -1;
  // Shared by the object form and the array form of the statistics, which have to render
  // identically.
  const std::string stats_text =
      "\U0001F4CA Email Statistics:\n\n**Total Emails:** 2\n**Unread:** 1\n**With Attachments:** 0\n\n"
      "**Top Senders:**\n  - a@x.pl (2 emails)\n\n";

  struct Case {
    FunctionCallResult result;
    std::string text;
  };
  // A failure is reported before the tool name matters. Search and statistics results that do not
  // fit their type are printed as raw JSON. The archive, mark and delete tools look for a count
  // under several keys not tied to the tool, so delete_emails reports 4 from "updated_count", and
  // 0 when no key fits. Other tools get a generic completion line.
  const Case cases[] = {
      {FunctionCallResult::failure("search_emails", "DATABASE_ERROR: busy"),
       "Function 'search_emails' failed: DATABASE_ERROR: busy"},
      {FunctionCallResult{"search_emails", false, json(), std::nullopt},
       "Function 'search_emails' failed: Unknown error"},
      {FunctionCallResult::ok("search_emails", json::array({summary})),
       "Found 1 email(s):\n\n1. " + kUnread + "S\n   From: a@x.pl\n   Date: d\n   Preview: p\n\n"},
      {FunctionCallResult::ok("search_emails", json::array({summary_array})),
       "Found 1 email(s):\n\n1. S\n   From: a@x.pl\n   Date: d\n   Preview: p\n\n"},
      {FunctionCallResult::ok("search_emails", json::array()), "No emails found matching your criteria."},
      {FunctionCallResult::ok("search_emails", json{{"id", "m1"}}), R"(Function completed: {"id":"m1"})"},
      {FunctionCallResult::ok("search_emails", json::array({missing_flag})),
       "Function completed: " + json::array({missing_flag}).dump()},
      {FunctionCallResult::ok("search_contacts", json::array()), "No contacts found matching your criteria."},
      {FunctionCallResult::ok("search_contacts",
                              json::array({{{"id", "c"}, {"name", "Ann"}, {"email", "ann@x.pl"}, {"phone", "1"}}})),
       "Found 1 contact(s):\n\n1. Ann\n   Email: ann@x.pl\n   Phone: 1\n\n"},
      {FunctionCallResult::ok("search_contacts", json::array({{{"id", "c"}, {"name", "Ann"}}})),
       R"(Function completed: [{"id":"c","name":"Ann"}])"},
      {FunctionCallResult::ok("get_email_statistics", stats), stats_text},
      {FunctionCallResult::ok("get_email_statistics", json::array({2, 1, 0, json::array({json::array({"a@x.pl", 2})}), json::array()})),
       stats_text},
      {FunctionCallResult::ok("get_email_statistics", bad_stats), "Function completed: " + bad_stats.dump()},
      {FunctionCallResult::ok("archive_emails", json{{"archived_count", 3}}), "Successfully processed 3 email(s)"},
      {FunctionCallResult::ok("archive_emails", json::object()), "Successfully processed 0 email(s)"},
      {FunctionCallResult::ok("mark_emails_as_read", json{{"updated_count", 2}}), "Successfully processed 2 email(s)"},
      {FunctionCallResult::ok("delete_emails", json{{"deleted_count", 1}}), "Successfully processed 1 email(s)"},
      // The keys are tried in order; a negative or non-integer count is passed over.
      {FunctionCallResult::ok("delete_emails", json{{"archived_count", -1}, {"updated_count", 4}}),
       "Successfully processed 4 email(s)"},
      {FunctionCallResult::ok("mark_emails_as_read", json{{"archived_count", 1.5}}), "Successfully processed 0 email(s)"},
      {FunctionCallResult::ok("create_new_email", json{{"to", "b@y.pl"}, {"subject", "Hi"}}),
       "\u2705 Created new email draft to b@y.pl with subject 'Hi'"},
      {FunctionCallResult::ok("create_new_email", json::object()),
       "\u2705 Created new email draft to Unknown with subject 'No subject'"},
      {FunctionCallResult::ok("create_draft_reply", json::object()), "Function 'create_draft_reply' completed successfully"},
      {FunctionCallResult::ok("get_email_thread", json::array()), "Function 'get_email_thread' completed successfully"},
      {FunctionCallResult::ok("get_contact_by_email", json()), "Function 'get_contact_by_email' completed successfully"},
  };
  // The result's JSON is part of the failure message because several cases share one function
  // name.
  for (const auto& c : cases)
    EXPECT_EQ(F::format_function_result(c.result), c.text) << c.result.function_name << " " << c.result.result.dump();
}

// The limit counts bytes, not characters, and the cut moves back to the start of a character that
// would be split. The output is thus at most 103 bytes with its "..." and stays valid UTF-8 for
// valid input.
TEST(Truncate, CutsAtHundredBytesOnACharacterBoundary) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string two = "\u00e9";  // two bytes
  // At 98 letters plus the two-byte character the text reaches exactly 100 bytes, so that
  // character is kept. The three-byte one would fill bytes 99 to 101, so only 98 bytes remain.
  const Case cases[] = {
      {"", ""},
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(101, 'a'), std::string(100, 'a') + "..."},
      // bytes 100 and 101 (1-based) form one character: 99 bytes are kept
      {std::string(99, 'a') + two + "b", std::string(99, 'a') + "..."},
      {std::string(98, 'a') + two + "bc", std::string(98, 'a') + two + "..."},
      {std::string(98, 'a') + "\u20ac" + "x", std::string(98, 'a') + "..."},  // three bytes across the cut
  };
  for (const auto& c : cases) EXPECT_EQ(F::truncate(c.in), c.out) << c.in.size();
}

TEST(SmallTexts, ErrorJsonIdsAndSummary) {
  EXPECT_EQ(F::format_error("boom"), "\u274C Error: boom");
  // Keys come out sorted, so "a" precedes "b" although it was given second. The indent is two
  // spaces, and arrays are spread over lines too.
  EXPECT_EQ(F::format_json(json{{"b", 1}, {"a", {1, 2}}}), "```json\n{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}\n```");
  EXPECT_EQ(F::format_json(json()), "```json\nnull\n```");

  // Only objects with a text id count: the number 5, the bare "m2" and the object without an id
  // are skipped without an error, and the order of the rest is kept.
  EXPECT_EQ(F::extract_email_ids(json::array({{{"id", "m1"}}, {{"id", 5}}, "m2", {{"x", "y"}}, {{"id", "m3"}}})),
            (std::vector<std::string>{"m1", "m3"}));
  // A single object is not treated as a list of one, even though it has a valid id.
  EXPECT_TRUE(F::extract_email_ids(json{{"id", "m1"}}).empty());

  EXPECT_EQ(F::create_summary({}), "No operations performed.");
  // Entries keep the order of the calls. A failure adds its error after a dash, and one without an
  // error text gets "Unknown error", the same words format_function_result uses.
  EXPECT_EQ(F::create_summary({FunctionCallResult::ok("search_emails", json::array()),
                               FunctionCallResult::failure("archive_emails", "email_ids array is required"),
                               FunctionCallResult{"x", false, json(), std::nullopt}}),
            "Operations completed:\n\n\u2705 search_emails\n\u274C archive_emails - email_ids array is required\n"
            "\u274C x - Unknown error\n");
}

}  // namespace
}  // namespace velmora::ai_assistant
