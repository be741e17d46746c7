// Only the OS user that runs the application is served: the owner of the client's socket, found in
// the kernel's TCP tables. The tables' parser on fixture texts, the live tables, and clients run as
// another user against the real server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "api/peer_owner.h"
#include "api/support/api_fixture.h"
#include "api/support/raw_client.h"

namespace velmora::api {
namespace {

using testing::body_of;
using testing::status_of;
using testing::TestApi;

SocketEndpoint ep(const char* ip, int port) {
  auto e = endpoint_from_text(ip, port);
  EXPECT_TRUE(e) << ip;
  return e.value_or(SocketEndpoint{});
}

// Rows as a little-endian kernel writes them: the server on 127.0.0.1:3001 (0BB9) and on [::1]:3001.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0BB9 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41001 1 0000000000000000 100 0 0 10 0\n"
    // our side of a connection from port 54321 (D431): local is ours, so it names us, not the client
    "   1: 0100007F:0BB9 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 41002 1 0000000000000000 20 4 30 10 -1\n"
    // the client's side, run by uid 1001
    "   2: 0100007F:D431 0100007F:0BB9 01 00000000:00000000 00:00000000 00000000  1001        0 41003 1 0000000000000000 20 4 30 10 -1\n"
    // an earlier client on port 54322 (D432), now in time-wait (no owner), then a live one, uid 1002
    "   3: 0100007F:D432 0100007F:0BB9 06 00000000:00000000 03:00001234 00000000     0        0 0 3 0000000000000000\n"
    "   4: 0100007F:D432 0100007F:0BB9 01 00000000:00000000 00:00000000 00000000  1002        0 41004 1 0000000000000000 20 4 30 10 -1\n"
    // a client on port 54323 (D433) whose socket is closing: no process holds it
    "   5: 0100007F:D433 0100007F:0BB9 04 00000000:00000000 01:00000014 00000000     0        0 0 1 0000000000000000 20 4 30 10 -1\n"
    // another loopback address, same ports
    "   6: 0200007F:D434 0100007F:0BB9 01 00000000:00000000 00:00000000 00000000  1003        0 41005 1 0000000000000000 20 4 30 10 -1\n";

constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    // a client on [::1]:54321 to [::1]:3001, uid 1004
    "   0: 00000000000000000000000001000000:D431 00000000000000000000000001000000:0BB9 01 00000000:00000000 00:00000000 00000000  1004        0 42001 1 0000000000000000 20 4 30 10 -1\n"
    // an IPv6 socket connected to ::ffff:127.0.0.1:3001 from ::ffff:127.0.0.1:54325 (D435), uid 1005
    "   1: 0000000000000000FFFF00000100007F:D435 0000000000000000FFFF00000100007F:0BB9 01 00000000:00000000 00:00000000 00000000  1005        0 42002 1 0000000000000000 20 4 30 10 -1\n";

TEST(PeerOwnerTables, TheClientsRowGivesItsOwner) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "the fixtures are a little-endian kernel's";
  struct Case {
    const char* name;
    const char* table;
    SocketEndpoint peer;
    SocketEndpoint ours;
    std::optional<uid_t> owner;
  };
  const SocketEndpoint server4 = ep("127.0.0.1", 3001);
  const SocketEndpoint server6 = ep("::1", 3001);
  const std::vector<Case> cases = {
      {"IPv4 client, not our own row beside it", kTcp, ep("127.0.0.1", 54321), server4, 1001},
      {"the time-wait row is passed over for the live one", kTcp, ep("127.0.0.1", 54322), server4, 1002},
      {"a socket no process holds has no owner", kTcp, ep("127.0.0.1", 54323), server4, std::nullopt},
      {"another loopback address", kTcp, ep("127.0.0.2", 54324), server4, 1003},
      {"the same port from another address is not it", kTcp, ep("127.0.0.2", 54321), server4, std::nullopt},
      {"no row for this port", kTcp, ep("127.0.0.1", 60000), server4, std::nullopt},
      {"a row to another server port is not it", kTcp, ep("127.0.0.1", 54321), ep("127.0.0.1", 3002), std::nullopt},
      {"the listening socket matches no client", kTcp, ep("0.0.0.0", 0), server4, std::nullopt},
      {"IPv6 client", kTcp6, ep("::1", 54321), server6, 1004},
      {"IPv6 client is not found as IPv4", kTcp6, ep("127.0.0.1", 54321), server4, std::nullopt},
      {"IPv4-mapped client seen as IPv4", kTcp6, ep("127.0.0.1", 54325), server4, 1005},
      {"IPv4-mapped client seen as mapped", kTcp6, ep("::ffff:127.0.0.1", 54325), ep("::ffff:127.0.0.1", 3001), 1005},
      {"empty table", "", ep("127.0.0.1", 54321), server4, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_socket_owner(c.table, c.peer, c.ours), c.owner) << c.name;
}

TEST(PeerOwnerTables, MalformedRowsArePassedOver) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "the fixtures are a little-endian kernel's";
  const SocketEndpoint peer = ep("127.0.0.1", 54321);
  const SocketEndpoint ours = ep("127.0.0.1", 3001);
  const std::string good =
      "   9: 0100007F:D431 0100007F:0BB9 01 00000000:00000000 00:00000000 00000000  1001        0 41003 1\n";
  const std::vector<std::string> bad = {
      "0100007F:D431 0100007F:0BB9 01 00000000:00000000 00:00000000 00000000  1001        0 41003 1\n",  // no "sl:"
      "   0: 0100007F:D431 0100007F:0BB9 01 00000000:00000000 00:00000000 00000000  1001\n",           // cut short
      "   0: 0100007G:D431 0100007F:0BB9 01 00000000:00000000 00:00000000 00000000  2000        0 1 1\n",  // not hex
      "   0: 0100007F:D4310 0100007F:0BB9 01 00000000:00000000 00:00000000 00000000  2000        0 1 1\n",  // port width
      "   0: 100007F:D431 0100007F:0BB9 01 00000000:00000000 00:00000000 00000000  2000        0 1 1\n",  // address width
      "   0: 0100007FD431 0100007F:0BB9 01 00000000:00000000 00:00000000 00000000  2000        0 1 1\n",  // no colon
      "\n",
      std::string("   0: 0100007F:D431") + '\0' + " 0100007F:0BB9 01 00000000:00000000 00:00000000 00000000  2000 0 1 1\n",
  };
  for (const auto& line : bad) {
    EXPECT_EQ(find_socket_owner(line, peer, ours), std::nullopt) << line;
    EXPECT_EQ(find_socket_owner(line + good, peer, ours), 1001u) << line;
  }
  // The matching row with an owner that is no number: unknown, not a guess.
  EXPECT_EQ(find_socket_owner("   0: 0100007F:D431 0100007F:0BB9 01 00000000:00000000 00:00000000 00000000  x1001 0 41003 1\n",
                              peer, ours),
            std::nullopt);
  EXPECT_EQ(find_socket_owner("   0: 0100007F:D431 0100007F:0BB9 01 00000000:00000000 00:00000000 00000000  99999999999 0 4 1\n",
                              peer, ours),
            std::nullopt);
}

TEST(PeerOwnerTables, ATableFileIsReadPieceByPiece) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "the fixtures are a little-endian kernel's";
  const SocketEndpoint ours = ep("127.0.0.1", 3001);
  auto row = [](int port, int uid) {
    return fmt::format("{:4}: 0100007F:{:04X} 0100007F:0BB9 01 00000000:00000000 00:00000000 00000000 {:5}        0 {} 1 "
                       "0000000000000000 20 4 30 10 -1\n",
                       port % 1000, port, uid, 40000 + port);
  };
  std::string text = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  int port = 20000;
  // Rows until the next one straddles the first read's end, then that row, more rows, and a last row
  // without a line end.
  while (text.size() + row(port, 0).size() < 16 * 1024 + 10) text += row(port++, 1000);
  const int straddling = port;
  text += row(port++, 1007);
  while (text.size() < 40000) text += row(port++, 1000);
  const int last = port;
  text += row(port++, 1009);
  text.pop_back();
  ASSERT_LT(text.find(row(straddling, 1007)), 16u * 1024);
  ASSERT_GT(text.find(row(straddling, 1007)) + row(straddling, 1007).size(), 16u * 1024);

  char tmpl[] = "/tmp/velmora-tcp-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  EXPECT_EQ(find_socket_owner_in_file(tmpl, ep("127.0.0.1", straddling), ours), 1007u);
  EXPECT_EQ(find_socket_owner_in_file(tmpl, ep("127.0.0.1", last), ours), 1009u);
  EXPECT_EQ(find_socket_owner_in_file(tmpl, ep("127.0.0.1", 20001), ours), 1000u);
  EXPECT_EQ(find_socket_owner_in_file(tmpl, ep("127.0.0.1", port), ours), std::nullopt);
  unlink(tmpl);
  EXPECT_EQ(find_socket_owner_in_file(tmpl, ep("127.0.0.1", straddling), ours), std::nullopt) << "no file";
}

TEST(PeerOwnerTables, EndpointTexts) {
  EXPECT_EQ(ep("127.0.0.1", 80), ep("::ffff:127.0.0.1", 80));
  EXPECT_NE(ep("127.0.0.1", 80), ep("127.0.0.1", 81));
  EXPECT_NE(ep("127.0.0.1", 80), ep("::1", 80));
  EXPECT_NE(ep("::1", 80), ep("::", 80));
  for (const char* bad : {"", "localhost", "127.0.0.1:80", "256.0.0.1", "::1%lo", "[::1]"})
    EXPECT_FALSE(endpoint_from_text(bad, 80)) << bad;
  EXPECT_FALSE(endpoint_from_text("127.0.0.1", -1));
  EXPECT_FALSE(endpoint_from_text("127.0.0.1", 65536));
}

// A listener and a client connected to it, both ours.
struct LivePair {
  explicit LivePair(bool v4_mapped) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listener, 1);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    client = testing::connect_loopback(port, v4_mapped);
    accepted = client >= 0 ? accept(listener, reinterpret_cast<sockaddr*>(&peer), &(len = sizeof(peer))) : -1;
  }
  ~LivePair() {
    for (int fd : {accepted, client, listener})
      if (fd >= 0) close(fd);
  }
  int listener = -1, client = -1, accepted = -1;
  std::uint16_t port = 0;
  sockaddr_in peer{};
};

TEST(PeerOwnerLive, OurOwnConnectionsAreFoundAsOurs) {
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "IPv6 socket, IPv4-mapped" : "IPv4 socket");
    LivePair pair(mapped);
    if (mapped && pair.client < 0) GTEST_SKIP() << "no IPv6 sockets on this machine";
    ASSERT_GE(pair.accepted, 0);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &pair.peer.sin_addr, ip, sizeof(ip));
    auto peer = ep(ip, ntohs(pair.peer.sin_port));
    EXPECT_EQ(peer_socket_owner(peer, ep("127.0.0.1", pair.port)), geteuid());
    // Once the client has closed, no process holds its socket: no owner, whatever the row says.
    close(pair.client);
    pair.client = -1;
    EXPECT_EQ(peer_socket_owner(peer, ep("127.0.0.1", pair.port)), std::nullopt);
  }
}

// Runs one exchange from a child process as `uid` (and its group): the raw response, or "" if the
// child could not connect.
std::string exchange_as(uid_t uid, std::uint16_t port, const std::string& request, bool v4_mapped = false) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
      _exit(2);
    int fd = testing::connect_loopback(port, v4_mapped);
    if (fd < 0) _exit(3);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) _exit(4);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
      if (write(pipe_fds[1], buf, static_cast<std::size_t>(n)) != n) _exit(5);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string out;
  if (pid > 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client exited with " << status;
  }
  close(pipe_fds[0]);
  return out;
}

constexpr uid_t kNobody = 65534;

TEST(ApiServesOnlyItsUser, AnotherUsersClientGets403BeforeRouting) {
  if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  TestApi api;
  ASSERT_TRUE(api.started());
  api.store_mail("secret-mail");
  struct Case {
    std::string target;
    int ours;  // the status our own user gets
  };
  const std::vector<Case> cases = {
      {"/api/health", 200}, {"/api/mails/all", 200}, {"/api/mails/secret-mail", 200}, {"/api/accounts", 200},
      {"/api/nowhere", 404},  // refused before routing: another user cannot even learn which paths exist
  };
  for (bool mapped : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.target, mapped ? " (IPv4-mapped client)" : ""));
      const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", c.target, api.host());
      std::string theirs = exchange_as(kNobody, api.port(), request, mapped);
      if (mapped && theirs.empty()) GTEST_SKIP() << "no IPv6 sockets on this machine";
      EXPECT_EQ(status_of(theirs), 403) << theirs;
      EXPECT_NE(theirs.find("Content-Type: application/json"), std::string::npos) << theirs;
      auto body = nlohmann::ordered_json::parse(body_of(theirs), nullptr, false);
      EXPECT_EQ(body.dump(), nlohmann::ordered_json({{"success", false}, {"data", nullptr}, {"error", std::string(kAnotherUserRefused)}}).dump());
      EXPECT_EQ(theirs.find("secret"), std::string::npos);

      // The same request from a child of our own user passes.
      std::string ours = exchange_as(geteuid(), api.port(), request, mapped);
      EXPECT_EQ(status_of(ours), c.ours) << ours;
    }
  }
  // The Host check comes first: a rebound name is 421 for anyone.
  std::string rebound = exchange_as(kNobody, api.port(),
                                    fmt::format("GET /api/health HTTP/1.1\r\nHost: evil.example:{}\r\n\r\n", api.port()));
  EXPECT_EQ(status_of(rebound), 421) << rebound;
}

}  // namespace
}  // namespace velmora::api
