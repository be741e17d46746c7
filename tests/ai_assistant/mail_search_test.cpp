// The mail search and statistics tools: filters, limits, LIKE semantics, order and date bounds by the
// mail's time, the stored unread flag, sensitive mail left out, the result forms and failures;
// also over a bare table without the store's added columns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ai_assistant/support/tool_store.h"
#include "ai_assistant/tools/database_query.h"

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;
using tooltest::MailSpec;
using Ids = std::vector<std::string>;

// The fixture drives the tools by name with JSON arguments through call(), while save() and exec()
// prepare the rows. save() goes through the store's own path; exec() writes SQL directly, which is
// how the tests plant values the store would not write itself.
class Search : public tooltest::ToolStore {
 protected:
  // Keeps the ids in the order the tool returned them, so a plain comparison of two lists checks
  // the sorting as well as the selection. Tests that care only about membership sort the ids
  // first.
  Ids search(json args) { return result_ids(call("search_emails", std::move(args))); }
  // A failed call is recorded as a test failure, yet the result is still returned and the test
  // runs on. Tests that expect a failure therefore use call() directly.
  json stats(json args = json::object()) {
    auto r = call("get_email_statistics", std::move(args));
    EXPECT_TRUE(r.success) << r.error.value_or("");
    return r.result;
  }
  // `n` mails "bulk000".. with increasing times, in one transaction.
  void bulk(int n) {
    exec("BEGIN");
    // The minute of the time is the index: 5 gives 00:05 and 119 gives 01:59, so a higher id is a
    // newer mail. The hour stays valid up to 1440 mails. The `date` text ('d5') is no date at all,
    // which leaves `date_utc` as the only usable time.
    for (int i = 0; i < n; ++i)
      exec(fmt::format("INSERT INTO mails (id, subject, from_email, to_email, date, content, preview, mailbox_type, "
                       "account_email, date_utc) VALUES ('bulk{0:03}', 'Bulk', 'b@x.pl', 'me@x.pl', 'd{0}', '', '', "
                       "'inbox', 'me@x.pl', '2024-01-01 {1:02}:{2:02}:00')",
                       i, i / 60, i % 60));
    exec("COMMIT");
  }
};

TEST_F(Search, EmptyQueryGivesTheNewestTenByTime) {
  // As texts "Mon" < "Sat" < "Tue"; by time the Tuesday is oldest.
  save({.id = "tue", .date = "Tue, 05 Mar 2024 10:00:00 +0000"});
  save({.id = "mon", .date = "Mon, 11 Mar 2024 10:00:00 +0000"});
  // This is 07:00 UTC, half an hour after the "sat" mail's 06:30, so it is the newest of the four.
  save({.id = "iso", .date = "2024-03-16T08:00:00+01:00"});
  save({.id = "sat", .date = "Sat, 16 Mar 2024 06:30:00 +0000"});
  EXPECT_EQ(search({{"query", ""}}), (Ids{"iso", "sat", "mon", "tue"}));
  // The bulk mails are all from 1 January, older than the four above. With 24 mails stored the
  // default limit cuts the list, and it has to cut the old end.
  bulk(20);
  auto ids = search({{"query", ""}});
  // The size is asserted before front() is used, because front() on an empty vector is undefined.
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids.front(), "iso");
}

TEST_F(Search, LimitIsTenByDefaultAndAtMostHundred) {
  // There must be more mails than the cap of 100, or a capped answer could not be told from a
  // complete one.
  bulk(120);
  struct Case {
    json args;
    std::size_t count;
  };
  // A null limit counts as an absent one, whereas 0 is a real limit and returns nothing.
  // 4294967295 is the largest 32-bit unsigned value; it is cut to 100 like any other large number.
  // In the array form the limit is the ninth element, and the nulls before it set no filter.
  const Case cases[] = {
      {{{"query", ""}}, 10},
      {{{"query", ""}, {"limit", nullptr}}, 10},
      {{{"query", ""}, {"limit", 0}}, 0},
      {{{"query", ""}, {"limit", 3}}, 3},
      {{{"query", ""}, {"limit", 500}}, 100},
      {{{"query", ""}, {"limit", 4294967295u}}, 100},
      // the array form: the nine fields in order
      {json::array({"", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 7}), 7},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.args).size(), c.count) << c.args.dump();
  EXPECT_EQ(search({{"query", ""}, {"limit", 2}}), (Ids{"bulk119", "bulk118"}));
}

TEST_F(Search, FiltersCombine) {
  // The four times rise from m1 to m4, so every expected list below runs from the higher number to
  // the lower.
  save({.id = "m1", .subject = "Invoice April", .from = "John <john@acme.pl>", .to = "me@x.pl",
        .date = "2024-03-05T10:00:00Z", .preview = "please pay", .unread = true});
  save({.id = "m2", .subject = "Lunch", .from = "ann@x.pl", .to = "team@x.pl", .date = "2024-03-06T10:00:00Z",
        .preview = "invoice attached", .unread = false});
  save({.id = "m3", .subject = "50% off", .from = "shop@y.pl", .to = "me@x.pl", .date = "2024-03-07T10:00:00Z",
        .preview = "abc sale", .unread = true});
  save({.id = "m4", .subject = "Zażółć ĄĘ", .from = "pl@x.pl", .to = "me@x.pl", .date = "2024-03-08T10:00:00Z",
        .preview = "", .unread = false});
  struct Case {
    json args;
    Ids ids;
  };
  // "invoice" finds m1 by its subject and m2 by its preview. Query text goes into the LIKE pattern
  // with its wildcards live: a lone "%" matches all four mails, even m4 with its empty preview. An
  // empty filter text excludes nothing, different filters must all hold at once, and an unknown
  // key is ignored.
  const Case cases[] = {
      {{{"query", "invoice"}}, {"m2", "m1"}},  // subject or preview
      {{{"query", "INVOICE"}}, {"m2", "m1"}},  // ASCII letters match in either case
      {{{"query", "ąę"}}, {}},                 // other letters only in their own case
      {{{"query", "ĄĘ"}}, {"m4"}},
      {{{"query", "john"}}, {"m1"}},           // the sender
      {{{"query", "team"}}, {}},               // recipients are not searched by the query
      {{{"query", "50%"}}, {"m3"}},
      {{{"query", "%"}}, {"m4", "m3", "m2", "m1"}},
      {{{"query", "a_c"}}, {"m3"}},            // '_' matches any one character: "abc"
      {{{"query", ""}, {"from", ""}}, {"m4", "m3", "m2", "m1"}},
      {{{"query", ""}, {"from", "ACME"}}, {"m1"}},
      {{{"query", ""}, {"to", "team"}}, {"m2"}},
      {{{"query", ""}, {"subject", "lunch"}}, {"m2"}},
      {{{"query", ""}, {"is_unread", true}}, {"m3", "m1"}},
      {{{"query", ""}, {"is_unread", false}}, {"m4", "m2"}},
      {{{"query", "invoice"}, {"is_unread", false}}, {"m2"}},
      // The table keeps no attachment flag: every summary says false, and the filter agrees.
      {{{"query", ""}, {"has_attachment", true}}, {}},
      {{{"query", ""}, {"has_attachment", false}}, {"m4", "m3", "m2", "m1"}},
      {{{"query", "invoice"}, {"from", "ann"}, {"to", "team"}, {"subject", "lun"}, {"is_unread", false}}, {"m2"}},
      {{{"query", "nothing-like-this"}}, {}},
      {{{"query", ""}, {"unknown_key", 5}}, {"m4", "m3", "m2", "m1"}},
  };
  // The arguments are printed with a mismatch because the loop would otherwise not show which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(search(c.args), c.ids) << c.args.dump();
}

TEST_F(Search, DateBoundsCompareTheMailsTime) {
  save({.id = "rfc", .date = "Tue, 05 Mar 2024 10:00:00 +0000"});
  save({.id = "late", .date = "Tue, 05 Mar 2024 23:30:00 -0200"});  // 6 March, 01:30 UTC
  save({.id = "iso", .date = "2024-03-05T10:00:00+00:00"});
  save({.id = "next", .date = "2024-03-06T00:00:00Z"});
  save({.id = "year", .date = "Sun, 31 Dec 2023 23:59:59 +0000"});
  struct Case {
    json args;
    Ids ids;
  };
  // "late" is absent from the day 2024-03-05 although its header names that date, since its UTC
  // time is already 6 March. The bound 01:00 on 6 March keeps it (01:30) and drops "next" (00:00).
  // The header form works as a bound too, and a mail at exactly the bound's second is included.
  const Case cases[] = {
      // A day bound covers the whole day, inclusive at both ends.
      {{{"query", ""}, {"date_to", "2024-12-31"}}, {"late", "next", "iso", "rfc", "year"}},
      {{{"query", ""}, {"date_from", "2024-12-31"}}, {}},
      {{{"query", ""}, {"date_from", "2024-03-05"}, {"date_to", "2024-03-05"}}, {"iso", "rfc"}},
      {{{"query", ""}, {"date_from", "2024-03-06"}}, {"late", "next"}},
      {{{"query", ""}, {"date_to", "2023-12-31"}}, {"year"}},
      // A full time is a bound to the second.
      {{{"query", ""}, {"date_from", "2024-03-06T01:00:00+00:00"}}, {"late"}},
      {{{"query", ""}, {"date_to", "Tue, 05 Mar 2024 10:00:00 +0000"}}, {"iso", "rfc", "year"}},
  };
  // "rfc" and "iso" are the same instant, so both lists are sorted before the comparison and the
  // case tests selection only. The expected ids are copied first because the cases are const.
  for (const auto& c : cases) {
    auto ids = search(c.args);
    std::sort(ids.begin(), ids.end());
    Ids want = c.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << c.args.dump();
  }
}

// Whatever form an older version left, the store rewrites it to 0 or 1 when it opens, as it reads booleans;
// the tools read that stored flag.
TEST_F(Search, UnreadIsTheFlagTheStoreKeeps) {
  // The entries are SQL literals with their own quotes, so one UPDATE text serves both numbers and
  // strings. As unread the store takes a non-zero number and yes, true or t in either letter case,
  // even after a leading space.
  const char* unread_values[] = {"1", "'yes'", "'TRUE'", "' yes'", "'t'", "2"};
  // ' 1' and 1.0 would be stored as the integer 1 under the column's numeric affinity.
  const char* read_values[] = {"0", "'On'", "'1 x'", "'no'", "''"};
  int n = 0;
  for (const char* v : unread_values) {
    save({.id = fmt::format("u{}", n)});
    // The counter is advanced in the last argument, so the UPDATE addresses the mail saved one
    // line earlier and the next round gets a fresh id.
    exec(fmt::format("UPDATE mails SET unread = {} WHERE id = 'u{}'", v, n++));
  }
  n = 0;
  for (const char* v : read_values) {
    save({.id = fmt::format("r{}", n)});
    exec(fmt::format("UPDATE mails SET unread = {} WHERE id = 'r{}'", v, n++));
  }
  // The rewriting happens when the store opens. Without this step the planted texts would still be
  // in the table, and the tools would not count 'yes' or 2 as unread.
  reopen();
  // Eleven mails are stored, one more than the default limit, so the limit has to be raised to see
  // them all.
  auto unread = search({{"query", ""}, {"is_unread", true}, {"limit", 100}});
  std::sort(unread.begin(), unread.end());
  EXPECT_EQ(unread, (Ids{"u0", "u1", "u2", "u3", "u4", "u5"}));
  EXPECT_EQ(search({{"query", ""}, {"is_unread", false}, {"limit", 100}}).size(), 5u);
  auto r = call("search_emails", {{"query", ""}, {"limit", 100}});
  // The first letter of the id tells which list a mail came from: "u" was planted as unread, "r"
  // as read. The summaries must agree with the filter above and with the count in the statistics
  // below.
  for (const auto& s : r.result) EXPECT_EQ(s["is_unread"], s["id"].get<std::string>()[0] == 'u') << s["id"];
  EXPECT_EQ(stats()["unread"], 6);
}

TEST_F(Search, SummaryObjectsAsTheModelReceivesThem) {
  // The mail lies in "archive" and is found without naming a mailbox, so the search is not bound
  // to the inbox.
  save({.id = "m1", .subject = "S", .from = "a@x.pl", .to = "b@y.pl", .date = "2024-03-05T10:00:00Z",
        .preview = "p", .unread = false, .mailbox = "archive"});
  auto r = call("search_emails", {{"query", "S"}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.function_name, "search_emails");
  EXPECT_FALSE(r.error);
  // The whole text is compared, so a field that is added, lost or changes its type fails here. The
  // keys stand in alphabetical order because nlohmann::json keeps objects sorted, whatever order
  // the code fills them in.
  EXPECT_EQ(r.result.dump(),
            R"([{"date":"2024-03-05T10:00:00Z","from_email":"a@x.pl","from_name":"","has_attachment":false,)"
            R"("id":"m1","is_unread":false,"mailbox_type":"archive","preview":"p","subject":"S","to_email":"b@y.pl"}])");
}

TEST_F(Search, SensitiveMailNeverTakesPart) {
  save({.id = "open", .subject = "Login", .from = "bank@x.pl", .date = "2024-03-05T10:00:00Z"});
  // Both hidden mails share the sender of the open one and have later dates. If either slipped
  // through, it would lead the search results, raise the sender's count above 1 and add a day to
  // the statistics.
  save({.id = "secret", .subject = "Login code", .from = "bank@x.pl", .date = "2024-03-06T10:00:00Z",
        .sensitive = true});
  save({.id = "text_flag", .subject = "Login token", .from = "bank@x.pl", .date = "2024-03-07T10:00:00Z"});
  // Written by SQL and not followed by a reopen, so the tools meet the flag as a raw text. It has
  // to keep the mail out just as the integer 1 does.
  exec("UPDATE mails SET ai_sensitive = ' Yes ' WHERE id = 'text_flag'");
  EXPECT_EQ(search({{"query", "login"}}), (Ids{"open"}));
  EXPECT_EQ(search({{"query", ""}, {"is_unread", true}}), (Ids{"open"}));
  const json s = stats();
  EXPECT_EQ(s["total"], 1);
  EXPECT_EQ(s["unread"], 1);
  EXPECT_EQ(s["by_sender"], (json::array({json::array({"bank@x.pl", 1})})));
  EXPECT_EQ(s["by_day"], (json::array({json::array({"2024-03-05", 1})})));
}

TEST_F(Search, StoredValueOfTheWrongKindFailsTheWholeSearch) {
  save({.id = "ok", .date = "2024-03-05T10:00:00Z"});
  // The damaged mail is the older of the two, so a good row stands before it in the result. The
  // search must still return null and not the part it could read.
  save({.id = "blob", .date = "2024-03-04T10:00:00Z"});
  // A blob stays a blob in a TEXT column, because SQLite's column affinity does not convert blobs.
  // The index in the error counts the selected columns from zero, so the subject is the second.
  exec("UPDATE mails SET subject = X'41' WHERE id = 'blob'");
  auto r = call("search_emails", {{"query", ""}});
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.result.is_null());
  EXPECT_EQ(r.error, "DATABASE_ERROR: Invalid column type at index 1, name: subject");
  exec("UPDATE mails SET subject = CAST(X'C328' AS TEXT) WHERE id = 'blob'");
  // The cast makes the value a text by type, so it passes the check that failed above and reaches
  // the one for encoding. C3 opens a two-byte UTF-8 sequence, and 28 is no valid second byte.
  r = call("search_emails", {{"query", ""}});
  EXPECT_EQ(r.error, "DATABASE_ERROR: Invalid UTF-8 at index 1, name: subject");
}

TEST_F(Search, StatisticsOfAnEmptyStore) {
  // json() is null and not an empty object; the tool takes it as a call without bounds.
  auto r = call("get_email_statistics", json());
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.function_name, "get_email_statistics");
  // With no mails the two lists are empty arrays and the counts are zero, never null.
  EXPECT_EQ(r.result.dump(), R"({"by_day":[],"by_sender":[],"total":0,"unread":0,"with_attachments":0})");
}

TEST_F(Search, StatisticsCountSendersAndDays) {
  // Eleven senders: sender i has i+1 mails on day i+1 of March.
  for (int i = 0; i < 11; ++i)
    for (int k = 0; k <= i; ++k)
      save({.id = fmt::format("s{}_{}", i, k), .from = fmt::format("s{:02}@x.pl", i),
            .date = fmt::format("2024-03-{:02}T{:02}:00:00Z", i + 1, k), .unread = k == 0});
  // Two hours of one day under the header form share one label; an offset moves a mail to its UTC day.
  save({.id = "h1", .from = "z1@x.pl", .date = "Wed, 20 Mar 2024 09:00:00 +0000"});
  save({.id = "h2", .from = "z2@x.pl", .date = "Wed, 20 Mar 2024 17:00:00 +0000"});
  // 23:00 at -0300 is 02:00 UTC on 21 March, so this mail gets a day label of its own.
  save({.id = "h3", .from = "z3@x.pl", .date = "Wed, 20 Mar 2024 23:00:00 -0300"});
  const json s = stats();
  // The senders' mails add up to 1 + 2 + ... + 11 = 66. In each group only k == 0 is unread, which
  // gives 11; the three header mails leave the flag at its default and count as unread.
  EXPECT_EQ(s["total"], 66 + 3);
  EXPECT_EQ(s["unread"], 11 + 3);
  EXPECT_EQ(s["with_attachments"], 0);
  // There are 14 senders and the list stops at ten. The counts run from 11 for s10 down to 2 for
  // s01, so the four senders with a single mail (s00, z1, z2, z3) fall off the end.
  ASSERT_EQ(s["by_sender"].size(), 10u);
  EXPECT_EQ(s["by_sender"][0], (json::array({"s10@x.pl", 11})));
  EXPECT_EQ(s["by_sender"][9], (json::array({"s01@x.pl", 2})));
  // Eleven days from the loop and two from the header mails make 13. Days are listed newest first,
  // not by count: the 21st with one mail comes before the 11th with eleven.
  ASSERT_EQ(s["by_day"].size(), 13u);
  EXPECT_EQ(s["by_day"][0], (json::array({"2024-03-21", 1})));
  EXPECT_EQ(s["by_day"][1], (json::array({"2024-03-20", 2})));
  EXPECT_EQ(s["by_day"][2], (json::array({"2024-03-11", 11})));

  struct Case {
    json args;
    int total;
  };
  // From the 11th on there are the eleven mails of s10 and the three header mails. Up to the 2nd
  // there are s00's one and s01's two. A bound that is not a text is dropped without an error, so
  // those calls count all 69 mails.
  const Case cases[] = {
      {{{"date_from", "2024-03-11"}}, 11 + 3},
      {{{"date_to", "2024-03-02"}}, 1 + 2},
      {{{"date_from", "2024-03-02"}, {"date_to", "2024-03-02"}}, 2},
      {{{"date_from", 20240311}}, 69},       // not a text: no bound
      {{{"date_from", nullptr}, {"date_to", true}}, 69},
      {json::array({"2024-03-11"}), 69},     // arguments that are no object name no dates
      {{{"date_from", "2024-03-21"}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(stats(c.args)["total"], c.total) << c.args.dump();
}

TEST_F(Search, ThirtyGreatestDaysAtMost) {
  // The index becomes twenty days in January and twenty in February: 0 is 1 January, 19 is 20
  // January, 20 is 1 February and 39 is 20 February.
  for (int i = 0; i < 40; ++i)
    save({.id = fmt::format("d{}", i), .date = fmt::format("2024-{:02}-{:02}T10:00:00Z", 1 + i / 20, 1 + i % 20)});
  const json days = stats()["by_day"];
  // The newest thirty are 20 February back to 1 February (twenty days) and 20 January back to 11
  // January (ten), hence the last label.
  ASSERT_EQ(days.size(), 30u);
  EXPECT_EQ(days[0][0], "2024-02-20");
  EXPECT_EQ(days[29][0], "2024-01-11");
}

TEST_F(Search, AttachmentColumnIsCountedWhereTheTableHasIt) {
  // The column is added behind the store's back, so the tools have to find out from the table
  // itself that it exists. Its default of 0 is what leaves "c" without an attachment.
  exec("ALTER TABLE mails ADD COLUMN has_attachment INTEGER DEFAULT 0");
  save({.id = "a"});
  save({.id = "b"});
  save({.id = "c"});
  // SQLite keeps 'yes' as a text even in an INTEGER column, so the tools must accept a textual
  // flag here as well as the number 1.
  exec("UPDATE mails SET has_attachment = 'yes' WHERE id = 'a'");
  exec("UPDATE mails SET has_attachment = 1 WHERE id = 'b'");
  EXPECT_EQ(stats()["with_attachments"], 2);
  // The search then reads the column too, in the summaries and in its filter.
  Ids with = search({{"query", ""}, {"has_attachment", true}});
  std::sort(with.begin(), with.end());
  EXPECT_EQ(with, (Ids{"a", "b"}));
  EXPECT_EQ(search({{"query", ""}, {"has_attachment", false}}), (Ids{"c"}));
  auto r = call("search_emails", {{"query", ""}});
  for (const auto& s : r.result) EXPECT_EQ(s["has_attachment"], s["id"] != "c") << s["id"];
}

// Results pinned on one store: ties among sender counts, unread and flag values of every stored kind,
// rows without the sortable time or with one in another form, equal times. The figures must not move when the statements change.
// The flags are written behind the store's back, so the store has not rewritten them: only the stored 1
// is unread, and only the stored 0 lets a mail in (m22's 'no' keeps it out).
TEST_F(Search, ResultsPinnedOnAFixedStore) {
  // Of the 25 rows, m19 to m22 are kept out by the sensitivity flag, which leaves 21. Twelve of
  // those hold the integer 1 as unread: m01, m04, m06, m11 to m18 and m23. The ' 1' of m04 and the
  // 1.0 of m06 are among them because the column's numeric affinity turns both into 1 on
  // insertion.
  exec(
      "INSERT INTO mails (id, subject, from_email, to_email, date, content, preview, unread, mailbox_type, account_email, ai_sensitive, date_utc) VALUES"
      "('m01', 'Faktura 1', 'a@x.pl', 'me@x.pl', '2024-03-01T10:00:00Z', '', 'p', 1, 'inbox', 'me@x.pl', 0, '2024-03-01 10:00:00'),"
      "('m02', 'Faktura 2', 'b@x.pl', 'me@x.pl', '2024-03-01T10:00:00Z', '', 'p', 0, 'inbox', 'me@x.pl', 0, '2024-03-01 10:00:00'),"
      "('m03', 'Re: plan', 'c@x.pl', 'me@x.pl', 'Tue, 05 Mar 2024 10:00:00 +0000', '', 'faktura w srodku', 'on', 'inbox', 'me@x.pl', 0, '2024-03-05 10:00:00'),"
      "('m04', 'plan', 'b@x.pl', 'me@x.pl', 'Tue, 05 Mar 2024 11:00:00 +0000', '', 'p', ' 1', 'archive', 'me@x.pl', 0, '2024-03-05 11:00:00'),"
      "('m05', 'abc', 'a@x.pl', 'me@x.pl', 'Tue, 05 Mar 2024 11:00:00 +0000', '', 'p', 'TRUE', 'inbox', 'me@x.pl', 0, '2024-03-05 11:00:00'),"
      "('m06', 'x', 'd@x.pl', 'me@x.pl', 'soon', '', 'p', 1.0, 'inbox', 'me@x.pl', 0, NULL),"
      "('m07', 'x', 'e@x.pl', 'me@x.pl', '2024-02-28', '', 'p', 'no', 'inbox', 'me@x.pl', 0, NULL),"
      "('m08', 'x', 'c@x.pl', 'me@x.pl', 'Wed, 06 Mar 2024 01:00:00 +0200', '', 'p', 2, 'inbox', 'me@x.pl', 0, '2024-03-05 23:00:00'),"
      "('m09', 'x', 'd@x.pl', 'me@x.pl', '2024-03-07T00:00:00Z', '', 'p', 'Yes', 'spam', 'me@x.pl', 0, '2024-03-07 00:00:00'),"
      "('m10', 'x', 'e@x.pl', 'me@x.pl', '2024-03-07T00:00:00Z', '', 'p', 0, 'inbox', 'me@x.pl', 0, '2024-03-07 00:00:00'),"
      "('m11', 'x', 'f@x.pl', 'me@x.pl', '2024-03-08T00:00:00Z', '', 'p', 1, 'inbox', 'me@x.pl', 0, '2024-03-08 00:00:00'),"
      "('m12', 'x', 'g@x.pl', 'me@x.pl', '2024-03-08T00:00:00Z', '', 'p', 1, 'inbox', 'me@x.pl', 0, '2024-03-08 00:00:00'),"
      "('m13', 'x', 'h@x.pl', 'me@x.pl', '2024-03-09T00:00:00Z', '', 'p', 1, 'inbox', 'me@x.pl', 0, '2024-03-09 00:00:00'),"
      "('m14', 'x', 'i@x.pl', 'me@x.pl', '2024-03-09T00:00:00Z', '', 'p', 1, 'inbox', 'me@x.pl', 0, '2024-03-09 00:00:00'),"
      "('m15', 'x', 'j@x.pl', 'me@x.pl', '2024-03-10T00:00:00Z', '', 'p', 1, 'inbox', 'me@x.pl', 0, '2024-03-10 00:00:00'),"
      "('m16', 'x', 'k@x.pl', 'me@x.pl', '2024-03-10T00:00:00Z', '', 'p', 1, 'inbox', 'me@x.pl', 0, '2024-03-10 00:00:00'),"
      "('m17', 'x', 'l@x.pl', 'me@x.pl', '2024-03-11T00:00:00Z', '', 'p', 1, 'inbox', 'me@x.pl', 0, '2024-03-11 00:00:00'),"
      "('m18', 'x', 'A@x.pl', 'me@x.pl', '2024-03-11T00:00:00Z', '', 'p', 1, 'inbox', 'me@x.pl', 0, '2024-03-11 00:00:00'),"
      "('m19', 'faktura tajna', 'a@x.pl', 'me@x.pl', '2024-03-12T00:00:00Z', '', 'p', 1, 'inbox', 'me@x.pl', 1, '2024-03-12 00:00:00'),"
      "('m20', 'x', 'z@x.pl', 'me@x.pl', '2024-03-12T00:00:00Z', '', 'p', 1, 'inbox', 'me@x.pl', 'yes', '2024-03-12 00:00:00'),"
      "('m21', 'x', 'z@x.pl', 'me@x.pl', '2024-03-12T00:00:00Z', '', 'p', 1, 'inbox', 'me@x.pl', ' true', '2024-03-12 00:00:00'),"
      "('m22', 'x', 'm@x.pl', 'me@x.pl', '2024-03-01T10:00:00Z', '', 'p', 0, 'inbox', 'me@x.pl', 'no', '2024-03-01 10:00:00'),"
      "('m23', 'x', 'c@x.pl', 'me@x.pl', '2024-03-09T24:00:00Z', '', 'p', 1, 'inbox', 'me@x.pl', 0, '2024-03-09 24:00:00'),"
      "('m24', 'x', 'n@x.pl', 'me@x.pl', '2024-02-28', '', 'p', 0, 'inbox', 'me@x.pl', 0, 'later'),"
      "('m25', 'x', 'n@x.pl', 'me@x.pl', '2024-02-29T10:00:00Z', '', 'p', 0, 'inbox', 'me@x.pl', 0, '2024-02-29T10:00:00');");
  EXPECT_EQ(stats().dump(),
            R"({"by_day":[["soon",1],["2024-03-11",2],["2024-03-10",2],["2024-03-09",3],["2024-03-08",2],)"
            R"(["2024-03-07",2],["2024-03-05",4],["2024-03-01",2],["2024-02-29",1],["2024-02-28",2]],)"
            R"("by_sender":[["c@x.pl",3],["n@x.pl",2],["e@x.pl",2],["d@x.pl",2],["b@x.pl",2],["a@x.pl",2],)"
            R"(["l@x.pl",1],["k@x.pl",1],["j@x.pl",1],["i@x.pl",1]],"total":21,"unread":12,"with_attachments":0})");
  // Bounds compare `date_utc` as text. 'later' is greater than any text starting with a digit, so
  // m24 passes a lower bound and brings its label 2024-02-28 along. m06 and m07 have NULL there
  // and pass no bound. That makes 15 mails from 5 March on plus m24, 16 in all.
  EXPECT_EQ(stats({{"date_from", "2024-03-05"}}).dump(),
            R"({"by_day":[["2024-03-11",2],["2024-03-10",2],["2024-03-09",3],["2024-03-08",2],["2024-03-07",2],)"
            R"(["2024-03-05",4],["2024-02-28",1]],"by_sender":[["c@x.pl",3],["n@x.pl",1],["l@x.pl",1],["k@x.pl",1],)"
            R"(["j@x.pl",1],["i@x.pl",1],["h@x.pl",1],["g@x.pl",1],["f@x.pl",1],["e@x.pl",1]],"total":16,)"
            R"("unread":10,"with_attachments":0})");
  // The upper bound drops m24 for the same reason the lower one admits it. m25 stays, its time in
  // the "T" form still sorting before the bound, and gives the nine mails together with m01 to m05
  // and m08 to m10.
  EXPECT_EQ(stats({{"date_to", "2024-03-07"}}).dump(),
            R"({"by_day":[["2024-03-07",2],["2024-03-05",4],["2024-03-01",2],["2024-02-29",1]],)"
            R"("by_sender":[["c@x.pl",2],["b@x.pl",2],["a@x.pl",2],["n@x.pl",1],["e@x.pl",1],)"
            R"(["d@x.pl",1]],"total":9,"unread":2,"with_attachments":0})");

  struct Case {
    json args;
    Ids ids;
  };
  // The order is `date_utc` downwards: m24 with 'later' leads, the hour 24:00 of m23 puts it above
  // m13 and m14 of the same day, and the two NULL rows come last. Among equal times the later row
  // comes first, m18 before m17. A change to the sorting must keep these ties, since the lists are
  // compared unsorted.
  const Case cases[] = {
      {{{"query", ""}, {"limit", 100}},
       {"m24", "m18", "m17", "m16", "m15", "m23", "m14", "m13", "m12", "m11", "m10", "m09", "m08", "m05", "m04", "m03",
        "m02", "m01", "m25", "m07", "m06"}},
      {{{"query", "faktura"}}, {"m03", "m02", "m01"}},
      {{{"query", "a_c"}}, {"m05"}},
      {{{"query", ""}, {"is_unread", true}, {"limit", 100}},
       {"m18", "m17", "m16", "m15", "m23", "m14", "m13", "m12", "m11", "m04", "m01", "m06"}},
      {{{"query", ""}, {"date_from", "2024-03-05"}, {"date_to", "2024-03-07"}}, {"m10", "m09", "m08", "m05", "m04", "m03"}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.args), c.ids) << c.args.dump();

  // A sender stored as a blob ranks first among equal counts, and a label that is no text fails.
  exec("UPDATE mails SET from_email = X'41' WHERE id = 'm11'");
  auto r = call("get_email_statistics", json::object());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "DATABASE_ERROR: Invalid column type at index 0, name: from_email");
}

// Without date bounds the statistics come from the counts the store keeps per sender and per day;
// after every kind of change of the mails they give what counting every mail gives (the counting is
// what the tool does when the store keeps no counts: the kept table is dropped for it, and put back).
TEST_F(Search, KeptStatisticsFollowEveryChangeOfTheMails) {
  // Runs the statistics twice on the same rows, once with the kept counts and once without them,
  // and compares the answers. Success and error text are compared too, so a state in which both
  // ways fail must fail with the same words.
  auto expect_as_counted = [&](const std::string& step) {
    const FunctionCallResult kept = call("get_email_statistics", json::object());
    // Dropping a table is transactional in SQLite, so the savepoint brings mail_stats_days back
    // with its rows. ROLLBACK TO leaves the savepoint open; the RELEASE after it ends it, or the
    // connection would stay inside a transaction for the following steps.
    exec("SAVEPOINT counted");
    exec("DROP TABLE mail_stats_days");
    const FunctionCallResult counted = call("get_email_statistics", json::object());
    exec("ROLLBACK TO counted");
    exec("RELEASE counted");
    EXPECT_EQ(kept.success, counted.success) << step;
    EXPECT_EQ(kept.error, counted.error) << step;
    EXPECT_EQ(kept.result.dump(), counted.result.dump()) << step;
  };
  // `values` is raw SQL for the columns from from_email to date_utc in that order, so each odd row
  // can choose the storage type of every field.
  auto insert = [&](const std::string& id, const std::string& values) {
    exec("INSERT INTO mails (id, subject, from_email, to_email, date, content, preview, unread, mailbox_type, "
         "account_email, ai_sensitive, date_utc) VALUES ('" + id + "', 's', " + values + ")");
  };
  // The forty mails spread over 13 senders and nine days, so the counts have many ties. Every
  // third one uses the header form at 23:30 -0300, which is 02:30 UTC on the next day. m0, m11,
  // m22 and m33 are sensitive and start outside the counts.
  for (int i = 0; i < 40; ++i)
    save({.id = fmt::format("m{}", i), .from = fmt::format("s{}@x.pl", i % 13),
          .date = i % 3 ? fmt::format("2024-03-{:02}T{:02}:30:00Z", 1 + i % 9, i % 24)
                        : fmt::format("Wed, {:02} Mar 2024 23:30:00 -0300", 1 + i % 9),
          .unread = i % 4 != 0, .sensitive = i % 11 == 0});
  expect_as_counted("saved mails");

  // SQLite's date functions read 'now', in any letter case, as the current moment, so these rows
  // check that both ways treat the word alike. The others cover a time that does not parse, hour
  // 24, flags stored as text, a blob as date and empty texts.
  const std::pair<const char*, const char*> odd[] = {
      {"soon", "'q@x.pl', 'me', 'soon', '', 'p', 1, 'inbox', 'me', 0, NULL"},
      {"now", "'q@x.pl', 'me', 'now', '', 'p', 1, 'inbox', 'me', 0, NULL"},
      {"NOW utc", "'r@x.pl', 'me', '2024-01-01', '', 'p', 0, 'inbox', 'me', 0, 'NOW'"},
      {"hour 24", "'r@x.pl', 'me', '2024-03-09T24:00:00Z', '', 'p', 'on', 'inbox', 'me', 0, '2024-03-09 24:00:00'"},
      {"flag texts", "'t@x.pl', 'me', '2024-02-29', '', 'p', 2, 'inbox', 'me', 'yes', 'later'"},
      {"blob date", "'t@x.pl', 'me', X'32303234', '', 'p', 1, 'inbox', 'me', 0, NULL"},
      {"empty", "'', 'me', '', '', 'p', 1.0, 'inbox', 'me', 0, ''"},
  };
  for (const auto& [id, values] : odd) {
    // The comparison follows each single row, so a difference is reported under the row that
    // caused it and cannot be cancelled out by a later one.
    insert(id, values);
    expect_as_counted(std::string("inserted ") + id);
  }

  // Each step has to take a mail out of its old sender, day and unread counts and put it into the
  // new ones. m11 was sensitive from the start, so clearing its flag brings it in for the first
  // time. GLOB 'm1?' needs exactly one more character: it changes m10 to m19 in one statement and
  // leaves m1 alone.
  const std::pair<const char*, const char*> changes[] = {
      {"read", "UPDATE mails SET unread = 0 WHERE id IN ('m1', 'm2', 'soon')"},
      {"unread as text", "UPDATE mails SET unread = 'TRUE' WHERE id = 'm3'"},
      {"became sensitive", "UPDATE mails SET ai_sensitive = 1 WHERE id IN ('m5', 'now')"},
      {"no longer sensitive", "UPDATE mails SET ai_sensitive = 0 WHERE id = 'm11'"},
      {"new sender", "UPDATE mails SET from_email = 'new@x.pl' WHERE id = 'm6'"},
      {"new day", "UPDATE mails SET date_utc = '2023-12-31 23:59:59' WHERE id = 'm7'"},
      {"time gone", "UPDATE mails SET date_utc = NULL WHERE id = 'm8'"},
      {"date now", "UPDATE mails SET date = 'Now', date_utc = NULL WHERE id = 'm9'"},
      {"several at once", "UPDATE mails SET unread = 1 - unread, from_email = 'x' || from_email WHERE id GLOB 'm1?'"},
      {"no change", "UPDATE mails SET subject = 'other' WHERE id = 'm12'"},
      {"a sender's last mail", "DELETE FROM mails WHERE from_email = 'new@x.pl'"},
      {"a day's mails", "DELETE FROM mails WHERE date_utc LIKE '2024-03-02%'"},
  };
  for (const auto& [step, text] : changes) {
    exec(text);
    expect_as_counted(step);
  }
  // Saving a stored mail again (the store's upsert), marking by the assistant, deleting by the store.
  save({.id = "m20", .from = "moved@x.pl", .date = "2024-04-01T10:00:00Z", .unread = false});
  expect_as_counted("saved again");
  ASSERT_TRUE(call("mark_as_read", {{"email_ids", {"m21", "m22"}}}).success);
  expect_as_counted("marked read by the assistant");
  ASSERT_TRUE(db_->delete_mail("m23"));
  expect_as_counted("deleted by the store");
  // A store whose counts are missing (written before they were kept) counts them at its opening.
  exec("DELETE FROM mail_stats_senders; DELETE FROM mail_stats_days; PRAGMA user_version = 0");
  // The statement before this empties both count tables and sets user_version, the integer SQLite
  // keeps in the database for the application, back to 0. The counts must then be rebuilt from the
  // mails, including all the changes made above.
  reopen();
  expect_as_counted("counted at the opening");

  // The figures are the kept ones.
  exec("SAVEPOINT kept");
  // The comparisons above would also pass if both calls counted the mails, so this shows that the
  // unbounded call reads the kept table. Every day row gains 1000, hence the test for "greater
  // than" and not for an exact sum.
  exec("UPDATE mail_stats_days SET total = total + 1000");
  EXPECT_GT(stats()["total"].get<int>(), 1000);
  exec("ROLLBACK TO kept");
  exec("RELEASE kept");
  // A sender that is no text fails both ways alike.
  exec("UPDATE mails SET from_email = X'41' WHERE id = 'm25'");
  expect_as_counted("blob sender");
}

TEST_F(Search, StatisticsFailWithTheEngineText) {
  exec("DROP TABLE mails_fts");
  exec("DROP TABLE mails");
  auto r = call("get_email_statistics", json::object());
  // The answer keeps SQLite's own message behind the DATABASE_ERROR prefix. The kept count tables
  // are not dropped here, and still the tool fails instead of answering from them.
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.result.is_null());
  EXPECT_EQ(r.error, "DATABASE_ERROR: no such table: mails");
}

// A table as bare as the original schema: no sortable time and no sensitivity flag. Dates then order
// and compare as their texts.
TEST(SearchOverABareTable, DatesCompareAsTexts) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  // The handle is owned from here on, so the connection is closed even when a later ASSERT leaves
  // the test early.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  // The table also lacks the account column, and the database has no count tables, so the
  // statistics have to count the mails themselves.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE mails (id TEXT PRIMARY KEY, subject TEXT NOT NULL, from_email TEXT NOT NULL, "
                         "to_email TEXT NOT NULL, date TEXT NOT NULL, content TEXT NOT NULL, preview TEXT NOT NULL, "
                         "unread BOOLEAN NOT NULL DEFAULT 1, mailbox_type TEXT NOT NULL);"
                         "INSERT INTO mails VALUES ('rfc', 's', 'a@x.pl', 'b', 'Tue, 05 Mar 2024 10:00:00 +0000', "
                         "'', '', 1, 'inbox');"
                         "INSERT INTO mails VALUES ('iso', 's', 'a@x.pl', 'b', '2024-03-05T10:00:00+00:00', '', '', "
                         "0, 'inbox');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Calls the search function directly on the connection, without the JSON layer and without a
  // store whose opening would add the columns. The error text is only evaluated when the check
  // fails, so reading error() there is no problem on success.
  auto ids = [&](tools::SearchEmailsParams p) {
    auto r = tools::search_emails(raw, p);
    EXPECT_TRUE(r) << r.error().display();
    Ids out;
    if (r)
      for (const auto& s : *r) out.push_back(s.id);
    return out;
  };
  // The two mails are the same instant, but as texts "Tue" sorts after "2024", so the header form
  // counts as the newer. For the same reason an upper bound in the ISO form excludes it in the
  // next check.
  EXPECT_EQ(ids({.query = ""}), (Ids{"rfc", "iso"}));
  EXPECT_EQ(ids({.query = "", .date_to = "2024-12-31"}), (Ids{"iso"}));
  // A text that continues after a prefix sorts after that prefix: "2024-03-05T10..." is greater
  // than "2024-03-05". Without the sortable time a day as upper bound therefore leaves out that
  // day's own mails.
  EXPECT_EQ(ids({.query = "", .date_to = "2024-03-05"}), Ids{});
  auto stats = tools::get_email_statistics(raw, std::nullopt, std::nullopt);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->total, 2u);
  // The day label is the first ten characters of the stored date whatever its form, so the header
  // date is cut to "Tue, 05 Ma", and one real day appears under two labels.
  EXPECT_EQ(stats->by_day, (std::vector<std::pair<std::string, std::uint32_t>>{{"Tue, 05 Ma", 1}, {"2024-03-05", 1}}));
}

}  // namespace
}  // namespace velmora::ai_assistant
