#pragma once
// Servers cap the connections one user may hold (per user and address: a default Dovecot allows 10,
// Courier 20) and refuse one more at the greeting or at LOGIN. Such a refusal is told apart from other
// failures: the background watchers then wait longer before they ask again, and give up a connection of
// theirs when it was the user's own command that was refused.
#include <functional>
#include <string_view>

#include "connect/imap_connect.h"

namespace velmora::imap {

// Whether the text of a failed connection (or of a session the server ended at once) is the server's
// refusal for too many connections, e.g. Dovecot's "NO [LIMIT] Maximum number of connections from user+IP
// exceeded".
bool is_connection_limit_refusal(std::string_view error);

// Whoever holds connections that it can give up for the user's own commands registers here (the
// background watchers). A room maker is asked after a connection of the user to `account`'s server and
// user was refused for the server's limit; it answers once it has given up what it can (true), or at once
// with false when it holds nothing there. It may take a few seconds.
using RoomMaker = std::function<bool(const ImapAccount& account)>;

// Registered while it lives; its destructor waits for a call of the maker in progress.
class RoomMakerRegistration {
 public:
  RoomMakerRegistration() = default;
  explicit RoomMakerRegistration(RoomMaker maker);
  ~RoomMakerRegistration();
  RoomMakerRegistration(RoomMakerRegistration&& other) noexcept;
  RoomMakerRegistration& operator=(RoomMakerRegistration&& other) noexcept;
  RoomMakerRegistration(const RoomMakerRegistration&) = delete;
  RoomMakerRegistration& operator=(const RoomMakerRegistration&) = delete;

  void reset();

 private:
  unsigned long id_ = 0;
};

// Asks every registered room maker; true when one of them gave something up.
bool make_room_for(const ImapAccount& account);

// One attempt of the user's own command (connect_to_imap), and when the server refused it for its limit
// and the watchers gave a connection up, one more after `pause`.
Result<ImapSession> connect_to_imap_making_room(const ImapAccount& account, const ConnectOptions& options = {},
                                                std::chrono::milliseconds pause = std::chrono::seconds(1));

}  // namespace velmora::imap
