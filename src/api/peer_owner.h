#pragma once
// Who is on the other end of a loopback TCP connection. TCP carries no credentials, but the kernel
// lists every socket with its owner in /proc/net/tcp and /proc/net/tcp6: the client's socket is the
// row whose local address is the peer's and whose remote address is ours.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::api {

// An address and port, an IPv4 address held in its IPv4-mapped IPv6 form, so that a client's socket
// listed in tcp6 with mapped addresses matches the IPv4 peer we see.
struct SocketEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const SocketEndpoint&) const = default;
};

// From an address text ("127.0.0.1", "::1", "::ffff:127.0.0.1") and a port; nullopt if malformed.
std::optional<SocketEndpoint> endpoint_from_text(std::string_view ip, int port);

// The uid of the socket in one table of /proc/net/tcp or /proc/net/tcp6 (as this machine's kernel
// writes it) whose local address is `peer` and remote address `ours`. A socket no process holds any
// more (closing, time-wait: inode 0) has no owner. Malformed lines are passed over.
std::optional<uid_t> find_socket_owner(std::string_view table, const SocketEndpoint& peer, const SocketEndpoint& ours);

// The same, from a table file read piece by piece up to the row that decides (the kernel's walk of its
// socket table is most of the cost of a lookup); nullopt also when the file cannot be read.
std::optional<uid_t> find_socket_owner_in_file(const char* path, const SocketEndpoint& peer, const SocketEndpoint& ours);

// The owner of the peer's socket from the live tables, IPv4 first; nullopt if no row names it or the
// tables cannot be read.
std::optional<uid_t> peer_socket_owner(const SocketEndpoint& peer, const SocketEndpoint& ours);

}  // namespace velmora::api
