// The page's thread view through dispatch: the list it shows and its rejections.
#include <gtest/gtest.h>

#include <string>

#include "support/command_fixture.h"
#include "support/records_json.h"

namespace velmora::testing {
namespace {

using nlohmann::json;

// Compared in full below, so it must arrive without the prefix that failed lookups carry.
const std::string kNoUser =
    "Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy dostępnych.";

class ThreadCommand : public CommandTest {
 protected:
  // Stores through the save command, so a current user is set before the first call. The recipient
  // is fixed; subject, sender and date tell the mails apart.
  void save(const std::string& id, const std::string& subject, const std::string& from, const std::string& date,
            bool sensitive = false) {
    json mail = mail_json(id, subject);
    mail["from_email"] = from;
    mail["to_email"] = "a@example.com";
    mail["date"] = date;
    mail["preview"] = "preview of " + id;
    mail["ai_sensitive"] = sensitive;
    ok("save_mail_to_db", {{"mail", mail}});
  }
};

TEST_F(ThreadCommand, ShowsTheThreadOldestFirstWithSensitiveMailIncluded) {
  ok("set_current_user_id", {{"userId", "thread-user"}});
  // Saved out of date order: a list in insertion order would give m3, m1, m2 and fail.
  save("m3", "Re: Plan", "Bob <bob@example.com>", "Tue, 12 Mar 2024 09:00:00 +0000");
  save("m1", "Plan", "a@example.com", "Mon, 04 Mar 2024 09:00:00 +0000");
  // Its subject differs in case from m3's and its sender has no display name, yet it must join the
  // thread.
  save("m2", "RE: plan", "bob@example.com", "Wed, 06 Mar 2024 09:00:00 +0000", /*sensitive=*/true);
  // Shares m2's sender and recipient but not the subject, so it must stay out of the list.
  save("x", "Other", "bob@example.com", "Wed, 06 Mar 2024 10:00:00 +0000");

  auto raw = call("get_email_thread_from_db", {{"mailId", "m3"}});
  ASSERT_TRUE(raw) << raw.error();
  auto list = json::parse(*raw);
  ASSERT_EQ(list.size(), 3u) << *raw;
  EXPECT_EQ(list[0]["id"], "m1");
  EXPECT_EQ(list[1]["id"], "m2");  // the page shows the user's own mail, sensitive or not
  EXPECT_EQ(list[2]["id"], "m3");
  // Written as a record: declaration order, from_name empty, no attachment flag from this schema.
  EXPECT_EQ(json::parse(*raw)[2], json::parse(R"({"id":"m3","subject":"Re: Plan","from_email":"Bob <bob@example.com>",
      "from_name":"","to_email":"a@example.com","date":"Tue, 12 Mar 2024 09:00:00 +0000","preview":"preview of m3",
      "is_unread":true,"has_attachment":false,"mailbox_type":"inbox"})"));
  // Parsed objects compare equal whatever their key order, so the order is checked on the raw
  // text.
  EXPECT_NE(raw->find(R"({"id":"m1","subject":"Plan","from_email":"a@example.com","from_name":"","to_email":)"),
            std::string::npos)
      << *raw;
}

TEST_F(ThreadCommand, RunsBeforeDispatchReturns) {
  ok("set_current_user_id", {{"userId", "thread-user"}});
  save("m1", "Plan", "a@example.com", "2024-03-04T09:00:00Z");
  bool replied = false;
  // A reply sent after dispatch returns would leave the flag false at the check below.
  commands::dispatch(*app_, "get_email_thread_from_db", {{"mailId", "m1"}}, [&](Result<std::string> r) {
    EXPECT_TRUE(r) << r.error();
    replied = true;
  });
  EXPECT_TRUE(replied);
}

TEST_F(ThreadCommand, Rejections) {
  // No user yet: the store's own text.
  EXPECT_EQ(err("get_email_thread_from_db", {{"mailId", "m1"}}), kNoUser);

  ok("set_current_user_id", {{"userId", "thread-user"}});
  EXPECT_EQ(err("get_email_thread_from_db", {{"mailId", "nope"}}),
            "Błąd pobierania historii wątku: NOT_FOUND: Email with id nope not found");
  // An empty id counts as present and reaches the lookup, hence the two spaces; a missing key is
  // refused earlier, as an argument error.
  EXPECT_EQ(err("get_email_thread_from_db", {{"mailId", ""}}),
            "Błąd pobierania historii wątku: NOT_FOUND: Email with id  not found");
  EXPECT_EQ(err("get_email_thread_from_db"),
            "invalid args `mailId` for command `get_email_thread_from_db`: command get_email_thread_from_db "
            "missing required key mailId");
  // rfind from position 0 can match only at the start, so the detail after this prefix is left
  // open.
  EXPECT_EQ(err("get_email_thread_from_db", {{"mailId", 7}}).rfind(
                "invalid args `mailId` for command `get_email_thread_from_db`: ", 0),
            0u);
}

}  // namespace
}  // namespace velmora::testing
