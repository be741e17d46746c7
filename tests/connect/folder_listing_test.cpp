// Folder listing and the IMAP settings test against scripted servers (the faults a real server will not make
// on demand), and the mailbox id a folder name derives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "connect/imap_connection_check.h"
#include "connect/mailbox_discovery.h"
#include "peers/dovecot_suite.h"
#include "peers/dovecot_server.h"
#include "peers/test_pki.h"
#include "peers/tls_script_server.h"

namespace velmora::imap {
namespace {

using namespace std::chrono_literals;
using peers::ScriptStep;

// Replacement works on characters, not bytes: "€" is three bytes but gives one "_", while the two
// bytes of "\xff\xfe", which form no character, give one "_" each. The id cannot be turned back
// into a folder name, since both the letter case and the separator are lost. An empty folder name
// leaves just the account part and the dash, "a1-".
TEST(DeriveMailboxId, ReplacesWhatIsNotALetterOrNumberThenLowerCases) {
  struct Case {
    const char* folder;
    const char* id;
  } cases[] = {
      {"INBOX", "a1-inbox"},
      {"INBOX.Sent", "a1-inbox_sent"},
      {"Sent", "a1-sent"},
      {"A/B", "a1-a_b"},
      {"a.b", "a1-a_b"},                          // two folders, one id
      {"Ważne Sprawy", "a1-ważne_sprawy"},        // Polish letters kept, lower-cased
      {"ŻÓŁĆ", "a1-żółć"},
      {"Über-Ordner_2", "a1-über-ordner_2"},      // "-" and "_" kept
      {"x€y", "a1-x_y"},                          // a three-byte character is one "_"
      {"٣ Ⅻ", "a1-٣_ⅻ"},                         // numbers of other scripts, letter numbers lower-cased
      {"Wa&AXw-ne", "a1-wa_axw-ne"},              // the server's modified UTF-7, taken as listed
      {"\xff\xfe", "a1-__"},                      // bytes that are not UTF-8
      {"", "a1-"},
  };
  for (const Case& c : cases) EXPECT_EQ(derive_mailbox_id("a1", c.folder), c.id) << c.folder;
}

// The refusal needs both halves of the pair: 993 passes with the switch on, and 143 passes with it
// off.
TEST(TlsSwitch, OnlyPort993WithoutTlsIsRefused) {
  auto refused = check_tls_switch(993, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Port 993 wymaga włączonego SSL/TLS");
  EXPECT_TRUE(check_tls_switch(993, true));
  EXPECT_TRUE(check_tls_switch(143, false));
}

// A plain TCP listener on a loopback port that greets in clear text and then waits.
class PlainServer {
 public:
  // When bind or listen fails, the constructor leaves fd_ at -1 and starts no thread, so a test
  // has to ask listening() before it relies on the server.
  explicit PlainServer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Allows the bind while connections of an earlier run on the same port still sit in TIME_WAIT,
    // which matters for the fixed port 993.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Serves one client at a time: a second one waits in the listen backlog until the first has
    // hung up. The loop ends when accept fails, which the destructor brings about.
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        const char greeting[] = "* OK plain IMAP ready\r\n";
        (void)!::write(c, greeting, sizeof greeting - 1);
        char buf[512];
        // Discards whatever the client sends, such as its TLS hello, until it hangs up. Closing
        // with unread input could reset the connection and lose the greeting before the client has
        // read it.
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
      }
    });
  }
  // The order matters. shutdown wakes a blocked accept, join waits for the thread, and only then
  // is the descriptor closed, so the thread never uses a number that was already given back. A
  // client that is still connected keeps the thread in read and the join waiting, so clients must
  // hang up first.
  ~PlainServer() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  int accepted() const { return accepted_; }

 private:
  // Set before the thread starts and left alone afterwards, so the thread reads it without a lock;
  // -1 means nothing is listening.
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The tests share one suite and take their certificates from it; the servers they talk to are
// started per test.
class FolderListing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto suite = peers::DovecotSuite::make();
    ASSERT_TRUE(suite) << suite.error();
    suite_ = std::move(*suite);
    pki_ = &suite_->pki();
  }
  // pki_ points into the suite, so it is cleared before the suite goes.
  static void TearDownTestSuite() {
    pki_ = nullptr;
    suite_.reset();
  }

  // Greets, accepts LOGIN, then plays `rest`.
  std::unique_ptr<peers::TlsScriptServer> serve(std::vector<ScriptStep> rest,
                                                const peers::CertAndKey* cert = nullptr) {
    // Every script gets the same opening, so a test lists only what follows a successful login. A
    // null `cert` means the certificate that clients accept; on a failed start the result is null
    // and the caller has to stop there.
    std::vector<ScriptStep> steps = {peers::send("* OK ready\r\n"), peers::expect("LOGIN"),
                                     peers::send("{tag} OK logged in\r\n")};
    steps.insert(steps.end(), rest.begin(), rest.end());
    auto s = peers::TlsScriptServer::start(cert ? *cert : pki_->server, std::move(steps));
    EXPECT_TRUE(s) << s.error();
    return s ? std::move(*s) : nullptr;
  }

  // No pause after the handshake, and a login limit below the I/O timeout, so a stuck login meets
  // its own limit first.
  static ConnectOptions quick() {
    ConnectOptions o;
    o.pause_after_handshake = 0ms;
    o.login_limit = 2s;
    o.timeouts.io = 5s;
    return o;
  }

  static inline std::unique_ptr<peers::DovecotSuite> suite_;
  static inline const peers::TestPki* pki_ = nullptr;
};


const std::string kListing =
    "* LIST (\\HasNoChildren) \".\" INBOX\r\n"
    "* LIST garbage\r\n"
    "* LIST (\\Noselect \\HasChildren) \".\" \"Archiwum 2024\"\r\n"
    "* LIST () NIL {5}\r\nA\"b\\c\r\n"
    "{tag} OK List completed\r\n";

// The switch is off here, yet the server speaks TLS and the listing works: off 993 the switch
// neither refuses the call nor turns TLS off.
TEST_F(FolderListing, NamesAreKeptInListedOrderAndUnreadableAnswersSkipped) {
  auto server = serve({peers::expect("LIST \"\" *"), peers::send(kListing), peers::expect("LOGOUT"),
                       peers::send("* BYE\r\n{tag} OK bye\r\n")});
  ASSERT_TRUE(server);
  auto names = list_mailbox_names_from_imap({"user@example.test", "secret", "localhost", server->port()}, false,
                                            quick());
  ASSERT_TRUE(names) << names.error();
  // The \Noselect folder is listed too, although it cannot be opened.
  EXPECT_EQ(*names, (std::vector<std::string>{"INBOX", "Archiwum 2024", "A\"b\\c"}));
  EXPECT_EQ(server->script_error(), "");
}

// How the listing and the settings test end when one step goes wrong.
TEST_F(FolderListing, EachFailedStepGivesItsText) {
  struct Case {
    const char* what;
    std::vector<ScriptStep> after_login;
    const char* prefix;
  };
  // A refused LOGOUT fails the whole call, even though the folders had already been listed.
  const std::vector<Case> cases = {
      {"LIST refused", {peers::expect("LIST"), peers::send("{tag} NO listing not allowed\r\n")},
       "Błąd pobierania listy skrzynek: "},
      {"LOGOUT refused",
       {peers::expect("LIST"), peers::send("{tag} OK done\r\n"), peers::expect("LOGOUT"),
        peers::send("{tag} BAD not now\r\n")},
       "Błąd wylogowania: "},
      {"connection cut during LIST", {peers::expect("LIST"), peers::cut()}, "Błąd pobierania listy skrzynek: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both entry points must give the same opening words for the same fault, so each case runs
    // twice, against a new server each time.
    for (bool settings_test : {false, true}) {
      auto server = serve(c.after_login);
      ASSERT_TRUE(server);
      std::string error;
      if (settings_test) {
        auto got = test_imap_connection_real("user@example.test", "secret", "localhost", server->port(), true,
                                             quick());
        ASSERT_FALSE(got) << *got;
        error = got.error();
      } else {
        auto got = list_mailbox_names_from_imap({"user@example.test", "secret", "localhost", server->port()}, true,
                                                quick());
        ASSERT_FALSE(got);
        error = got.error();
      }
      // Only the opening is compared; the rest carries the cause.
      EXPECT_TRUE(error.starts_with(c.prefix)) << error;
    }
  }
}

// The text speaks of 30 seconds though the limit here is 300 ms, so it is not built from
// login_limit.
TEST_F(FolderListing, LoginThatNeverAnswersRunsOutOfTime) {
  auto server = peers::TlsScriptServer::start(pki_->server, {peers::send("* OK ready\r\n"), peers::expect("LOGIN"),
                                                             peers::hang()});
  ASSERT_TRUE(server) << server.error();
  ConnectOptions o = quick();
  o.login_limit = 300ms;
  auto listed = list_mailbox_names_from_imap({"u", "p", "localhost", (*server)->port()}, true, o);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Timeout logowania IMAP - serwer nie odpowiedział w ciągu 30 sekund");
  auto tested = test_imap_connection_real("u", "p", "localhost", (*server)->port(), true, o);
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error(), "Timeout logowania IMAP - serwer nie odpowiedział w ciągu 30 sekund");
}

// The count is of LIST answers, not of readable names: the listing that yields three names above
// is reported as 4. No folders at all is still a success, with 0.
TEST_F(FolderListing, SettingsTestCountsEveryListAnswerAndShowsTheSwitch) {
  struct Case {
    std::string listing;
    bool ssl;
    const char* expected;
  };
  const Case cases[] = {
      {kListing, false, "znaleziono 4 skrzynek, SSL: false"},  // the unreadable answer counts too
      {"{tag} OK nothing here\r\n", true, "znaleziono 0 skrzynek, SSL: true"},
  };
  for (const Case& c : cases) {
    auto server = serve({peers::expect("LIST \"\" *"), peers::send(c.listing), peers::expect("LOGOUT"),
                         peers::send("* BYE\r\n{tag} OK bye\r\n")});
    ASSERT_TRUE(server);
    auto got = test_imap_connection_real("user@example.test", "secret", "localhost", server->port(), c.ssl, quick());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "✅ Połączenie IMAP z localhost:" + std::to_string(server->port()) +
                        " dla user@example.test - OK (" + c.expected + ")");
  }
}

TEST_F(FolderListing, CertificatesThatDoNotProveTheServerAreRefused) {
  // One certificate fails on its issuer, the other on its host name, so a client that checked only
  // one of the two would fail this test.
  for (const peers::CertAndKey* cert : {&pki_->untrusted, &pki_->wrong_host}) {
    auto server = serve({}, cert);
    ASSERT_TRUE(server);
    auto got = test_imap_connection_real("user@example.test", "secret", "localhost", server->port(), true, quick());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Błąd połączenia TLS: ")) << got.error();
    EXPECT_TRUE(server->received().empty()) << "nothing may be sent to an unproven server";
  }
}

// The switch is off and the port is not 993, so nothing refuses early; the client begins TLS all
// the same and trips over the clear-text greeting.
TEST_F(FolderListing, PlainTextServerFailsAtTls) {
  auto port = peers::free_loopback_port();
  ASSERT_TRUE(port);
  PlainServer plain(*port);
  ASSERT_TRUE(plain.listening());
  auto got = test_imap_connection_real("user@example.test", "secret", "127.0.0.1", *port, false, quick());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Błąd połączenia TLS: ")) << got.error();
}

TEST_F(FolderListing, Port993WithoutTlsIsRefusedOnlyOnceTheServerAnswers) {
  {
    // The inner block ends the listener's life before the last call below, which needs port 993
    // closed.
    PlainServer plain(993);
    // Ports below 1024 usually need extra rights, and another program may hold this one. The skip
    // leaves the whole test, the part after the block included.
    if (!plain.listening()) GTEST_SKIP() << "cannot listen on port 993 here";
    auto got = test_imap_connection_real("user@example.test", "secret", "127.0.0.1", 993, false, quick());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Port 993 wymaga włączonego SSL/TLS");
    // The folder listing refuses before it opens anything.
    auto listed = list_mailbox_names_from_imap({"u", "p", "127.0.0.1", 993}, false, quick());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "Port 993 wymaga włączonego SSL/TLS");
    // Gives the accepting thread time to count a connection that the listing might have opened;
    // read at once, the count could miss it.
    std::this_thread::sleep_for(100ms);
    // The one connection is the settings test's, which connects first and checks the switch
    // afterwards.
    EXPECT_EQ(plain.accepted(), 1);
  }
  // With nobody listening, the TCP error comes before the switch is looked at.
  auto got = test_imap_connection_real("user@example.test", "secret", "127.0.0.1", 993, false, quick());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Błąd połączenia TCP: ")) << got.error();
}

}  // namespace
}  // namespace velmora::imap
