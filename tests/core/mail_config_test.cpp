// The mail configuration and the OpenAI key lookup over a real user database.
#include <gtest/gtest.h>

#include "support/command_fixture.h"
#include "support/records_json.h"
#include "database/database.h"
#include "core/mail_config.h"

namespace velmora::testing {
namespace {

using nlohmann::json;

// Every test starts with the user "cfg" selected, since saving through the commands needs a user.
// A test about the absence of a user has to clear it first.
class MailConfig : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ok("set_current_user_id", {{"userId", "cfg"}});
  }
  void save_account(json account) { ok("save_account_to_db", {{"account", std::move(account)}}); }
};

TEST_F(MailConfig, NoUserAndEmptyUser) {
  // SetUp() has already chosen a user, so it is removed here to reach the error path. The expected
  // text is the dispatcher's no-user message behind a prefix for database initialisation.
  app_->current_user.set(std::nullopt);
  auto none = load_config_from_db(*app_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Błąd inicjalizacji bazy danych: Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy "
            "dostępnych.");
  // A user with nothing saved is not an error: the load succeeds with two empty lists.
  app_->current_user.set("cfg");
  auto empty = load_config_from_db(*app_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->accounts.empty());
  EXPECT_TRUE(empty->mailboxes.empty());
}

TEST_F(MailConfig, AccountsBecomeMailAccounts) {
  struct Case {
    const char* email;
    json smtp_server;
    json smtp_port;
    // An int, so that a row can hold a port beyond 16 bits: 65536 + 993 is 66529, and its low 16
    // bits alone would read as the valid port 993.
    int port;
    bool has_smtp;
    std::uint16_t smtp_port_out;
    bool error;       // of the IMAP settings
    bool smtp_error;  // of the SMTP settings; the IMAP side stays usable
  } cases[] = {
      {"a1@example.com", nullptr, nullptr, 993, false, 0, false, false},
      {"a2@example.com", "", nullptr, 993, false, 0, false, false},  // the store's "none"
      {"a3@example.com", "smtp.example.com", nullptr, 993, true, 465, false, false},
      {"a4@example.com", "smtp.example.com", 587, 143, true, 587, false, false},
      {"a5@example.com", "smtp.example.com", 587, 65536 + 993, true, 587, true, false},  // never truncated to 993
      {"a6@example.com", "smtp.example.com", 70000, 993, true, 465, false, true},
      {"a7@example.com", nullptr, nullptr, 0, false, 0, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto a = account_json("acc" + std::to_string(++n), c.email);
    // A null server and an empty one both lead to no SMTP settings. With a server but a null port,
    // the port becomes 465.
    a["smtp_server"] = c.smtp_server;
    a["smtp_port"] = c.smtp_port;
    a["port"] = c.port;
    save_account(a);
  }
  auto config = load_config_from_db(*app_);
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->accounts.size(), std::size(cases));
  // Pairing by index relies on the addresses rising from a1 to a7 in table order, which agrees
  // with both the order of saving and the order by e-mail. A new row should keep to that.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& a = config->accounts[i];
    EXPECT_EQ(a.email, c.email);
    EXPECT_EQ(a.password, "secret-pw");
    EXPECT_EQ(a.smtp.has_value(), c.has_smtp) << c.email;
    // For a rejected port such as 70000 only the error is checked, so the 465 in that row is never
    // compared.
    if (c.has_smtp && !c.smtp_error) {
      EXPECT_EQ(a.smtp->port, c.smtp_port_out) << c.email;
    }
    if (c.has_smtp) {
      EXPECT_EQ(a.smtp->config_error.has_value(), c.smtp_error) << c.email;
    }
    EXPECT_EQ(a.config_error.has_value(), c.error) << c.email;
    if (!c.error) {
      EXPECT_EQ(a.port, c.port) << c.email;
    }
  }
}

TEST_F(MailConfig, DisabledRecordsAreKeptWithTheirFlag) {
  auto a = account_json("acc1", "a@example.com");
  a["enabled"] = false;
  // The account goes in before its mailbox, because a mailbox whose account is unknown is refused
  // by the foreign key.
  save_account(a);
  auto m = mailbox_json("acc1-inbox", "acc1", "inbox");
  m["enabled"] = false;
  ok("save_mailbox_to_db", {{"mailbox", m}});
  auto config = load_config_from_db(*app_);
  ASSERT_TRUE(config);
  ASSERT_EQ(config->accounts.size(), 1u);
  ASSERT_EQ(config->mailboxes.size(), 1u);
  EXPECT_FALSE(config->accounts[0].enabled);
  EXPECT_FALSE(config->mailboxes[0].enabled);
}

TEST_F(MailConfig, OpenAiKeyLookupNeverLogsTheValue) {
  // This entry gives the failed lookup another key to report: the key's name must appear in the
  // output, but its value must not.
  ok("save_config_to_db", {{"config", config_json("c1", "ai_models_config", "{\"x\":1}")}});
  ::testing::internal::CaptureStdout();
  auto missing = get_openai_api_key_internal(*app_);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "OpenAI API key not configured");
  EXPECT_NE(out.find("ai_models_config"), std::string::npos);
  EXPECT_EQ(out.find("{\"x\":1}"), std::string::npos);

  ok("save_config_to_db", {{"config", config_json("c2", "openai_api_key", " sk-test-VALUE ")}});
  ::testing::internal::CaptureStdout();
  auto key = get_openai_api_key_internal(*app_);
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, " sk-test-VALUE ");  // as stored, untrimmed
  // The length counts the surrounding spaces: 13 characters of key plus 2 spaces make 15.
  EXPECT_NE(out.find("(length: 15)"), std::string::npos) << out;
  EXPECT_EQ(out.find("sk-test-VALUE"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora::testing
