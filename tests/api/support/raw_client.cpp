/*
 * Talks to the server over bare sockets, so a test decides the exact bytes sent. raw_exchange
 * chains connect_loopback, one send and read_until_closed, then closes the descriptor itself;
 * whoever calls connect_loopback directly owns what it returns. status_of and body_of pick the
 * collected text apart.
 */
#include "api/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmora::api::testing {

int connect_loopback(std::uint16_t port, bool v4_mapped) {
  int fd = -1;
  int rc = -1;
  if (v4_mapped) {
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string response;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    // Worked out again on each pass from a fixed end, so a server that trickles bytes cannot
    // stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    response.append(buf, static_cast<std::size_t>(n));
  }
  return response;
}

std::string raw_exchange(std::uint16_t port, const std::string& request, bool close_early) {
  int fd = connect_loopback(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  // MSG_NOSIGNAL turns a connection the peer has closed into a send error; a SIGPIPE would end the
  // whole test process.
  EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string response = close_early ? std::string() : read_until_closed(fd);
  close(fd);
  return response;
}

int status_of(const std::string& raw) {
  // In "HTTP/1.1 200" the code sits at offsets 9 to 11, so 12 characters are the least that can
  // hold it.
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.")) return -1;
  return std::stoi(raw.substr(9, 3));
}

std::string body_of(const std::string& raw) {
  auto end = raw.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

}  // namespace velmora::api::testing
