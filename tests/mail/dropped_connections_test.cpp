// Servers that go away at the worst moment: a "* BYE" greeting and a close, a close straight after the TLS
// handshake, a reset in the middle of a command. Reading such a connection makes the TLS library write an
// alert into a socket the peer has closed; no such write may end the process. Every command fails with its
// connection text, and the background watcher keeps trying.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "mail/background_fetch.h"
#include "peers/dovecot_suite.h"
#include "peers/tls_script_server.h"
#include "support/command_fixture.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using peers::ScriptStep;

struct Fault {
  const char* what;
  std::vector<ScriptStep> steps;
  bool logged_in;  // the fault strikes after LOGIN was accepted
};

std::vector<Fault> faults() {
  return {
      {"BYE greeting, then close", {peers::send("* BYE going down for maintenance\r\n"), peers::cut()}, false},
      {"close straight after the handshake", {peers::cut()}, false},
      {"reset in the middle of a command",
       {peers::send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n"), peers::expect("LOGIN"),
        peers::send("{tag} OK logged in\r\n"), peers::expect(""), peers::reset()},
       true},
  };
}

class DroppedConnections : public testing::CommandTest {
 protected:
  static void SetUpTestSuite() {
    auto suite = peers::DovecotSuite::make();  // the PKI the scripted servers use
    ASSERT_TRUE(suite) << suite.error();
    suite_ = std::move(*suite);
  }
  static void TearDownTestSuite() { suite_.reset(); }

  void SetUp() override {
    ASSERT_NE(suite_, nullptr);
    CommandTest::SetUp();
    app_->current_user.set("u1");
  }

  std::unique_ptr<peers::TlsScriptServer> serve(const Fault& fault) {
    auto s = peers::TlsScriptServer::start(suite_->pki().server, fault.steps);
    EXPECT_TRUE(s) << s.error();
    if (!s) return nullptr;
    auto db = DatabaseManager::open(app_->paths, std::string("u1"));
    EXPECT_TRUE(db) << db.error();
    AccountRecord a;
    a.id = "a1";
    a.email = kEmail;
    a.password = "secret";
    a.server = "localhost";
    a.port = (*s)->port();
    a.enabled = true;
    EXPECT_TRUE(db->save_account(a));
    EXPECT_TRUE(db->save_mailbox(MailboxRecord{"a1-inbox", "INBOX", "inbox", "a1", true, "", ""}));
    return std::move(*s);
  }

  static constexpr const char* kEmail = "user@example.test";
  static inline std::unique_ptr<peers::DovecotSuite> suite_;
};

TEST_F(DroppedConnections, EveryCommandFailsWithItsConnectionText) {
  const std::string login_failed = "Błąd logowania IMAP: connection closed by the server";
  struct Run {
    const char* command;
    nlohmann::json args;
    std::string before_login;  // the text when the server goes before answering LOGIN
    std::string logged_in;     // and when it goes during the command after it
  };
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.what);
    auto server = serve(fault);
    ASSERT_TRUE(server);
    const std::vector<Run> runs = {
        {"test_imap_connection",
         {{"email", kEmail}, {"password", "secret"}, {"server", "localhost"}, {"port", server->port()}, {"ssl", true}},
         "❌ Błąd połączenia IMAP: " + login_failed,
         "❌ Błąd połączenia IMAP: Błąd pobierania listy skrzynek: connection closed by the server"},
        {"sync_mailboxes_from_imap_for_account",
         {{"accountId", "a1"}},
         std::string("Błąd synchronizacji skrzynek dla konta ") + kEmail + ": " + login_failed,
         std::string("Błąd synchronizacji skrzynek dla konta ") + kEmail +
             ": Błąd pobierania listy skrzynek: connection closed by the server"},
        {"bidirectional_sync_mails",
         {{"mailboxId", "a1-inbox"}, {"accountEmail", kEmail}},
         "Błąd połączenia IMAP: Failed to connect to IMAP after 3 attempts. Last error: " + login_failed,
         "Błąd wyboru skrzynki INBOX: connection closed by the server"},
    };
    for (const Run& run : runs) {
      SCOPED_TRACE(run.command);
      const std::string e = err(run.command, run.args);
      const std::string& expected = fault.logged_in ? run.logged_in : run.before_login;
      EXPECT_TRUE(e.starts_with(expected)) << e;
    }
  }
  // Still here: the process lives and answers.
  EXPECT_EQ(ok("greet", {{"name", "x"}}).is_string(), true);
}

TEST_F(DroppedConnections, WatcherKeepsReconnecting) {
  BackgroundTimes times;
  times.first_scan = 10min;
  times.scan_interval = 10min;
  times.reconnect_pause = 50ms;
  times.first_retry_pause = 20ms;
  times.pause_after_handshake = 0ms;
  times.idle_slice = 50ms;
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.what);
    auto server = serve(fault);
    ASSERT_TRUE(server);
    WatcherRegistry registry;
    BackgroundFetch::Options options;
    options.times = times;
    BackgroundFetch fetch(*app_, options, registry);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fetch.ensure_idle_watchers());
    // Each dropped session is followed by another attempt, as after any dropped connection.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server->connections() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    fetch.stop();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_GE(server->connections(), 5);
    EXPECT_NE(log.find("[Background Idle] "), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace velmora
