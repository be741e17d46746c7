/*
 * Finds the uid that owns the client end of a TCP connection by searching the kernel's socket
 * tables as text. Addresses and ports are first brought to one 16-byte form, so that rows of the
 * IPv4 and the IPv6 table compare against the same two endpoints. A table is cut into lines and
 * each line into fields, and one row scan serves both the file reader and the in-memory variant.
 * No state is kept between calls, and failures come back as an empty optional, so an unreadable
 * table looks the same as a missing row.
 */
#include "api/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/unique_fd.h"

namespace velmora::api {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Eight digits fill 32 bits exactly, so the shift never loses one; signs, blanks and a "0x" prefix
// are refused.
std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

// At most 19 digits: 9999999999999999999 is still below 2^64, so the sum needs no overflow check.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The kernel writes each 32-bit word of an address as the number it is in this machine's memory, so
// copying the parsed number back gives the address bytes in network order.
void put_word(std::uint8_t* out, std::uint32_t word) { std::memcpy(out, &word, sizeof(word)); }

// Bytes 0 to 9 stay zero from the struct's initializer, which completes the ::ffff:a.b.c.d form.
SocketEndpoint mapped_v4(const std::uint8_t (&v4)[4], std::uint16_t port) {
  SocketEndpoint e;
  e.address[10] = 0xff;
  e.address[11] = 0xff;
  std::memcpy(e.address.data() + 12, v4, 4);
  e.port = port;
  return e;
}

// "0100007F:0BB9" (tcp) or 32 hex digits, a colon and the port (tcp6).
std::optional<SocketEndpoint> parse_proc_endpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (port_text.size() != 4) return std::nullopt;
  // The port is a plain number, not a memory image: "0BB9" is 3001.
  auto port = parse_hex32(port_text);
  if (!port) return std::nullopt;
  if (addr.size() == 8) {
    // On a little-endian machine "0100007F" becomes the bytes 7F 00 00 01, that is 127.0.0.1.
    auto word = parse_hex32(addr);
    if (!word) return std::nullopt;
    std::uint8_t v4[4];
    put_word(v4, *word);
    return mapped_v4(v4, static_cast<std::uint16_t>(*port));
  }
  if (addr.size() == 32) {
    SocketEndpoint e;
    for (std::size_t i = 0; i < 4; ++i) {
      // Each group of eight digits is a word of its own: the groups keep their order, only the
      // bytes inside one turn round. On a little-endian machine "FFFF0000" gives 00 00 FF FF, the
      // mapped prefix.
      auto word = parse_hex32(addr.substr(i * 8, 8));
      if (!word) return std::nullopt;
      put_word(e.address.data() + i * 4, *word);
    }
    e.port = static_cast<std::uint16_t>(*port);
    return e;
  }
  return std::nullopt;
}

// The blank-separated fields of one row, as many as fit.
template <std::size_t N>
std::size_t split_fields(std::string_view line, std::array<std::string_view, N>& out) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (count < N) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out[count++] = line.substr(start, i - start);
  }
  return count;
}

// Scans the whole lines of `text`: true once a row decides the matter, `owner` then holding the uid
// (or nothing, when the matching row's uid is no number).
bool scan_rows(std::string_view text, const SocketEndpoint& peer, const SocketEndpoint& ours, std::optional<uid_t>& owner) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
  constexpr std::size_t kLocal = 1, kRemote = 2, kUid = 7, kInode = 9;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    std::array<std::string_view, kInode + 1> fields;
    // The heading line fails here, since its first field "sl" has no colon, and so does a row with
    // fewer than ten fields.
    if (split_fields(line, fields) < fields.size() || !fields[0].ends_with(':')) continue;
    auto local = parse_proc_endpoint(fields[kLocal]);
    // Our own accepted socket is listed too, with the addresses the other way round; asking for
    // the peer as the local address picks the client's end.
    if (!local || *local != peer) continue;
    auto remote = parse_proc_endpoint(fields[kRemote]);
    if (!remote || *remote != ours) continue;
    auto uid = parse_decimal(fields[kUid]);
    auto inode = parse_decimal(fields[kInode]);
    // The range is checked in 64 bits before the cast, so a uid too large for uid_t can't wrap
    // round to another user's number.
    if (!uid || *uid > static_cast<std::uint64_t>(static_cast<uid_t>(-1)) || !inode) {
      owner.reset();
      return true;
    }
    if (*inode == 0) continue;  // a socket being torn down; a live one with these addresses may follow
    owner = static_cast<uid_t>(*uid);
    return true;
  }
  return false;
}

}  // namespace

std::optional<uid_t> find_socket_owner_in_file(const char* path, const SocketEndpoint& peer, const SocketEndpoint& ours) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::optional<uid_t> owner;
  std::string pending;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only a clean end of input makes the leftover text a whole last row; after a read error it
      // may be cut short and is dropped.
      if (n == 0) scan_rows(pending, peer, ours, owner);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    auto last_nl = pending.rfind('\n');
    if (last_nl == std::string::npos) continue;
    // Only text up to the last newline is scanned; the cut row behind it waits in `pending` for
    // the next read.
    if (scan_rows(std::string_view(pending).substr(0, last_nl + 1), peer, ours, owner)) break;
    pending.erase(0, last_nl + 1);
  }
  return owner;
}

std::optional<SocketEndpoint> endpoint_from_text(std::string_view ip, int port) {
  if (port < 0 || port > 0xffff || ip.empty() || ip.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  std::uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return mapped_v4(v4, static_cast<std::uint16_t>(port));
  SocketEndpoint e;
  if (inet_pton(AF_INET6, text.c_str(), e.address.data()) != 1) return std::nullopt;
  e.port = static_cast<std::uint16_t>(port);
  return e;
}

std::optional<uid_t> find_socket_owner(std::string_view table, const SocketEndpoint& peer, const SocketEndpoint& ours) {
  std::optional<uid_t> owner;
  scan_rows(table, peer, ours, owner);
  return owner;
}

std::optional<uid_t> peer_socket_owner(const SocketEndpoint& peer, const SocketEndpoint& ours) {
  // An empty result from the first table leads on to the second, because a client using an IPv6
  // socket is listed only in tcp6.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto owner = find_socket_owner_in_file(path, peer, ours)) return owner;
  return std::nullopt;
}

}  // namespace velmora::api
