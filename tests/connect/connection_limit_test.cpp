// Telling a server's refusal for too many connections from other failures, and the room makers that the
// user's connection asks when it meets one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "connect/connection_limit.h"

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

}  // namespace
}  // namespace velmora::imap
