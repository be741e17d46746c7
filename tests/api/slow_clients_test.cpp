// Clients that hold connections without finishing their request: headers sent a byte at a time,
// requests that never end, bodies that never come, more connections than the server holds at once.
// Every other client must still be answered, and each slow one is ended at the request's bound.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <httplib.h>

#include "api/support/api_fixture.h"
#include "api/support/raw_client.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;
using testing::connect_loopback;
using testing::read_until_closed;
using testing::status_of;
using testing::TestApi;

// Whether the server has closed `fd`, after whatever it still had to say (read and dropped).
bool server_closed(int fd, std::chrono::milliseconds wait = 5s) {
  read_until_closed(fd, wait);
  pollfd p{fd, POLLIN, 0};
  char c;
  return poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// `count` connections that each send `header` one byte a second, all in step, until destroyed.
class SlowClients {
 public:
  SlowClients(std::uint16_t port, std::size_t count, std::string header) : header_(std::move(header)) {
    for (std::size_t i = 0; i < count; ++i) {
      int fd = connect_loopback(port);
      EXPECT_GE(fd, 0) << "slow client " << i;
      if (fd >= 0) fds_.push_back(fd);
    }
    sender_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      for (std::size_t sent = 0; sent < header_.size(); ++sent) {
        for (int fd : fds_) (void)!send(fd, header_.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        bytes_sent_ = sent + 1;
        if (stop_cv_.wait_for(lock, 1s, [&] { return stop_; })) return;
      }
    });
  }
  ~SlowClients() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    sender_.join();
    for (int fd : fds_) close(fd);
  }

  std::size_t bytes_sent() {
    std::lock_guard lock(mutex_);
    return bytes_sent_;
  }
  // Connections that the server neither answered nor closed.
  std::size_t still_waiting() const {
    std::size_t n = 0;
    for (int fd : fds_) {
      char c;
      if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN) ++n;
    }
    return n;
  }
  // Connections on which the server has closed (after what it had to say).
  std::size_t closed_by_server(std::chrono::milliseconds wait) const {
    std::size_t n = 0;
    for (int fd : fds_)
      if (server_closed(fd, wait)) ++n;
    return n;
  }

 private:
  std::string header_;
  std::vector<int> fds_;
  std::thread sender_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::size_t bytes_sent_ = 0;
};

TEST(SlowClients, NormalRequestsAreAnsweredWhileManyHeadersTrickleIn) {
  for (std::size_t count : {8u, 200u}) {
    SCOPED_TRACE(fmt::format("{} slow clients", count));
    ListenerLimits limits;
    limits.request_time = 120s;  // the slow clients stay for the whole test
    TestApi api(limits);
    ASSERT_TRUE(api.started());
    api.store_mail("m1");

    SlowClients slow(api.port(), count, fmt::format("GET /api/health HTTP/1.1\r\nHost: {}\r\n\r\n", api.host()));
    while (slow.bytes_sent() < 2) std::this_thread::sleep_for(50ms);

    httplib::Client client("127.0.0.1", api.port());
    client.set_read_timeout(20s);
    for (int i = 0; i < 10; ++i) {
      auto health = client.Get("/api/health");
      ASSERT_TRUE(health) << "request " << i << " not answered";
      EXPECT_EQ(health->status, 200);
      auto mails = client.Get("/api/mails?mailbox_type=inbox&account_email=a@example.com");
      ASSERT_TRUE(mails) << "request " << i << " not answered";
      EXPECT_EQ(mails->status, 200);
      EXPECT_NE(mails->body.find("\"m1\""), std::string::npos);
    }
    // They were held the whole time, neither answered nor dropped...
    EXPECT_EQ(slow.still_waiting(), count);
    // ...and a stop ends them without waiting for their headers.
    api.server().stop();
    EXPECT_EQ(slow.closed_by_server(5s), count);
  }
}

TEST(SlowClients, AHeaderNotCompleteWithinTheBoundIsAnswered408AndClosed) {
  ListenerLimits limits;
  limits.request_time = 1s;
  TestApi api(limits);
  ASSERT_TRUE(api.started());
  const std::string request = fmt::format("GET /api/health HTTP/1.1\r\nHost: {}\r\n\r\n", api.host());

  struct Case {
    const char* name;
    std::size_t sent_at_once;
    bool trickle;  // then one more byte every 100 ms
  };
  for (const Case& c : {Case{"nothing sent", 0, false}, Case{"the request line, then nothing", 26, false},
                        Case{"trickled from the start", 0, true}, Case{"the request line, then trickled", 26, true},
                        Case{"all but the blank line", request.size() - 2, false}}) {
    SCOPED_TRACE(c.name);
    int fd = connect_loopback(api.port());
    ASSERT_GE(fd, 0);
    std::size_t sent = 0;
    if (c.sent_at_once > 0) sent = static_cast<std::size_t>(send(fd, request.data(), c.sent_at_once, MSG_NOSIGNAL));
    std::string answer;
    for (int round = 0; round < 100 && answer.empty() && sent + 1 < request.size(); ++round) {
      answer = read_until_closed(fd, 100ms);
      if (answer.empty() && c.trickle && send(fd, request.data() + sent, 1, MSG_NOSIGNAL) == 1) ++sent;
    }
    if (answer.empty()) answer = read_until_closed(fd, 10s);
    EXPECT_EQ(status_of(answer), 408) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_LT(sent + 1, request.size()) << "the server waited for the whole header";
    EXPECT_TRUE(server_closed(fd));
    close(fd);
  }
  // The server is still answering.
  httplib::Client client("127.0.0.1", api.port());
  auto res = client.Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(SlowClients, AHeaderLongerThanTheBoundIsAnswered431) {
  ListenerLimits limits;
  limits.max_header_bytes = 1024;
  TestApi api(limits);
  ASSERT_TRUE(api.started());
  const std::string start = fmt::format("GET /api/health HTTP/1.1\r\nHost: {}\r\n", api.host());

  std::string padded = start + "X-Pad: " + std::string(1024 - start.size() - 7 - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(padded.size(), 1024u);
  EXPECT_EQ(status_of(testing::raw_exchange(api.port(), padded)), 200) << "a header of exactly the bound";

  std::string endless = start + "X-Pad: " + std::string(4000, 'p');  // no end in sight
  std::string answer = testing::raw_exchange(api.port(), endless);
  EXPECT_EQ(status_of(answer), 431) << answer;
}

TEST(SlowClients, AnAnswerNeverWaitsForABodyThatDoesNotCome) {
  ListenerLimits limits;
  limits.request_time = 120s;
  TestApi api(limits);
  ASSERT_TRUE(api.started());
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {fmt::format("POST /api/health HTTP/1.1\r\nHost: {}\r\nContent-Length: 100000\r\n\r\nab", api.host()), 405},
      {fmt::format("GET /api/health HTTP/1.1\r\nHost: {}\r\nContent-Length: 100000\r\n\r\n", api.host()), 200},
      {fmt::format("POST /api/nowhere HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", api.host()), 404},
      {fmt::format("POST /api/health HTTP/1.1\r\nHost: {}\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n", api.host()),
       405},
  };
  for (const auto& c : cases) {
    int fd = connect_loopback(api.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    // The client keeps its side open, the body unsent: the answer comes all the same.
    std::string answer = read_until_closed(fd, 20s);
    close(fd);
    auto final_status = answer.find("HTTP/1.1 100") == 0 ? answer.substr(answer.find("\r\n\r\n") + 4) : answer;
    EXPECT_EQ(status_of(final_status), c.status) << c.request << "\n" << answer;
  }
}

TEST(SlowClients, ConnectionsBeyondTheLimitWaitTheirTurnAndAreAnswered) {
  ListenerLimits limits;
  limits.max_connections = 4;
  limits.request_time = 1s;
  TestApi api(limits);
  ASSERT_TRUE(api.started());
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    int fd = connect_loopback(api.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Every slot is held; this one waits in the backlog until the idle ones reach their bound.
  httplib::Client client("127.0.0.1", api.port());
  client.set_read_timeout(20s);
  auto res = client.Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (int fd : idle) {
    EXPECT_EQ(status_of(read_until_closed(fd, 10s)), 408);
    close(fd);
  }
}

}  // namespace
}  // namespace velmora::api
