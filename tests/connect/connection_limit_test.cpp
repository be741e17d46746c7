// Telling a server's refusal for too many connections from other failures, and the room makers that the
// user's connection asks when it meets one (against a Dovecot that allows the user one connection).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connect/connection_limit.h"
#include "peers/dovecot_suite.h"

namespace velmora::imap {
namespace {

TEST(ConnectionLimit, RefusalTexts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      // As the connectors word them, with the servers' own answers inside.
      {"Błąd logowania IMAP: LOGIN failed: NO [LIMIT] Maximum number of connections from user+IP exceeded "
       "(mail_max_userip_connections=5)", true},
      {"Błąd logowania IMAP: connection closed by the server (BYE Maximum number of connections from user+IP "
       "exceeded (mail_max_userip_connections=10))", true},
      {"Błąd logowania IMAP: LOGIN failed: NO [ALERT] Too many simultaneous connections. (Failure)", true},
      {"Błąd logowania IMAP: connection closed by the server (BYE Too many connections from your IP address)", true},
      {"Błąd logowania IMAP: LOGIN failed: NO Too many open sessions for this account", true},
      {"Failed to connect to IMAP after 3 attempts. Last error: Błąd logowania IMAP: LOGIN failed: NO Connection "
       "limit reached", true},
      {"Błąd logowania IMAP: LOGIN failed: NO [LIMIT] too many concurrent connections", true},
      // Other failures, some of them with the same words.
      {"Błąd logowania IMAP: LOGIN failed: NO [AUTHENTICATIONFAILED] Authentication failed.", false},
      {"Błąd logowania IMAP: LOGIN failed: NO Too many failed login attempts, try again later", false},
      {"Błąd IDLE: connection closed by the server (BYE Too many invalid IMAP commands.)", false},
      {"Błąd połączenia TCP: Connection refused", false},
      {"Błąd połączenia TLS: Connection reset by peer", false},
      {"Błąd logowania IMAP (timeout 30s): timed out", false},
      {"Too many. Connections elsewhere are fine", false},
      {"", false},
  };
  for (const auto& [text, refused] : cases) EXPECT_EQ(is_connection_limit_refusal(text), refused) << text;
}

TEST(ConnectionLimit, RoomMakersAreAskedWhileRegistered) {
  const ImapAccount account{"ewa@example.test", "secret", "imap.example.test", 993};
  std::atomic<int> asked{0};
  EXPECT_FALSE(make_room_for(account)) << "no maker yet";
  {
    RoomMakerRegistration gives([&](const ImapAccount& a) {
      ++asked;
      return a.email == "ewa@example.test";
    });
    RoomMakerRegistration holds_nothing([&](const ImapAccount&) {
      ++asked;
      return false;
    });
    EXPECT_TRUE(make_room_for(account));
    EXPECT_EQ(asked, 2);
    RoomMakerRegistration moved = std::move(gives);
    EXPECT_TRUE(make_room_for(account));
    EXPECT_EQ(asked, 4);
    moved.reset();
    EXPECT_FALSE(make_room_for(account));
    EXPECT_EQ(asked, 5);
  }
  EXPECT_FALSE(make_room_for(account));
  EXPECT_EQ(asked, 5);
}

// The server allows the user one connection, and the watchers hold it: the user's connection is refused,
// asks the room makers, and gets it once they gave it up; without one to give it up, the refusal stands.
TEST(ConnectionLimit, TheUsersConnectionGetsTheRoomTheWatchersGiveUp) {
  peers::DovecotOptions options;
  options.max_userip_connections = 1;
  auto suite = peers::DovecotSuite::start(options);
  ASSERT_TRUE(suite) << suite.error();
  peers::DovecotServer& server = (*suite)->server();
  const ImapAccount account{server.user(), server.password(), "localhost", server.port()};
  ConnectOptions quick;
  quick.pause_after_handshake = std::chrono::milliseconds(0);
  using Connect = std::function<Result<ImapSession>()>;
  struct Case {
    const char* what;
    Connect connect;
    bool maker;
  };
  const std::vector<Case> cases = {
      {"one attempt and one more", [&] { return connect_to_imap_making_room(account, quick, std::chrono::milliseconds(100)); },
       true},
      {"the retrying connector", [&] { return connect_to_imap_with_retry(account, 3, quick); }, true},
      {"one attempt, nobody to give room", [&] { return connect_to_imap_making_room(account, quick); }, false},
  };
  for (const Case& c : cases) {
    std::mutex mutex;
    std::optional<ImapSession> watcher;
    auto held = connect_to_imap(account, quick);
    ASSERT_TRUE(held) << held.error();
    watcher = std::move(*held);
    int asked = 0;
    std::optional<RoomMakerRegistration> maker;
    if (c.maker) {
      maker.emplace([&](const ImapAccount& who) {
        std::lock_guard lock(mutex);
        ++asked;
        if (who.email != account.email || !watcher) return false;
        EXPECT_TRUE(watcher->logout());
        watcher.reset();
        return true;
      });
    }
    auto session = c.connect();
    if (c.maker) {
      ASSERT_TRUE(session) << c.what << ": " << session.error();
      EXPECT_EQ(asked, 1) << c.what;
      EXPECT_TRUE(session->logout()) << c.what;
    } else {
      ASSERT_FALSE(session) << c.what;
      EXPECT_TRUE(is_connection_limit_refusal(session.error())) << c.what << ": " << session.error();
      EXPECT_TRUE(watcher->logout());
    }
  }
}

}  // namespace
}  // namespace velmora::imap
