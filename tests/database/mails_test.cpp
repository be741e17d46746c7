// Mails and their full-text index: saving and re-saving, the listings and their order, search input,
// deletion, flags, the tolerant boolean read, and a write that meets a busy database.
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock_text.h"
#include "database/database.h"
#include "database/mail_time.h"
#include "database/support/temp_store.h"

namespace velmora {
namespace {

using testing::sample_mail;
using testing::TempStore;

// Keeps the order of the records, so comparing its result with a literal list checks sorting as
// well as membership.
std::vector<std::string> ids_of(const std::vector<MailRecord>& mails) {
  std::vector<std::string> out;
  for (const auto& m : mails) out.push_back(m.id);
  return out;
}

// Reads one value through SQL, past the store's own read methods, and takes the first row. A
// failed query is reported here with its SQL text. The "<no row>" mark keeps a missing row apart
// from a row that holds an empty string. The check is EXPECT because gtest's ASSERT macros need a
// function returning void.
std::string value_of(DatabaseManager& db, const std::string& sql) {
  auto rows = testing::query_column(db, sql);
  EXPECT_TRUE(rows) << rows.error() << " in " << sql;
  if (!rows || rows->empty()) return "<no row>";
  return rows->front();
}

// Many tests expect a search to find nothing, so a failed search must not look like an empty one:
// it returns the id "<error>", which matches none of the expected lists.
std::vector<std::string> search_ids(DatabaseManager& db, const std::string& query, std::uint32_t limit = 50) {
  auto found = db.search_mails(query, limit);
  EXPECT_TRUE(found) << query << ": " << found.error();
  return found ? ids_of(*found) : std::vector<std::string>{"<error>"};
}

// Checks the shape and not the digits: 19 characters with separators at 4, 7, 10, 13 and 16, as in
// "2024-03-04 09:00:00". The length is compared first, which keeps the indexes in range.
bool is_store_time(const std::string& t) {
  return t.size() == 19 && t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' && t[16] == ':';
}

// gtest builds a new fixture for each test, so each one starts with its own TempStore and no mails
// from another test. The ASSERT in SetUp keeps a test body from running on a store that did not
// open.
class MailsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.ok()) << store_.open_error(); }
  DatabaseManager& db() { return store_.db(); }
  // A failed ASSERT leaves only this helper, not the calling test. The test goes on and is
  // reported as failed, with the id of the mail that could not be saved.
  void save(const MailRecord& m) {
    auto r = db().save_mail(m);
    ASSERT_TRUE(r) << m.id << ": " << r.error();
  }
  // The consistency check returns its findings as text, and an empty string means there are none.
  // Tests call it after each write that touches both the mail row and its index row; the step name
  // tells which write broke the match.
  void expect_consistent(const char* step) {
    EXPECT_EQ(testing::store_consistency_problems(db()), "") << "after " << step;
  }
  TempStore store_;
};

// Each case gives a date as mail may carry it and the UTC text expected, or nullopt when the date
// must be refused. That text is what the listings sort by, so both header forms have to end in the
// same fixed-width shape.
TEST(MailTime, ReadsRfc2822AndRfc3339AsUtc) {
  struct Case {
    const char* date;
    std::optional<std::string> utc;
  };
  // The offset is subtracted to get UTC: 10:00 +0100 gives 09:00, and 23:30 -0100 on 31 December
  // rolls over to 00:30 on 1 January 2025. EST adds five hours and PDT seven. Two-digit years
  // split, 24 to 2024 and 99 to 1999. A time without a zone counts as UTC, fractions are dropped,
  // and second 60 becomes 59. A comment in brackets may follow the zone, but another word there,
  // 30 February, hour 25 or a date without a time yields nullopt.
  const Case cases[] = {
      {"Mon, 4 Mar 2024 10:00:00 +0100", "2024-03-04 09:00:00"},
      {"4 Mar 2024 10:00 +0000", "2024-03-04 10:00:00"},
      {"Tue, 31 Dec 2024 23:30:00 -0100", "2025-01-01 00:30:00"},
      {"Thu, 29 Feb 2024 12:00:00 GMT", "2024-02-29 12:00:00"},
      {"Fri, 1 Mar 24 08:00:00 EST", "2024-03-01 13:00:00"},
      {"Tue, 2 Mar 99 08:00:00 PDT", "1999-03-02 15:00:00"},
      {"Mon, 4 Mar 2024 10:00:00 +0100 (CET)", "2024-03-04 09:00:00"},
      {"  mon,  04 mar 2024 10:00:00 +0100\r\n", "2024-03-04 09:00:00"},
      {"Mon, 4 Mar 2024 10:00:00", "2024-03-04 10:00:00"},
      {"2024-03-04T10:00:00Z", "2024-03-04 10:00:00"},
      {"2024-03-04T10:00:00.123456+02:00", "2024-03-04 08:00:00"},
      {"2024-03-04t10:00:00z", "2024-03-04 10:00:00"},
      {"2024-03-04 10:00:00", "2024-03-04 10:00:00"},
      {"1970-01-01T00:00:00+00:01", "1969-12-31 23:59:00"},
      {"2016-12-31T23:59:60Z", "2016-12-31 23:59:59"},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"Thu, 30 Feb 2024 12:00:00 GMT", std::nullopt},
      {"Mon, 4 Foo 2024 10:00:00 +0100", std::nullopt},
      {"Mon, 4 Mar 2024 25:00:00 +0100", std::nullopt},
      {"Mon, 4 Mar 2024 10:00:00 +2500", std::nullopt},
      {"Mon, 4 Mar 2024 10:00:00 +0100 trailing", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-03-04", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_time_utc(c.date), c.utc) << "date: " << c.date;
}

// The time of reading a mail without a Date header is told apart from the dates mail carries.
TEST(MailTime, ReceiveTimesAreTheFormTheReadingWrites) {
  using namespace std::chrono;
  // One instant is tried as a whole second and with a quarter of a second in milliseconds,
  // microseconds and nanoseconds, since the written fraction may differ in length with the
  // precision of the clock.
  const NanoTime second = sys_days{2024y / March / 5} + 11h + 39min + 30s;
  for (const NanoTime t : {second, second + 250ms, second + 250us, second + 250ns})
    EXPECT_TRUE(is_receive_time(rfc3339_utc(t))) << rfc3339_utc(t);
  EXPECT_TRUE(is_receive_time(receive_time_now())) << receive_time_now();
  // Near misses of the accepted form, differing mostly in one detail: Z in place of +00:00,
  // another offset, a space for the T, a two-digit fraction, no seconds, a trailing space, a point
  // without digits, a one-digit month. A real header such as "2024-03-05T11:39:30Z" must count as
  // the mail's own date.
  for (const char* date : {"Tue, 05 Mar 2024 11:39:30 +0000", "2024-03-05T11:39:30Z", "2024-03-05T11:39:30+01:00",
                           "2024-03-05 11:39:30+00:00", "2024-03-05T11:39:30.25+00:00", "2024-03-05T11:39+00:00",
                           "2024-03-05T11:39:30+00:00 ", "2024-03-05T11:39:30.+00:00", "2024-3-05T11:39:30+00:00", ""})
    EXPECT_FALSE(is_receive_time(date)) << date;
}

// Fills the optional and boolean fields with values chosen to show a lost or swapped column, then
// compares whole records. The two times are the exception: the store sets them itself and ignores
// what the caller passes.
TEST_F(MailsTest, SavedMailReadsBackWithTheStoresTimes) {
  MailRecord m = sample_mail("m1");
  m.original_mailbox = "archive";
  m.sender_type = "human";
  m.ai_sensitive = true;
  m.unread = false;
  // Neither value may reach the row. The first is a well-formed time and the second is not a time
  // at all, so the checks below show that the caller's text is not stored in either case.
  m.created_at = "1999-01-01 00:00:00";
  m.updated_at = "not a time";
  save(m);
  auto back = db().get_mail_by_id("m1");
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->has_value());
  MailRecord got = **back;
  EXPECT_TRUE(is_store_time(got.created_at)) << got.created_at;
  EXPECT_TRUE(is_store_time(got.updated_at)) << got.updated_at;
  EXPECT_NE(got.created_at, m.created_at);
  // With the store's two times replaced by the caller's, one equality covers the remaining fields,
  // including fields added to the record later.
  got.created_at = m.created_at;
  got.updated_at = m.updated_at;
  EXPECT_EQ(got, m);

  // Absent optional texts are stored empty and read back present; NULL columns read back absent.
  save(sample_mail("m2"));
  back = db().get_mail_by_id("m2");
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->original_mailbox, std::optional<std::string>(""));
  EXPECT_EQ((*back)->sender_type, std::optional<std::string>(""));
  // NULL has to be written by SQL because a save turns an absent text into an empty one. Readers
  // thus meet both forms: an empty string is present, a NULL column is absent.
  ASSERT_TRUE(testing::exec_sql(db(), "UPDATE mails SET original_mailbox = NULL, sender_type = NULL WHERE id = 'm2'"));
  back = db().get_mail_by_id("m2");
  ASSERT_TRUE(back && back->has_value());
  EXPECT_FALSE((*back)->original_mailbox.has_value());
  EXPECT_FALSE((*back)->sender_type.has_value());

  // An unknown id is a successful read with an empty optional. Callers must test the result for an
  // error first and then for a value.
  auto none = db().get_mail_by_id("nobody");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
}

// Follows one id through save, re-save, delete and a second life. A re-save has to update the row
// in place: replacing it by delete and insert would lose created_at and could change the rowid or
// take the attachments along.
TEST_F(MailsTest, SaveReSaveDeleteKeepsRowAttachmentsAndIndexInStep) {
  MailRecord first = sample_mail("m1");
  first.subject = "quarterly report";
  first.content = "alpha words only here";
  save(first);
  expect_consistent("first save");
  const std::string rowid = value_of(db(), "SELECT rowid FROM mails WHERE id = 'm1'");
  // Store times have a resolution of one second, so two saves in a row could carry equal times. A
  // created_at pinned in 2020 makes it certain that the re-save kept the old value and did not
  // write a new one.
  ASSERT_TRUE(testing::exec_sql(db(), "UPDATE mails SET created_at = '2020-05-05 05:05:05' WHERE id = 'm1'"));
  ASSERT_TRUE(testing::exec_sql(
      db(), "INSERT INTO attachments (id, mail_id, filename, content_type, size, file_path) "
            "VALUES ('att1', 'm1', 'a.pdf', 'application/pdf', 10, '/tmp/a.pdf')"));

  MailRecord second = first;
  second.subject = "monthly summary";
  second.content = "omega words instead";
  save(second);
  expect_consistent("re-save");
  EXPECT_EQ(value_of(db(), "SELECT COUNT(*) FROM mails"), "1");
  EXPECT_EQ(value_of(db(), "SELECT rowid FROM mails WHERE id = 'm1'"), rowid);
  EXPECT_EQ(value_of(db(), "SELECT created_at FROM mails WHERE id = 'm1'"), "2020-05-05 05:05:05");
  EXPECT_EQ(value_of(db(), "SELECT COUNT(*) FROM attachments WHERE mail_id = 'm1'"), "1");
  // The old words must be gone from the index, in the content ("alpha") and in the subject
  // ("quarterly"). Updating the row while leaving the old entries in place would still find the
  // mail by text it no longer has.
  EXPECT_EQ(search_ids(db(), "alpha"), std::vector<std::string>{});
  EXPECT_EQ(search_ids(db(), "quarterly"), std::vector<std::string>{});
  EXPECT_EQ(search_ids(db(), "omega"), std::vector<std::string>{"m1"});
  // FTS5 keeps one row per indexed document in its docsize table. A count of 1 shows that the
  // re-save left no second document behind, which a search joined to the mails might hide.
  EXPECT_EQ(value_of(db(), "SELECT COUNT(*) FROM mails_fts_docsize"), "1");

  ASSERT_TRUE(db().delete_mail("m1"));
  expect_consistent("delete");
  EXPECT_EQ(search_ids(db(), "omega"), std::vector<std::string>{});
  EXPECT_EQ(value_of(db(), "SELECT COUNT(*) FROM attachments"), "0");

  // A new mail under the same id is found only by its own words.
  MailRecord third = sample_mail("m1");
  third.content = "zeta";
  save(third);
  expect_consistent("save after delete");
  EXPECT_EQ(search_ids(db(), "omega"), std::vector<std::string>{});
  EXPECT_EQ(search_ids(db(), "zeta"), std::vector<std::string>{"m1"});
}

// A fetch of headers alone brings no body and no sensitivity verdict. An empty content and a false
// ai_sensitive in a re-save therefore mean "not known" and must not overwrite what is stored,
// while the subject is replaced as usual.
TEST_F(MailsTest, ReSaveKeepsStoredContentAndSensitivity) {
  MailRecord m = sample_mail("m1");
  m.content = "the full body with kiwi";
  m.ai_sensitive = true;
  save(m);
  MailRecord header_only = m;
  header_only.content = "";
  header_only.ai_sensitive = false;
  header_only.subject = "new subject";
  save(header_only);
  expect_consistent("header-only save");
  auto back = db().get_mail_by_id("m1");
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->content, "the full body with kiwi");
  EXPECT_EQ((*back)->subject, "new subject");
  EXPECT_TRUE((*back)->ai_sensitive);
  EXPECT_EQ(search_ids(db(), "kiwi"), std::vector<std::string>{"m1"}) << "the kept content stays indexed";

  // Clearing the flag is a deliberate single-column change.
  ASSERT_TRUE(db().set_mail_ai_sensitive("m1", false));
  back = db().get_mail_by_id("m1");
  ASSERT_TRUE(back && back->has_value());
  EXPECT_FALSE((*back)->ai_sensitive);
}

// A mail without a Date header is given the time it is read, anew at every fetch: saved again with
// such a time, a stored mail keeps the date and sortable time it had, and so its place in its list.
// Any other date replaces the stored one.
TEST_F(MailsTest, AMailReadWithoutADateKeepsTheTimeItWasFirstStored) {
  // One row per situation: the date first stored, the date of the second save, and the date and
  // sortable time expected afterwards. The case name doubles as the mail id, so names must differ
  // and must not contain a single quote, since they are pasted into SQL.
  struct Case {
    const char* name;
    const char* first;  // nullptr: the row stored by an older version, without a sortable time
    std::string again;
    const char* date;
    const char* utc;  // nullptr: the time the row was first stored
  };
  const std::string read_now = receive_time_now();
  // In "read again" the stored 11:39:30.250 stays and its sortable time is cut to 11:39:30. In
  // "given its header" a real date arrives for a mail first stored with a receive time, and both
  // columns move to 12:00:00. The RFC 3339 case ends in Z, which is_receive_time refuses, so it
  // also replaces the stored date.
  const Case cases[] = {
      {"read again", "2024-03-05T11:39:30.250+00:00", read_now, "2024-03-05T11:39:30.250+00:00", "2024-03-05 11:39:30"},
      {"dated, read again without", "Tue, 05 Mar 2024 12:00:00 +0100", read_now, "Tue, 05 Mar 2024 12:00:00 +0100",
       "2024-03-05 11:00:00"},
      {"given its header", "2024-03-05T11:39:30+00:00", "Tue, 05 Mar 2024 12:00:00 +0000",
       "Tue, 05 Mar 2024 12:00:00 +0000", "2024-03-05 12:00:00"},
      {"another header", "Tue, 05 Mar 2024 12:00:00 +0000", "Wed, 06 Mar 2024 08:00:00 +0000",
       "Wed, 06 Mar 2024 08:00:00 +0000", "2024-03-06 08:00:00"},
      {"an RFC 3339 header", "2024-03-05T11:39:30+00:00", "2024-03-07T09:00:00Z", "2024-03-07T09:00:00Z",
       "2024-03-07 09:00:00"},
      {"stored by an older version", nullptr, read_now, "2024-03-01T08:00:00+00:00", nullptr},
  };
  for (const auto& c : cases) {
    MailRecord m = sample_mail(c.name);
    m.date = c.first ? c.first : "2024-03-01T08:00:00+00:00";
    save(m);
    // Saving fills date_utc, so the NULL of such a row has to be made by hand.
    if (!c.first) {
      ASSERT_TRUE(testing::exec_sql(db(), std::string("UPDATE mails SET date_utc = NULL WHERE id = '") + c.name + "'"));
    }
    m.date = c.again;
    // The changed subject proves that the second save did write the row. Without it, a save that
    // was skipped altogether would pass the checks on the kept date.
    m.subject = "again";
    save(m);
    auto back = db().get_mail_by_id(c.name);
    ASSERT_TRUE(back && back->has_value()) << c.name;
    EXPECT_EQ((*back)->date, c.date) << c.name;
    EXPECT_EQ((*back)->subject, "again") << c.name;
    // For the row whose date_utc was NULL the second save has to fill it with created_at. Taking
    // the new receive time would move the mail to the top of its list at each fetch.
    EXPECT_EQ(value_of(db(), std::string("SELECT date_utc FROM mails WHERE id = '") + c.name + "'"),
              c.utc ? c.utc : (*back)->created_at)
        << c.name;
  }
  expect_consistent("saves again");
}

// Both writers must cope with a row that has no index entry: save adds the entry, and delete
// removes the row without failing on the entry it cannot find.
TEST_F(MailsTest, SaveRepairsAMailThatLostItsIndexRow) {
  // A mail row without an index row (as a failed write of earlier versions left them).
  MailRecord m = sample_mail("m1");
  m.content = "lonely";
  save(m);
  ASSERT_TRUE(testing::exec_sql(db(), "DELETE FROM mails_fts"));
  EXPECT_EQ(search_ids(db(), "lonely"), std::vector<std::string>{});
  m.content = "found again";
  save(m);
  expect_consistent("save of an unindexed mail");
  EXPECT_EQ(search_ids(db(), "found"), std::vector<std::string>{"m1"});
  // The save above put the entry back, so it is removed once more to let the delete meet the same
  // state.
  ASSERT_TRUE(testing::exec_sql(db(), "DELETE FROM mails_fts"));
  ASSERT_TRUE(db().delete_mail("m1"));
  expect_consistent("delete of an unindexed mail");
}

// Covers the two kinds of listing. get_mails takes one mailbox of one account, newest first and
// without bodies; get_mails_for_email goes by address across mailboxes and accounts and returns
// bodies, oldest first.
TEST_F(MailsTest, GetMailsListsAMailboxNewestFirstWithoutContent) {
  struct Dated {
    const char* id;
    const char* date;
  };
  // One list with RFC 2822 headers, RFC 3339 receive times and a date that is neither (sorted by the
  // time it was stored: now, so newest).
  const Dated mails[] = {
      {"rfc2822-jan", "Wed, 10 Jan 2024 09:00:00 +0000"},
      {"rfc3339-feb", "2024-02-01T08:00:00Z"},
      {"rfc2822-mar-east", "Fri, 1 Mar 2024 06:00:00 +0900"},  // 2024-02-29 21:00 UTC
      {"rfc3339-mar", "2024-03-01T00:00:00+01:00"},            // 2024-02-29 23:00 UTC
      {"unreadable", "the day before yesterday"},
      {"rfc2822-dec", "Sun, 31 Dec 2023 23:59:59 -0000"},
  };
  for (const auto& d : mails) {
    MailRecord m = sample_mail(d.id);
    m.date = d.date;
    save(m);
  }
  // These two differ from the others in one field each, mailbox or account, and keep the sample's
  // date. They must stay out of the mailbox listing and its count, yet they appear in the listing
  // by address.
  MailRecord elsewhere = sample_mail("other-mailbox");
  elsewhere.mailbox_type = "sent";
  save(elsewhere);
  MailRecord other_account = sample_mail("other-account");
  other_account.account_email = "someone@else.pl";
  save(other_account);

  auto list = db().get_mails("inbox", "jan.kowalski@example.com", 500);
  ASSERT_TRUE(list) << list.error();
  // The order follows UTC and not the written text. The mail from +0900 reads 06:00 on 1 March but
  // is 21:00 UTC the day before, so it sorts below the one from +0100, which is 23:00 UTC.
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"unreadable", "rfc3339-mar", "rfc2822-mar-east", "rfc3339-feb",
                                                      "rfc2822-jan", "rfc2822-dec"}));
  // The body is left out to keep the listing light. An empty content here therefore does not mean
  // that the mail has none; the preview is still filled.
  for (const auto& m : *list) {
    EXPECT_EQ(m.content, "") << m.id;
    EXPECT_NE(m.preview, "") << m.id;
  }
  auto two = db().get_mails("inbox", "jan.kowalski@example.com", 2);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(ids_of(*two), (std::vector<std::string>{"unreadable", "rfc3339-mar"}));
  // Zero means no mails, not "without a limit".
  auto zero = db().get_mails("inbox", "jan.kowalski@example.com", 0);
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_TRUE(zero->empty());

  auto count = db().get_mail_count_for_mailbox("inbox", "jan.kowalski@example.com");
  ASSERT_TRUE(count) << count.error();
  // Eight mails are stored, and the two in another mailbox or account are not counted.
  EXPECT_EQ(*count, 6u);
  auto none = db().get_mail_count_for_mailbox("trash", "jan.kowalski@example.com");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);

  // Listing by address: the newest `limit` mails, oldest of them first; the other reads return the content.
  auto by_address = db().get_mails_for_email("jan.kowalski@example.com", 3);
  ASSERT_TRUE(by_address) << by_address.error();
  // Newest first, the top three are unreadable (sorted by its storing time), other-account and
  // other-mailbox. The limit picks these, and then they are turned round. The last two share the
  // sample's date, so the one stored later counts as newer. The account plays no part:
  // other-account belongs to another address and is still listed.
  EXPECT_EQ(ids_of(*by_address), (std::vector<std::string>{"other-mailbox", "other-account", "unreadable"}));
  EXPECT_EQ(by_address->front().content, "Content of other-mailbox");
  auto all_of_address = db().get_mails_for_email("jan.kowalski@example.com", 50);
  ASSERT_TRUE(all_of_address) << all_of_address.error();
  EXPECT_EQ(ids_of(*all_of_address),
            (std::vector<std::string>{"rfc2822-dec", "rfc2822-jan", "rfc3339-feb", "rfc2822-mar-east", "rfc3339-mar",
                                      "other-mailbox", "other-account", "unreadable"}));
}

// Unread state sorts before date, and both read methods for all mails follow the same order.
TEST_F(MailsTest, AllMailsPutUnreadFirst) {
  const std::pair<const char*, bool> mails[] = {
      {"read-new", false}, {"unread-old", true}, {"read-old", false}, {"unread-new", true}};
  int day = 1;
  for (const auto& [id, unread] : mails) {
    MailRecord m = sample_mail(id);
    m.unread = unread;
    // Names ending in "new" get a day in late May and the others one in mid April, with the
    // counter as last digit: read-new is 2024-05-21, unread-old 2024-04-12, read-old 2024-04-13,
    // unread-new 2024-05-24. So unread-old must come before read-new although it is over a month
    // older.
    m.date = std::string(std::string(id).ends_with("new") ? "2024-05-2" : "2024-04-1") + std::to_string(day++) +
             "T00:00:00Z";
    save(m);
  }
  MailRecord other = sample_mail("other-account");
  other.account_email = "x@y.pl";
  other.unread = false;
  save(other);
  auto all = db().get_all_mails();
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"unread-new", "unread-old", "read-new", "read-old", "other-account"}));
  EXPECT_EQ(all->front().content, "Content of unread-new");
  // Passing false leaves out the bodies alone. Order, preview and unread state have to match the
  // full listing, so a caller can switch between the two without mails moving.
  auto bare = db().get_all_mails(false);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(ids_of(*bare), ids_of(*all));
  for (std::size_t i = 0; i < bare->size(); ++i) {
    EXPECT_EQ((*bare)[i].content, "");
    EXPECT_EQ((*bare)[i].preview, (*all)[i].preview);
    EXPECT_EQ((*bare)[i].unread, (*all)[i].unread);
  }
  auto mine = db().get_all_mails_for_account("jan.kowalski@example.com");
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(ids_of(*mine), (std::vector<std::string>{"unread-new", "unread-old", "read-new", "read-old"}));
}

// The sender has to equal the address, letter case included, while recipients are searched for it
// as a piece of text, ignoring case. The address comes from outside, so characters with a meaning
// in SQL LIKE must stand for themselves.
TEST_F(MailsTest, MailsForAnAddressMatchSenderExactlyAndRecipientsLiterally) {
  struct Stored {
    const char* id;
    const char* from;
    const char* to;
  };
  const Stored stored[] = {
      {"from-exact", "a_b@x.pl", "me@x.pl"},
      {"from-other-case", "A_B@x.pl", "me@x.pl"},
      {"to-contains", "z@x.pl", "Jan <me@x.pl>, A_B@X.PL"},
      {"to-wildcard-bait", "z@x.pl", "axb@x.pl"},
      {"to-percent-bait", "z@x.pl", "a_longer_b@x.pl"},
      // A sender with a display name is the address in its angle brackets, nothing else of it.
      {"from-named", "Ania Bąk <a_b@x.pl> ", "me@x.pl"},
      {"from-named-longer", "Ania <xa_b@x.pl>", "me@x.pl"},
      {"from-address-in-name", "\"a_b@x.pl\" <z@x.pl>", "me@x.pl"},
  };
  int n = 0;
  for (const auto& s : stored) {
    MailRecord m = sample_mail(s.id);
    m.from_email = s.from;
    m.to_email = s.to;
    // Dates rise by one day per mail, and this listing runs oldest first, so the expected lists
    // below can be read in the order of the table above.
    m.date = "2024-01-0" + std::to_string(++n) + "T00:00:00Z";
    save(m);
  }
  struct Case {
    const char* address;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"a_b@x.pl", {"from-exact", "to-contains", "from-named"}},
      {"z@x.pl", {"to-contains", "to-wildcard-bait", "to-percent-bait", "from-address-in-name"}},
      {"a%b@x.pl", {}},
      {"%", {}},
      {"_", {"to-contains", "to-percent-bait"}},
      {"\\", {}},
  };
  for (const auto& c : cases) {
    auto found = db().get_mails_for_email(c.address, 50);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(ids_of(*found), c.ids) << "address: " << c.address;
  }
}

// User text is matched as plain words, in any order and letter case, and a mail must contain all
// of them. FTS5 query syntax has to lose its meaning, otherwise an open quote or bracket would
// turn into a syntax error.
TEST_F(MailsTest, SearchTakesAnyUserTextAsWords) {
  struct Stored {
    const char* id;
    const char* subject;
    const char* content;
  };
  const Stored stored[] = {
      {"contact", "Meeting", "Write to jan.kowalski@example.com or call O'Brien"},
      {"code", "Language notes", "We moved from C++ to Rust, said the \"lead\""},
      {"upper", "MIXED Case", "nothing else"},
      {"polish", "Zażółć gęślą jaźń", "treść"},
  };
  for (const auto& s : stored) {
    MailRecord m = sample_mail(s.id);
    m.subject = s.subject;
    m.content = s.content;
    // A recipient of their own keeps the queried address out of to_email, so jan.kowalski can be
    // expected from the one mail that has it in its content.
    m.to_email = "team@example.org";
    save(m);
  }
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // "meeting rust" finds nothing because the two words are in different mails. "subject:meeting"
  // finds nothing although one subject is Meeting: it is not a column filter. AND, OR NOT and
  // NEAR( are just words that no mail contains. Queries without a word, such as blanks or a lone
  // quote, and bytes that are not valid UTF-8 give an empty result, not an error.
  const Case cases[] = {
      {"jan.kowalski", {"contact"}},
      {"jan.kowalski@example.com", {"contact"}},
      {"o'brien", {"contact"}},
      {"C++", {"code"}},
      {"\"lead\"", {"code"}},
      {"\"", {}},
      {"\"\"\"", {}},
      {"mixed case", {"upper"}},
      {"case MIXED", {"upper"}},
      {"meeting rust", {}},
      {"AND", {}},
      {"OR NOT", {}},
      {"NEAR(", {}},
      {"subject:meeting", {}},
      {"*", {}},
      {"write*", {"contact"}},  // the word, not a prefix
      {"wri*", {}},
      {"ZAŻÓŁĆ", {"polish"}},
      {"   ", {}},
      {"", {}},
      {"\t\xe3\x80\x80meeting\xc2\xa0", {"contact"}},
      {"\xff\xfe", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_ids(db(), c.query), c.ids) << "query: " << c.query;
}

// read-strong repeats the word most often and would lead by relevance alone. Being read, it must
// still come after unread-weak, which mentions it once in a long text.
TEST_F(MailsTest, SearchPutsUnreadBeforeRelevance) {
  MailRecord read_strong = sample_mail("read-strong");
  read_strong.unread = false;
  read_strong.subject = "invoice invoice invoice";
  read_strong.content = "invoice invoice invoice invoice";
  MailRecord unread_weak = sample_mail("unread-weak");
  unread_weak.content = "a long text that mentions an invoice once among many other words of no interest";
  MailRecord unread_strong = sample_mail("unread-strong");
  unread_strong.subject = "invoice";
  unread_strong.content = "invoice invoice";
  save(read_strong);
  save(unread_weak);
  save(unread_strong);
  EXPECT_EQ(search_ids(db(), "invoice"), (std::vector<std::string>{"unread-strong", "unread-weak", "read-strong"}));
  // The limit applies after sorting. Cutting to one mail by relevance before the unread state is
  // looked at could return read-strong here.
  EXPECT_EQ(search_ids(db(), "invoice", 1), (std::vector<std::string>{"unread-strong"}));
  auto found = db().search_mails("invoice", 1);
  ASSERT_TRUE(found && !found->empty());
  EXPECT_EQ(found->front().content, "invoice invoice") << "search returns the content";
}

TEST_F(MailsTest, SearchOrdersEqualRelevanceNewestFirstAcrossTheLimit) {
  // Same words and lengths: equal relevance, so the date decides, also for the mails the limit cuts.
  const char* dates[] = {"2024-01-03T00:00:00Z", "2024-01-05T00:00:00Z", "2024-01-01T00:00:00Z",
                         "2024-01-04T00:00:00Z", "2024-01-02T00:00:00Z"};
  // The mails get ids t0 to t4 with dates out of order: t1 is 5 January, t3 the 4th, t0 the 3rd,
  // t4 the 2nd and t2 the 1st. With a limit of 2 the answer must be t1 and t3; cutting in stored
  // order would give t0 and t1.
  for (int i = 0; i < 5; ++i) {
    MailRecord m = sample_mail("t" + std::to_string(i));
    m.subject = "same";
    m.content = "papaya";
    m.date = dates[i];
    save(m);
  }
  // A read mail with three hits. Unread state outranks relevance, so it shows up last, and only
  // once the limit has room for a sixth mail.
  MailRecord read = sample_mail("r0");
  read.content = "papaya papaya papaya";
  read.unread = false;
  save(read);
  EXPECT_EQ(search_ids(db(), "papaya", 2), (std::vector<std::string>{"t1", "t3"}));
  EXPECT_EQ(search_ids(db(), "papaya", 5), (std::vector<std::string>{"t1", "t3", "t0", "t4", "t2"}));
  EXPECT_EQ(search_ids(db(), "papaya", 100), (std::vector<std::string>{"t1", "t3", "t0", "t4", "t2", "r0"}));
  EXPECT_EQ(search_ids(db(), "papaya", 0), std::vector<std::string>{});
}

// One call has to clear three places, rows, index entries and attachments, and leave the same word
// and an attachment in another mailbox untouched.
TEST_F(MailsTest, DeletingAMailboxRemovesItsMailsIndexAndAttachments) {
  for (int i = 0; i < 5; ++i) {
    MailRecord m = sample_mail("in" + std::to_string(i));
    m.content = "banana";
    save(m);
  }
  MailRecord kept = sample_mail("sent0");
  kept.mailbox_type = "sent";
  kept.content = "banana";
  save(kept);
  ASSERT_TRUE(testing::exec_sql(
      db(), "INSERT INTO attachments (id, mail_id, filename, content_type, size, file_path) VALUES "
            "('a0', 'in0', 'f', 't', 1, '/p'), ('a1', 'in1', 'f', 't', 1, '/p'), ('a2', 'sent0', 'f', 't', 1, '/p')"));
  auto deleted = db().delete_mails_for_mailbox("inbox", "jan.kowalski@example.com");
  ASSERT_TRUE(deleted) << deleted.error();
  // The result counts mails, not the index entries or attachments that go with them. Repeating the
  // call on the emptied mailbox succeeds with 0.
  EXPECT_EQ(*deleted, 5u);
  expect_consistent("mailbox deletion");
  EXPECT_EQ(search_ids(db(), "banana"), std::vector<std::string>{"sent0"});
  EXPECT_EQ(value_of(db(), "SELECT group_concat(id) FROM attachments"), "a2");
  auto again = db().delete_mails_for_mailbox("inbox", "jan.kowalski@example.com");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
}

// Flags and mailbox are changed without rewriting the mail, so the content stays findable. Each
// change still has to refresh updated_at.
TEST_F(MailsTest, SingleColumnChangesLeaveTheRestAndTheIndex) {
  MailRecord m = sample_mail("m1");
  m.content = "mango";
  save(m);
  // Set back to the year 2000 before each change. Otherwise a change within the same second as the
  // save would leave an equal time, and a missing update could not be told from a present one.
  ASSERT_TRUE(testing::exec_sql(db(), "UPDATE mails SET updated_at = '2000-01-01 00:00:00'"));
  struct Change {
    const char* name;
    std::function<Result<void>()> run;
    const char* column_sql;
    const char* expected;
  };
  // The order matters for the first two: "read" sets the flag to 0, so the 1 expected after
  // "unread" can only come from that call. The SQL needs no WHERE because the store holds a single
  // mail.
  const Change changes[] = {
      {"read", [&] { return db().mark_mail_as_read("m1"); }, "SELECT unread FROM mails", "0"},
      {"unread", [&] { return db().mark_mail_as_unread("m1"); }, "SELECT unread FROM mails", "1"},
      {"sensitive", [&] { return db().set_mail_ai_sensitive("m1", true); }, "SELECT ai_sensitive FROM mails", "1"},
      {"move", [&] { return db().update_mailbox_type("m1", "trash"); }, "SELECT mailbox_type FROM mails", "trash"},
  };
  for (const auto& c : changes) {
    ASSERT_TRUE(c.run()) << c.name;
    EXPECT_EQ(value_of(db(), c.column_sql), c.expected) << c.name;
    EXPECT_NE(value_of(db(), "SELECT updated_at FROM mails"), "2000-01-01 00:00:00") << c.name;
    ASSERT_TRUE(testing::exec_sql(db(), "UPDATE mails SET updated_at = '2000-01-01 00:00:00'"));
  }
  EXPECT_EQ(search_ids(db(), "mango"), std::vector<std::string>{"m1"});
  expect_consistent("single-column changes");

  // On a mail that does not exist each change succeeds and changes nothing.
  const std::string before = value_of(db(), "SELECT group_concat(id || unread || mailbox_type) FROM mails");
  EXPECT_TRUE(db().mark_mail_as_read("nobody"));
  EXPECT_TRUE(db().mark_mail_as_unread("nobody"));
  EXPECT_TRUE(db().set_mail_ai_sensitive("nobody", true));
  EXPECT_TRUE(db().update_mailbox_type("nobody", "spam"));
  EXPECT_TRUE(db().delete_mail("nobody"));
  EXPECT_EQ(value_of(db(), "SELECT group_concat(id || unread || mailbox_type) FROM mails"), before);
  expect_consistent("changes of a missing mail");
}

// A listing must not quietly drop a mail it cannot read: one bad row turns the whole result into
// an error, even though "good" is readable.
TEST_F(MailsTest, ARowThatCannotBeReadFailsTheWholeListing) {
  save(sample_mail("good"));
  save(sample_mail("bad"));
  // SQLite keeps a blob as a blob even in a text column, so the subject can no longer be read as
  // text. The three reads give the same message with index 1, which means they select the subject
  // at the same position.
  ASSERT_TRUE(testing::exec_sql(db(), "UPDATE mails SET subject = X'00' WHERE id = 'bad'"));
  const std::string error = "Błąd parsowania maila: Invalid column type at index 1, name: subject";
  auto all = db().get_all_mails();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), error);
  auto one = db().get_mail_by_id("bad");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), error);
  auto list = db().get_mails("inbox", "jan.kowalski@example.com", 10);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), error);
}

TEST_F(MailsTest, ToleratesBooleansInEveryStoredForm) {
  struct Case {
    const char* sql;
    bool value;
  };
  // Numbers are true unless zero, so 0.5 and -1 count. Texts are true for yes, y, true and t,
  // whatever the case and with spaces around them trimmed. The type decides before the value: the
  // number 2 is true, but the text '2' and the blob X'31', the byte of the digit 1, are false. So
  // are NULL, an empty text, 'on' and a yes with one more character after it.
  const Case cases[] = {
      {"2", true},       {"0.5", true},     {"' Yes '", true},  {"'TRUE'", true}, {"'t'", true},
      {"char(12288) || 'y' || char(9)", true}, {"1", true},   {"-1", true},
      {"0", false},      {"0.0", false},    {"'2'", false},     {"'no'", false},  {"'on'", false},
      {"''", false},     {"NULL", false},   {"X'31'", false},   {"'yes' || char(255)", false},
  };
  auto conn = db().get_connection();
  for (const auto& c : cases) {
    sqlite3_stmt* raw = nullptr;
    const std::string text = std::string("SELECT ") + c.sql;
    ASSERT_EQ(sqlite3_prepare_v2(conn.get(), text.c_str(), -1, &raw, nullptr), SQLITE_OK) << c.sql;
    // Takes ownership right after the prepare, so the statement is finalized even when the next
    // ASSERT leaves the test, and before conn goes out of scope.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
    EXPECT_EQ(DatabaseManager::parse_unread_from_row(stmt.get(), 0), c.value) << c.sql;
    // The statement has a single column, so index 1 is out of range. The reader must answer false
    // there instead of reading a value.
    EXPECT_FALSE(DatabaseManager::parse_unread_from_row(stmt.get(), 1)) << "past the last column";
  }
}

// Takes a little over five seconds, because the save waits out the whole busy timeout before it
// fails.
TEST_F(MailsTest, SaveMeetingABusyDatabaseFailsCleanlyAndLaterWritesWork) {
  MailRecord m = sample_mail("m1");
  m.content = "before";
  save(m);
  // A second DatabaseManager on the same store, with a connection of its own. A lock held by the
  // first connection itself would not make its own save wait.
  auto other = store_.open_again();
  ASSERT_TRUE(other) << other.error();
  {
    // Another connection writes for longer than the 5000 ms busy wait.
    ASSERT_TRUE(testing::exec_sql(*other, "BEGIN IMMEDIATE"));
    m.content = "during";
    auto r = db().save_mail(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Błąd usuwania z indeksu FTS5: database is locked");
    ASSERT_TRUE(testing::exec_sql(*other, "ROLLBACK"));
  }
  expect_consistent("failed save");
  // The old content must still be found: a failed save changes neither the row nor the index.
  EXPECT_EQ(search_ids(db(), "before"), std::vector<std::string>{"m1"});
  m.content = "after";
  // Succeeds only if the failed save left no transaction open on this connection.
  save(m);
  EXPECT_EQ(search_ids(db(), "after"), std::vector<std::string>{"m1"});
  EXPECT_EQ(search_ids(db(), "before"), std::vector<std::string>{});
  ASSERT_TRUE(db().delete_mail("m1"));
  expect_consistent("save and delete after the lock");
  // Read through the other connection, which sees only what was committed. It shows that the
  // delete reached the database and does not sit in an open transaction.
  auto seen = other->get_mail_by_id("m1");
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_FALSE(seen->has_value());
}

// Every way the store removes a mail words a failure by the step that failed, and the mail keeps its row
// and its index row.
TEST_F(MailsTest, AFailedRemovalNamesItsStepAndKeepsTheMail) {
  // Removing a mail from the index inserts into this table, so refusing that insert makes exactly
  // the index step fail. The text given to RAISE comes back as the database's message and ends up
  // after the store's own prefix.
  const std::string unindex_fails =
      "CREATE TRIGGER stop BEFORE INSERT ON mails_fts_lengths BEGIN SELECT RAISE(ABORT, 'locked for test'); END";
  const std::string delete_fails =
      "CREATE TRIGGER stop BEFORE DELETE ON mails BEGIN SELECT RAISE(ABORT, 'locked for test'); END";
  using Removal = std::function<Result<void>(DatabaseManager&)>;
  const Removal one = [](DatabaseManager& db) { return db.delete_mail("m1"); };
  // delete_mails returns a count and rekey_mail a result of its own; the wrappers drop the value
  // and pass on the error, so the three removals fit one function type.
  const Removal by_ids = [](DatabaseManager& db) -> Result<void> {
    const std::vector<std::string> ids = {"m1"};
    if (auto r = db.delete_mails(ids); !r) return fail(r.error());
    return {};
  };
  // Re-keyed onto a mail already stored under the new id: the old row goes.
  const Removal onto_a_copy = [](DatabaseManager& db) -> Result<void> {
    if (auto r = db.rekey_mail("m1", "m2", "trash"); !r) return fail(r.error());
    return {};
  };
  struct Case {
    const char* name;
    const std::string& trigger;
    const Removal& remove;
    std::string error;
  };
  // The wording follows the caller as well as the step. Both deletions name a failed index step
  // the same way, but a failed row step reads "maila" for one mail and "maili" for a list. A
  // re-key gives one message for either step.
  const Case cases[] = {
      {"one mail, its index row", unindex_fails, one, "Błąd usuwania z indeksu FTS5: locked for test"},
      {"one mail, its row", delete_fails, one, "Błąd usuwania maila: locked for test"},
      {"by ids, the index row", unindex_fails, by_ids, "Błąd usuwania z indeksu FTS5: locked for test"},
      {"by ids, the row", delete_fails, by_ids, "Błąd usuwania maili: locked for test"},
      {"re-key, the index row", unindex_fails, onto_a_copy, "Błąd aktualizacji id maila: locked for test"},
      {"re-key, the row", delete_fails, onto_a_copy, "Błąd aktualizacji id maila: locked for test"},
  };
  // Saved once for all the cases. Each failed removal must leave both mails as they were, so the
  // next case starts from the same state, and a mail lost in one case would show in those after
  // it.
  for (const char* id : {"m1", "m2"}) save(sample_mail(id));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::exec_sql(db(), c.trigger));
    auto r = c.remove(db());
    // Dropped before the result is checked, as the next case creates its trigger under the same
    // name.
    ASSERT_TRUE(testing::exec_sql(db(), "DROP TRIGGER stop"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(value_of(db(), "SELECT group_concat(id) FROM (SELECT id FROM mails ORDER BY id)"), "m1,m2");
    // The sample's text contains its id, so searching for "m1" shows that the index entry outlived
    // the failed removal along with the row.
    EXPECT_EQ(search_ids(db(), "m1"), std::vector<std::string>{"m1"});
    expect_consistent(c.name);
  }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Has no save helper: its tests assert the result of save_mail themselves, so a failed save ends
// the test on the spot.
class FetchedMailsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.ok()) << store_.open_error(); }
  DatabaseManager& db() { return store_.db(); }
  TempStore store_;
};

// Fetched mails go in as one batch with an outcome for each. The outer result tells whether the
// batch ran at all, the inner ones how each mail fared, in the order of the input.
TEST_F(FetchedMailsTest, BatchKeepsWhatTheStoreKnowsAndIsolatesAFailure) {
  MailRecord known = sample_mail("k");
  known.content = "stored body with mango";
  known.sender_type = "human";
  known.ai_sensitive = true;
  ASSERT_TRUE(db().save_mail(known));
  // A mail that the engine refuses, to show that one failure takes nothing else with it.
  ASSERT_TRUE(testing::exec_sql(db(), "CREATE TRIGGER refuse BEFORE INSERT ON mails WHEN NEW.id = 'bad' "
                                      "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END"));

  MailRecord header = known;
  header.content = "";
  // In a fetched batch an absent sender type means that it has not been determined, so the stored
  // "human" stays. The same holds for the empty content and the false flag.
  header.sender_type = std::nullopt;
  header.ai_sensitive = false;
  header.subject = "fresh subject";
  // The refused mail stands second on purpose: the mail before it must survive its failure, and
  // the two after it must still be written.
  std::vector<MailRecord> batch = {sample_mail("n1"), sample_mail("bad"), header, sample_mail("n2")};
  auto outcomes = db().save_fetched_mails(batch);
  ASSERT_TRUE(outcomes) << outcomes.error();
  ASSERT_EQ(outcomes->size(), 4u);
  EXPECT_TRUE((*outcomes)[0]);
  ASSERT_FALSE((*outcomes)[1]);
  EXPECT_EQ((*outcomes)[1].error(), "Błąd zapisywania maila: refused for the test");
  EXPECT_TRUE((*outcomes)[2]);
  EXPECT_TRUE((*outcomes)[3]);
  EXPECT_EQ(testing::store_consistency_problems(db()), "");

  auto back = db().get_mail_by_id("k");
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->subject, "fresh subject");
  EXPECT_EQ((*back)->content, "stored body with mango");
  EXPECT_EQ((*back)->sender_type, "human");
  EXPECT_TRUE((*back)->ai_sensitive);
  // Both words have to lead to the mail: the index entry is rebuilt from the new subject together
  // with the kept body, not from the empty content that was fetched.
  EXPECT_EQ(search_ids(db(), "mango"), std::vector<std::string>{"k"});
  EXPECT_EQ(search_ids(db(), "fresh"), std::vector<std::string>{"k"});
  auto bad = db().get_mail_by_id("bad");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->has_value());

  // A plain save still replaces the sender type as given.
  ASSERT_TRUE(db().save_mail(header));
  // Here the same record clears the type, because save_mail stores an absent sender type as an
  // empty text. Code that saves fetched headers must therefore go through save_fetched_mails to
  // keep it.
  back = db().get_mail_by_id("k");
  EXPECT_EQ((*back)->sender_type.value_or(""), "");
}

// Replaces the body without a whole record, so a body that arrives late cannot write back stale
// flags. The boolean in the result tells whether there was a mail to change.
TEST_F(FetchedMailsTest, ContentAloneIsReplacedAndIndexed) {
  MailRecord m = sample_mail("m");
  m.content = "old papaya";
  m.unread = true;
  ASSERT_TRUE(db().save_mail(m));
  // Changes the row after the record was built with unread set. Saving that old record again would
  // mark the mail unread; the content update must leave the flag alone.
  ASSERT_TRUE(db().mark_mail_as_read("m"));
  auto changed = db().update_mail_content("m", "new guava");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(*changed);
  auto back = db().get_mail_by_id("m");
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->content, "new guava");
  EXPECT_FALSE((*back)->unread);  // what changed meanwhile stays
  EXPECT_EQ(search_ids(db(), "guava"), std::vector<std::string>{"m"});
  EXPECT_EQ(search_ids(db(), "papaya"), std::vector<std::string>{});
  EXPECT_EQ(testing::store_consistency_problems(db()), "");
  auto missing = db().update_mail_content("gone", "x");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);  // a deleted mail is not brought back
  EXPECT_EQ(value_of(db(), "SELECT count(*) FROM mails"), "1");
}

// get_mail_read_states must return the same mails in the same order as get_mails, for the same
// limit, or the two would disagree on which mails are in the list. The data is built to produce
// ties in the sort time.
TEST_F(FetchedMailsTest, ReadStatesFollowTheMailList) {
  const std::vector<std::pair<std::string, std::string>> mails = {
      {"old", "Mon, 1 Jan 2024 10:00:00 +0000"}, {"new", "Tue, 15 Dec 2026 06:00:00 +0000"},
      {"mid", "2025-06-01T12:00:00+02:00"}, {"undated", "not a date"}};
  for (const auto& [id, date] : mails) {
    MailRecord m = sample_mail(id);
    m.date = date;
    m.unread = id != "mid";
    ASSERT_TRUE(db().save_mail(m));
  }
  ASSERT_TRUE(testing::exec_sql(db(), "UPDATE mails SET unread = '0.5' WHERE id = 'old'"));  // read tolerantly
  // Many mails of the same date stored in the same second, whose ids sort against the order they were
  // stored in: the newest stored comes first among them, as in the mail list.
  for (int i = 0; i < 40; ++i) {
    // Ids run down the alphabet, z0, y1, x2 and so on, with z again at 26. Breaking ties by id
    // would thus nearly reverse the stored order and be noticed.
    MailRecord m = sample_mail(std::string(1, static_cast<char>('z' - i % 26)) + std::to_string(i));
    // The first two forms name the same instant, 08:00 UTC on 2 July 2025, so they tie although
    // their texts differ. The third cannot be read and falls back to the storing time.
    m.date = i % 3 == 0 ? "Wed, 2 Jul 2025 08:00:00 +0000" : i % 3 == 1 ? "2025-07-02T08:00:00Z" : "no date";
    m.unread = i % 4 == 0;
    ASSERT_TRUE(db().save_mail(m));
  }
  ASSERT_TRUE(testing::exec_sql(db(), "UPDATE mails SET created_at = '2026-01-01 00:00:00' WHERE rowid % 2 = 0"));
  // Sort times given as numbers tie by value.
  ASSERT_TRUE(testing::exec_sql(db(), "UPDATE mails SET date_utc = 7 WHERE rowid % 7 = 1"));
  // 7 and 7.0 are equal when compared as numbers but not as text, so a sort that turned the times
  // into text would split this tie.
  ASSERT_TRUE(testing::exec_sql(db(), "UPDATE mails SET date_utc = 7.0 WHERE rowid % 7 = 2"));
  // Rows an older build stored without a sortable time take the time first stored, among the others.
  ASSERT_TRUE(testing::exec_sql(db(), "UPDATE mails SET date_utc = NULL WHERE rowid % 5 = 3"));
  // The updates run in order and the last match wins. Rowid 8 gets created_at 2026-01-01 and then
  // loses its date_utc, so it sorts by that created_at; rowid 4 gets the same time as its
  // date_utc. The two tie through different columns.
  ASSERT_TRUE(testing::exec_sql(db(), "UPDATE mails SET date_utc = '2026-01-01 00:00:00' WHERE rowid % 9 = 4"));
  const MailRecord& any = sample_mail("x");
  // There are 44 mails, 4 plus 40. The small limits cut inside groups of ties, 44 takes them all
  // and 100 goes past the end.
  for (std::uint32_t limit : {1u, 3u, 7u, 20u, 44u, 100u}) {
    auto full = db().get_mails(any.mailbox_type, any.account_email, limit);
    auto light = db().get_mail_read_states(any.mailbox_type, any.account_email, limit);
    ASSERT_TRUE(full && light) << (full ? light.error() : full.error());
    ASSERT_EQ(light->size(), full->size()) << "limit " << limit;
    for (std::size_t i = 0; i < full->size(); ++i) {
      EXPECT_EQ((*light)[i].id, (*full)[i].id) << "limit " << limit << ", place " << i;
      EXPECT_EQ((*light)[i].unread, (*full)[i].unread) << (*full)[i].id;
    }
  }
}

// The mails of an id prefix that a caller has not read: nothing while it knows them all; else each one it
// does not know, with where it is listed. The prefix is a range of ids: ids that sort just outside it,
// and a prefix ending in 0xFF bytes, are no trouble.
TEST_F(FetchedMailsTest, OtherMailsOfAnIdPrefixComeWithTheirPlace) {
  const std::string p = "a@x.pl-inbox-";
  for (const std::string& id : {p + "1", p + "2", p + "INBOX.S1-1", std::string("a@x.pl-inbox."),
                                std::string("a@x.pl-inbox,9"), std::string("a@x.pl-inbo"), p + "\xff\xff" "1"}) {
    MailRecord m = sample_mail(id);
    m.mailbox_type = "inbox";
    m.account_email = "a@x.pl";
    ASSERT_TRUE(db().save_mail(m));
  }
  MailRecord archived = sample_mail(p + "3");
  archived.mailbox_type = "archive";
  archived.account_email = "a@x.pl";
  archived.unread = false;
  ASSERT_TRUE(db().save_mail(archived));
  // Holds the seven inbox mails, three of which lie outside the prefix, while five stored mails
  // carry it. Comparing the two counts would therefore not tell whether the caller knows them all.
  auto known = db().get_mail_read_states("inbox", "a@x.pl", 100);
  ASSERT_TRUE(known) << known.error();

  auto others = db().get_other_mails_with_id_prefix(p, *known);
  ASSERT_TRUE(others) << others.error();
  // The archived mail has the prefix but is missing from the inbox list, so it is the one
  // returned, with its mailbox, account and unread state.
  EXPECT_EQ(*others, (std::vector<MailPlace>{{p + "3", false, "archive", "a@x.pl"}}));
  std::vector<MailReadState> fewer;
  // Leaves out two mails that do have the prefix. They must come back along with the archived one,
  // sorted by id in byte order: "2", "3", then "INBOX", as digits sort before letters.
  for (const MailReadState& m : *known)
    if (m.id != p + "2" && m.id != p + "INBOX.S1-1") fewer.push_back(m);
  others = db().get_other_mails_with_id_prefix(p, fewer);
  ASSERT_TRUE(others) << others.error();
  EXPECT_EQ(*others, (std::vector<MailPlace>{{p + "2", true, "inbox", "a@x.pl"}, {p + "3", false, "archive", "a@x.pl"},
                                             {p + "INBOX.S1-1", true, "inbox", "a@x.pl"}}));
  // Now the archived mail is listed in the inbox too, so a fresh read of the states covers the
  // whole prefix and nothing is left to report.
  ASSERT_TRUE(testing::exec_sql(db(), "UPDATE mails SET mailbox_type = 'inbox' WHERE id = '" + p + "3'"));
  known = db().get_mail_read_states("inbox", "a@x.pl", 100);
  ASSERT_TRUE(known) << known.error();
  others = db().get_other_mails_with_id_prefix(p, *known);
  ASSERT_TRUE(others) << others.error();
  EXPECT_EQ(*others, std::vector<MailPlace>{});
  // A prefix whose last bytes cannot be raised reaches to the end of the ids.
  others = db().get_other_mails_with_id_prefix(p + "\xff\xff", {});
  ASSERT_TRUE(others) << others.error();
  EXPECT_EQ(*others, (std::vector<MailPlace>{{p + "\xff\xff" "1", true, "inbox", "a@x.pl"}}));
}

// Ids that are not stored are skipped without an error and not counted: three ids go in, two mails
// are removed.
TEST_F(FetchedMailsTest, DeleteByIdsTakesRowsAndIndexTogether) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(db().save_mail(sample_mail(id)));
  std::vector<std::string> ids = {"a", "c", "missing"};
  auto n = db().delete_mails(ids);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(testing::store_consistency_problems(db()), "");
  EXPECT_EQ(value_of(db(), "SELECT group_concat(id) FROM mails"), "b");
  // An empty list is a valid call that succeeds with 0 and must not be taken as "all mails".
  EXPECT_EQ(*db().delete_mails(std::vector<std::string>{}), 0u);
}

}  // namespace
}  // namespace velmora
