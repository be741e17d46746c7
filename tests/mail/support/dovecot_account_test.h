#pragma once
// Commands against one real Dovecot server shared by the suite: the current user "u1" with the account "a1"
// on that server, and the small helpers the mail suites have in common.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "connect/imap_connect.h"
#include "database/database.h"
#include "peers/dovecot_server.h"
#include "peers/dovecot_suite.h"
#include "support/command_fixture.h"

namespace velmora::testing {

// A small message as a delivery brings it, told apart by its subject.
inline std::string plain_message(const std::string& subject) {
  return "From: Alice <alice@example.test>\r\nTo: tester@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 15 Dec 2026 06:49:35 +0100\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\nHello.\r\n";
}

class DovecotAccountTest : public CommandTest {
 protected:
  static void SetUpTestSuite() {
    auto suite = peers::DovecotSuite::start();
    ASSERT_TRUE(suite) << suite.error();
    suite_ = std::move(*suite);
    server_ = &suite_->server();
  }
  static void TearDownTestSuite() {
    server_ = nullptr;
    suite_.reset();
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    CommandTest::SetUp();
    app_->current_user.set("u1");
    save_account(server_->port());
  }

  DatabaseManager store() {
    auto db = DatabaseManager::open(app_->paths, std::string("u1"));
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }
  // The account "a1" with the server's login, at `port` (the server's own, or a stand-in's).
  void save_account(std::uint16_t port) {
    AccountRecord a;
    a.id = "a1";
    a.email = server_->user();
    a.password = server_->password();
    a.server = "localhost";
    a.port = port;
    auto db = store();
    ASSERT_TRUE(db.save_account(a));
  }
  void configure(const std::string& id, const std::string& name, const std::string& type) {
    auto db = store();
    EXPECT_TRUE(db.save_mailbox(MailboxRecord{id, name, type, "a1", true, "", ""}));
  }
  // A session on the server itself (past any stand-in in front of it), to read its folders as they are.
  imap::ImapSession session() {
    imap::ConnectOptions o;
    o.pause_after_handshake = std::chrono::milliseconds(0);
    o.timeouts.io = std::chrono::seconds(10);
    auto s = imap::connect_to_imap({server_->user(), server_->password(), "localhost", server_->port()}, o);
    if (!s) throw std::runtime_error(s.error() + "\n" + server_->log());
    return std::move(*s);
  }
  // Unique per test and repetition, so that the shared folders (INBOX, Trash, ...) keep tests apart.
  static std::string subject(const std::string& what) {
    static int n = 0;
    return what + "-" + std::to_string(++n);
  }

  static inline std::unique_ptr<peers::DovecotSuite> suite_;
  static inline peers::DovecotServer* server_ = nullptr;
};

}  // namespace velmora::testing
