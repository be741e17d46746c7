#pragma once
// Plain loopback clients for the HTTP API tests: whole exchanges over a raw socket, and a socket left
// open for a test to drive byte by byte.
#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::api::testing {

// A blocking TCP socket connected to 127.0.0.1:port (IPv4, or IPv6 with the IPv4-mapped address);
// -1 on failure.
int connect_loopback(std::uint16_t port, bool v4_mapped = false);

// Everything the server sends on `fd` until it closes, or `limit` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends `request` as it stands and reads until the server closes (or 10 s pass); with `close_early`
// goes away without reading. Gives the raw response text.
std::string raw_exchange(std::uint16_t port, const std::string& request, bool close_early = false);

// The status of a raw response ("HTTP/1.1 200 OK..."), -1 if it is none.
int status_of(const std::string& raw);

// The body of a raw response: what follows the blank line.
std::string body_of(const std::string& raw);

}  // namespace velmora::api::testing
