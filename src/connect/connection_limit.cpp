#include "connect/connection_limit.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/ascii.h"

namespace velmora::imap {

bool is_connection_limit_refusal(std::string_view error) {
  const std::string text = ascii_lower(error);
  auto find = [&](std::string_view phrase, std::size_t from = 0) { return text.find(phrase, from); };
  // Dovecot; the response code of RFC 5530 that servers give a refused LOGIN over a limit; a few wordings
  // of other servers ("Too many connections from your IP", "Too many simultaneous connections").
  for (std::string_view phrase : {"maximum number of connections", "[limit]", "connection limit", "connections limit"})
    if (find(phrase) != std::string::npos) return true;
  // "too many" alone is also said of failed logins and bad commands: only of connections or sessions.
  for (auto at = find("too many"); at != std::string::npos; at = find("too many", at + 1)) {
    const auto end = text.find_first_of(".;:()[]", at);
    const std::string_view rest = std::string_view(text).substr(at, end == std::string::npos ? end : end - at);
    if (rest.find("connection") != std::string_view::npos || rest.find("session") != std::string_view::npos)
      return true;
  }
  return false;
}

namespace {

struct Registry {
  std::shared_mutex mutex;  // shared while makers are asked, exclusive to add or remove one
  std::map<unsigned long, RoomMaker> makers;
  unsigned long next = 1;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

RoomMakerRegistration::RoomMakerRegistration(RoomMaker maker) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  id_ = r.next++;
  r.makers.emplace(id_, std::move(maker));
}

RoomMakerRegistration::~RoomMakerRegistration() { reset(); }

RoomMakerRegistration::RoomMakerRegistration(RoomMakerRegistration&& other) noexcept : id_(other.id_) {
  other.id_ = 0;
}

RoomMakerRegistration& RoomMakerRegistration::operator=(RoomMakerRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void RoomMakerRegistration::reset() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.makers.erase(id_);
  id_ = 0;
}

Result<ImapSession> connect_to_imap_making_room(const ImapAccount& account, const ConnectOptions& options,
                                                std::chrono::milliseconds pause) {
  auto session = connect_to_imap(account, options);
  if (session || !is_connection_limit_refusal(session.error()) || !make_room_for(account)) return session;
  // The server learns of the closed connection a moment after it is closed.
  std::this_thread::sleep_for(pause);
  return connect_to_imap(account, options);
}

bool make_room_for(const ImapAccount& account) {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  bool made = false;
  for (const auto& [id, maker] : r.makers) made = maker(account) || made;
  return made;
}

}  // namespace velmora::imap
