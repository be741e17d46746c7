// The dispatcher and argument reading, through dispatch() with JSON in and JSON out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/command_fixture.h"

namespace velmora::testing {
namespace {

using nlohmann::json;

// The whole text is compared, so any change of wording in the program has to be made here too.
const std::string kNoUser =
    "Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy dostępnych.";

class Dispatch : public CommandTest {};

TEST_F(Dispatch, UnknownNamesAreRefusedExactly) {
  for (const char* name : {"Get_agents_from_db", "get_agents_from_db ", "get_agents", "", "nope"}) {
    // Starting from true means the false checked below can only have come from dispatch().
    bool handled = true;
    std::string text;
    // The text is read straight after this call with no wait on the pool, so the refusal has to
    // reach the callback before dispatch() returns. ASSERT_FALSE leaves only the lambda, and text
    // then stays empty and fails the comparison.
    handled = commands::dispatch(*app_, name, json::object(), [&](Result<std::string> r) {
      ASSERT_FALSE(r);
      text = r.error();
    });
    EXPECT_FALSE(handled) << name;
    EXPECT_EQ(text, std::string("Command ") + name + " not found");
  }
}

TEST_F(Dispatch, ArgumentFaultsNameKeyAndCommand) {
  // Each row pairs one command and its arguments with the complete error. The limit rows surround
  // the u32 range: -1 lies below it, and 4294967296 is one more than the largest value,
  // 4294967295.
  struct Case {
    const char* command;
    json args;
    std::string text;
  } cases[] = {
      {"get_mails_from_db", {{"mailboxType", "inbox"}, {"accountEmail", "a@b"}},
       "invalid args `limit` for command `get_mails_from_db`: command get_mails_from_db missing required key limit"},
      {"get_mails_from_db", {{"mailboxType", "inbox"}, {"accountEmail", "a@b"}, {"limit", -1}},
       "invalid args `limit` for command `get_mails_from_db`: invalid value: integer `-1`, expected u32"},
      {"get_mails_from_db", {{"mailboxType", "inbox"}, {"accountEmail", "a@b"}, {"limit", 2.5}},
       "invalid args `limit` for command `get_mails_from_db`: invalid type: floating point `2.5`, expected u32"},
      {"get_mails_from_db", {{"mailboxType", "inbox"}, {"accountEmail", "a@b"}, {"limit", "500"}},
       "invalid args `limit` for command `get_mails_from_db`: invalid type: string \"500\", expected u32"},
      {"get_mails_from_db", {{"mailboxType", "inbox"}, {"accountEmail", "a@b"}, {"limit", nullptr}},
       "invalid args `limit` for command `get_mails_from_db`: invalid type: null, expected u32"},
      {"get_mails_from_db", {{"mailboxType", "inbox"}, {"accountEmail", "a@b"}, {"limit", json::parse("4294967296")}},
       "invalid args `limit` for command `get_mails_from_db`: invalid value: integer `4294967296`, expected u32"},
      // The first faulty argument in the listed order is the one named.
      {"get_mails_from_db", {{"accountEmail", 5}, {"limit", "x"}},
       "invalid args `mailboxType` for command `get_mails_from_db`: command get_mails_from_db missing required key mailboxType"},
      {"set_mail_ai_sensitive_in_db", {{"mailId", "m"}, {"aiSensitive", 1}},
       "invalid args `aiSensitive` for command `set_mail_ai_sensitive_in_db`: invalid type: integer `1`, expected a boolean"},
      {"set_current_user_id", {{"userId", 7}},
       "invalid args `userId` for command `set_current_user_id`: invalid type: integer `7`, expected a string"},
      {"save_mailbox_to_db", json::object(),
       "invalid args `mailbox` for command `save_mailbox_to_db`: command save_mailbox_to_db missing required key mailbox"},
  };
  // No user is set in this test, yet the errors name an argument and not the missing user.
  // Arguments must therefore be read before the user's database is asked for.
  for (const auto& c : cases) EXPECT_EQ(err(c.command, c.args), c.text) << c.command << " " << c.args.dump();
  // Nothing was opened or created for any of them.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(Dispatch, StorageCommandWithoutAnyUserGivesTheNoUserText) {
  for (const char* name : {"get_agents_from_db", "get_contacts_from_db", "get_accounts_from_db",
                           "get_all_mails_from_db", "get_mail_counters_from_db", "clear_database"})
    EXPECT_EQ(err(name), kNoUser) << name;
  // A limit of 0 is a valid u32, so argument reading succeeds and the call gets as far as the
  // missing user.
  EXPECT_EQ(err("get_mails_from_db", {{"mailboxType", "inbox"}, {"accountEmail", "a"}, {"limit", 0}}), kNoUser);
}

TEST_F(Dispatch, ExtraKeysAndNonObjectArgumentsAreTolerated) {
  ok("set_current_user_id", {{"userId", "u1"}, {"unexpected", {1, 2, 3}}});
  // The id set by the previous call comes back although the arguments are an array here and null
  // below. The command needs no argument, so neither form is an error.
  EXPECT_EQ(ok("get_current_user_id", json::array()), "u1");
  EXPECT_EQ(ok("get_current_user_id", nullptr), "u1");
}

TEST_F(Dispatch, ConcurrentInvocationsEachGetTheirOwnReply) {
  ok("set_current_user_id", {{"userId", "conc"}});
  // Callbacks may run on several pool threads at once, so both counters are atomic.
  std::atomic<int> replies{0};
  std::atomic<int> failures{0};
  constexpr int kCalls = 24;
  for (int i = 0; i < kCalls; ++i) {
    const char* name = i % 2 ? "get_agents_from_db" : "get_accounts_from_db";
    // The lambda holds references to the local counters, so wait_idle() has to return before they
    // go out of scope. A failed result is counted without being dereferenced, because the test of
    // r comes first.
    commands::dispatch(*app_, name, json::object(), [&](Result<std::string> r) {
      if (!r || !json::parse(*r).is_array()) ++failures;
      ++replies;
    });
  }
  app_->pool().wait_idle();
  // A lost reply would leave fewer than 24 and a doubled one would give more. Even values of i ask
  // for accounts and odd ones for agents, 12 calls each.
  EXPECT_EQ(replies.load(), kCalls);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace velmora::testing
