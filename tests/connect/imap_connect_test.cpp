// Opening sessions: TLS checks before LOGIN, the LOGIN limit, and the retry schedule with its texts.
#include "connect/imap_connect.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include <fmt/core.h>

#include "peers/dovecot_suite.h"
#include "peers/dovecot_server.h"
#include "peers/test_pki.h"
#include "peers/tls_script_server.h"

namespace velmora::imap {
namespace {

using namespace std::chrono_literals;
using peers::ScriptStep;

// One suite serves all the tests here, for its certificates and for the directory in which most of
// the Dovecot servers run. A test that counts log lines needs a directory of its own.
class ImapConnectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto suite = peers::DovecotSuite::make();
    ASSERT_TRUE(suite) << suite.error();
    suite_ = std::move(*suite);
    pki_ = &suite_->pki();
  }
  static void TearDownTestSuite() {
    pki_ = nullptr;
    suite_.reset();
  }

  // A scripted server that greets and accepts any LOGIN.
  static std::vector<ScriptStep> accepting() {
    // Used where the client itself should fail: since this server would take any login, a failure
    // cannot be blamed on its answer. The hang at the end keeps it from being the one that closes
    // the connection.
    return {peers::send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n"), peers::expect("LOGIN"),
            peers::send("{tag} OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] logged in\r\n"), peers::hang()};
  }

  // Null after a failed start, with the reason already recorded as a test failure; callers assert
  // on the pointer before using it.
  std::unique_ptr<peers::TlsScriptServer> script(const peers::CertAndKey& cert, std::vector<ScriptStep> steps) {
    auto s = peers::TlsScriptServer::start(cert, std::move(steps));
    EXPECT_TRUE(s) << s.error();
    return s ? std::move(*s) : nullptr;
  }

  static inline std::unique_ptr<peers::DovecotSuite> suite_;
  static inline const peers::TestPki* pki_ = nullptr;
};


TEST_F(ImapConnectTest, LogsInToDovecotAfterTheHandshakePause) {
  auto dovecot = peers::DovecotServer::start(suite_->dir(), pki_->server);
  ASSERT_TRUE(dovecot) << dovecot.error();
  ImapAccount account{(*dovecot)->user(), (*dovecot)->password(), "localhost", (*dovecot)->port()};
  auto start = Clock::now();
  // Default options on purpose: they hold the 500 ms pause after the handshake that the lower time
  // bound checks.
  auto session = connect_to_imap(account);
  auto took = Clock::now() - start;
  ASSERT_TRUE(session) << session.error() << "\n" << (*dovecot)->log();
  EXPECT_GE(took, 500ms);
  EXPECT_TRUE(session->has_capability("IDLE"));
  EXPECT_TRUE(session->select("INBOX"));
  EXPECT_TRUE(session->logout());

  // The same server reached by its address: the certificate's IP entry is what is checked.
  account.imap_server = "127.0.0.1";
  auto by_address = connect_to_imap(account);
  ASSERT_TRUE(by_address) << by_address.error();
  EXPECT_TRUE(by_address->logout());
}

TEST_F(ImapConnectTest, CertificateProblemsFailBeforeLogin) {
  struct Case {
    const char* name;
    peers::CertAndKey cert;
    std::string host;
    // Part of OpenSSL's own wording for the failed check. It tells the three causes apart, which
    // the shared opening of the error does not.
    const char* detail;
  };
  // The first and third cases use the same certificate and differ only in the host asked for: a
  // name is checked against the certificate's names, an address against its IP entries, and each
  // mismatch has its own text.
  const Case cases[] = {
      {"wrong host", pki_->wrong_host, "localhost", "hostname mismatch"},
      {"untrusted CA", pki_->untrusted, "localhost", "unable to get local issuer certificate"},
      {"address not in certificate", pki_->wrong_host, "127.0.0.1", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = script(c.cert, accepting());
    ASSERT_TRUE(server);
    ImapAccount account{"user@example.test", "secret", c.host, server->port()};
    ConnectOptions options;
    options.pause_after_handshake = 0ms;
    auto session = connect_to_imap(account, options);
    ASSERT_FALSE(session);
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(session.error().rfind("Błąd połączenia TLS: TLS handshake failed: ", 0), 0u) << session.error();
    EXPECT_NE(session.error().find("certificate verify failed"), std::string::npos) << session.error();
    EXPECT_NE(session.error().find(c.detail), std::string::npos) << session.error();
    // An empty record shows that the certificate was judged before LOGIN, so the password had not
    // left the client.
    EXPECT_TRUE(server->received().empty()) << "nothing may be sent to an unverified server";
  }
}

// TLS begun with a port that speaks IMAP in plain text: the failure says so and names the TLS port to use,
// at the server's greeting; the same server's TLS port logs in. What greets otherwise gets no such words.
TEST_F(ImapConnectTest, PlainTextPortIsNamedAtItsGreeting) {
  peers::DovecotOptions with_plain;
  with_plain.plain_listener = true;
  peers::TempDir dir;  // a log of its own: the logins counted below are this server's only
  auto dovecot = peers::DovecotServer::start(dir.path(), pki_->server, with_plain);
  ASSERT_TRUE(dovecot) << dovecot.error();
  // A server of another protocol: it greets, but not as IMAP does.
  auto other = peers::TlsScriptServer::start_plain({peers::send("SSH-2.0-OpenSSH_9.2\r\n"), peers::hang()});
  ASSERT_TRUE(other) << other.error();
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string error;  // empty: logged in
  };
  const std::uint16_t plain = (*dovecot)->plain_port();
  // The last two cases fail in the same TLS step. For the other protocol the expected text goes
  // straight from "TLS:" to "TLS handshake failed", so a hint about the port put in between would
  // fail the prefix check.
  const Case cases[] = {
      {"TLS port", (*dovecot)->port(), ""},
      {"plain-text port",
       plain,
       fmt::format("Błąd połączenia TLS: serwer na porcie {} wita się otwartym tekstem (IMAP bez TLS albo ze STARTTLS), "
                   "a połączenie IMAP jest zawsze szyfrowane TLS od pierwszego bajtu, niezależnie od przełącznika "
                   "SSL/TLS: podaj port IMAP z TLS (zwykle 993): TLS handshake failed: ",
                   plain)},
      {"another protocol", (*other)->port(), "Błąd połączenia TLS: TLS handshake failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImapAccount account{(*dovecot)->user(), (*dovecot)->password(), "localhost", c.port};
    ConnectOptions options;
    options.pause_after_handshake = 0ms;
    auto session = connect_to_imap(account, options);
    if (c.error.empty()) {
      ASSERT_TRUE(session) << session.error();
      EXPECT_TRUE(session->logout());
      continue;
    }
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().starts_with(c.error)) << session.error();
    // OpenSSL's words for a first record that is not TLS, which is how a clear-text greeting looks
    // to it. They stay in the error behind the hint.
    EXPECT_NE(session.error().find("wrong version number"), std::string::npos) << session.error();
  }
  // Only the TLS port saw a login: nothing of it went out in plain text.
  const std::string log = (*dovecot)->log();
  std::size_t logins = 0;
  // Stepping one character past each hit keeps find from returning the same one again. One login
  // is expected, from the "TLS port" case, the only one that gets a session.
  for (std::size_t at = 0; (at = log.find("Login: user=<", at)) != std::string::npos; ++at) ++logins;
  EXPECT_EQ(logins, 1u) << log;
}

TEST_F(ImapConnectTest, LoginLimitEndsAHangingLogin) {
  auto server = script(pki_->server, {peers::send("* OK ready\r\n"), peers::expect("LOGIN"), peers::hang()});
  ASSERT_TRUE(server);
  ImapAccount account{"user@example.test", "secret", "localhost", server->port()};
  ConnectOptions options;
  // The pause keeps its default, as the limit starts only after it: 500 ms and 1 s make the 1500
  // ms checked below. The upper bound shows that the limit ended the wait, not some longer
  // timeout.
  options.login_limit = 1s;
  auto start = Clock::now();
  auto session = connect_to_imap(account, options);
  auto took = Clock::now() - start;
  ASSERT_FALSE(session);
  // The seconds in the text come from login_limit, here 1s.
  EXPECT_EQ(session.error(), "Błąd logowania IMAP (timeout 1s): timed out waiting for the server");
  EXPECT_GE(took, 1500ms);  // the 500 ms pause, then the limit
  EXPECT_LT(took, 5s);
}

// Whatever goes wrong between the handshake and the end of LOGIN is reported as a login error, a
// BYE in place of the greeting included. The whole text is compared, so the server's own words
// must come through unchanged.
TEST_F(ImapConnectTest, LoginTextsCarryTheCause) {
  struct Case {
    const char* name;
    std::vector<ScriptStep> steps;
    std::string password;
    std::string error;
  };
  std::vector<Case> cases = {
      {"refused",
       {peers::send("* OK ready\r\n"), peers::expect("LOGIN"),
        peers::send("{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"), peers::hang()},
       "secret",
       "Błąd logowania IMAP: LOGIN failed: NO [AUTHENTICATIONFAILED] Authentication failed."},
      // The pause lets the BYE arrive before the close, as a server that closes gracefully does.
      {"greeting BYE", {peers::send("* BYE too many connections\r\n"), peers::pause(300ms), peers::cut()}, "secret",
       "Błąd logowania IMAP: connection closed by the server (BYE too many connections)"},
      {"line break in password", accepting(), "sec\r\nret", "Błąd logowania IMAP: password contains CR, LF or NUL"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = script(pki_->server, c.steps);
    ASSERT_TRUE(server);
    ImapAccount account{"user@example.test", c.password, "localhost", server->port()};
    ConnectOptions options;
    options.pause_after_handshake = 0ms;
    auto session = connect_to_imap(account, options);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), c.error);
  }
}

// Sent as it stands, this password would end the LOGIN line after "x" and make "A2 DELETE INBOX" a
// command of its own.
TEST_F(ImapConnectTest, LineBreakInPasswordIsNeverSent) {
  auto server = script(pki_->server, accepting());
  ASSERT_TRUE(server);
  ImapAccount account{"user@example.test", "x\r\nA2 DELETE INBOX", "localhost", server->port()};
  ConnectOptions options;
  options.pause_after_handshake = 0ms;
  ::testing::internal::CaptureStdout();
  // The retrying connector does not single out this error: it tries again, although the same
  // password is bound to be refused again.
  auto session = connect_to_imap_with_retry(account, 2, options);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(),
            "Failed to connect to IMAP after 2 attempts. Last error: Błąd logowania IMAP: password contains CR, LF "
            "or NUL");
  // Two connections and nothing received: each attempt gets through the handshake, and the
  // password is refused before any part of LOGIN is written.
  EXPECT_EQ(server->connections(), 2);
  EXPECT_TRUE(server->received().empty());
  // The attempts are logged to stdout, so the log is searched for the password's text too.
  EXPECT_EQ(out.find("DELETE"), std::string::npos);
}

// Three attempts have two waits between them, 1000 ms and 2000 ms, hence at least 3 s. There is
// none after the last attempt: another wait of 2 s or more would break the upper bound of 5 s.
TEST_F(ImapConnectTest, RetriesAClosedPortOnSchedule) {
  // Only the number is taken and nothing listens on it, so each attempt is refused at once and the
  // time measured is nearly all waiting.
  auto port = peers::free_loopback_port();
  ASSERT_TRUE(port);
  ImapAccount account{"user@example.test", "secret", "127.0.0.1", *port};
  ::testing::internal::CaptureStdout();
  auto start = Clock::now();
  auto session = connect_to_imap_with_retry(account, 3);
  auto took = Clock::now() - start;
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(session);
  // 111 is ECONNREFUSED on Linux; other systems number it differently.
  const std::string refused = "Błąd połączenia TCP: Connection refused (os error 111)";
  EXPECT_EQ(session.error(), "Failed to connect to IMAP after 3 attempts. Last error: " + refused);
  // The entire output is compared, so an extra line printed anywhere on this path fails the test.
  EXPECT_EQ(out,
            "[IMAP] Connection attempt 1 failed: " + refused +
                "\n"
                "[IMAP] Retry attempt 1 after 1000ms delay\n"
                "[IMAP] Connection attempt 2 failed: " +
                refused +
                "\n"
                "[IMAP] Retry attempt 2 after 2000ms delay\n"
                "[IMAP] Connection attempt 3 failed: " +
                refused + "\n");
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 5s);
}

// A refused password is retried like any other failure, so one call costs the server three failed
// logins.
TEST_F(ImapConnectTest, WrongPasswordTriesThreeTimesAndNeverLogsIt) {
  auto dovecot = peers::DovecotServer::start(suite_->dir(), pki_->server);
  ASSERT_TRUE(dovecot) << dovecot.error();
  ImapAccount account{(*dovecot)->user(), "Wr0ngPassw0rd", "localhost", (*dovecot)->port()};
  ConnectOptions options;
  options.pause_after_handshake = 0ms;
  ::testing::internal::CaptureStdout();
  auto session = connect_to_imap_with_retry(account, 3, options);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().rfind("Failed to connect to IMAP after 3 attempts. Last error: Błąd logowania IMAP: "
                                  "LOGIN failed: NO [AUTHENTICATIONFAILED]",
                                  0),
            0u)
      << session.error();
  for (const char* line : {"[IMAP] Connection attempt 1 failed: Błąd logowania IMAP: LOGIN failed: NO",
                           "[IMAP] Retry attempt 1 after 1000ms delay", "[IMAP] Connection attempt 3 failed: "})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // Neither the log nor the returned error may show the password, as both can end up where others
  // read them.
  EXPECT_EQ(out.find("Wr0ngPassw0rd"), std::string::npos);
  EXPECT_EQ(session.error().find("Wr0ngPassw0rd"), std::string::npos);
}

// With no attempt made there is no last error, so the text ends after the colon. The server would
// have accepted a login, and its count of 0 shows that none was tried.
TEST_F(ImapConnectTest, ZeroAttemptsTriesNothing) {
  auto server = script(pki_->server, accepting());
  ASSERT_TRUE(server);
  ImapAccount account{"user@example.test", "secret", "localhost", server->port()};
  auto session = connect_to_imap_with_retry(account, 0);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Failed to connect to IMAP after 0 attempts. Last error: ");
  EXPECT_EQ(server->connections(), 0);
}

TEST_F(ImapConnectTest, UnknownHostIsATcpError) {
  // The ending .invalid is reserved and never resolves, so the test does not depend on the
  // network. The words after the prefix are the resolver's and are not compared.
  ImapAccount account{"user@example.test", "secret", "no-such-host.invalid", 993};
  auto session = connect_to_imap(account);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().rfind("Błąd połączenia TCP: failed to resolve no-such-host.invalid: ", 0), 0u)
      << session.error();
}

}  // namespace
}  // namespace velmora::imap
