// Latency of the loopback HTTP API (one request per connection, as a client sees it: connect, send,
// read until the server closes), with no other client and with 200 clients that each trickle a
// request header at one byte a second (reconnecting whenever the server ends them).
// Counters: p50_us and p99_us of the iterations.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "api/server.h"
#include "core/app.h"
#include "database/database.h"
#include "store_dirs.h"

namespace {

using namespace std::chrono_literals;
using velmora::App;
using velmora::AppHandle;
using velmora::DatabaseManager;
using velmora::MailRecord;
using velmora::api::ApiServer;

int connect_to(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "api_bench: {}\n", why);
  std::exit(1);
}

// The application, a store of 500 mails and the server, made once.
struct Fixture {
  Fixture() {
    // mkdtemp rewrites the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/velmora-api-bench-XXXXXX";
    root = mkdtemp(tmpl);
    AppHandle paths;
    paths.config_dir_override = root / "config";
    paths.download_dir_override = root / "downloads";
    app = std::make_unique<App>(paths, 2);
    app->current_user.set("bench");
    {
      auto db = DatabaseManager::open(app->paths, "bench");
      // die() does not return, so the code after this check can use the database without another
      // test.
      if (!db) die(db.error());
      for (int i = 0; i < 500; ++i) {
        MailRecord m;
        m.id = fmt::format("m{:03}", i);
        // This is an encoded-word header: mail 7 has the subject "=?UTF-8?Q?Temat_7?=", which
        // decodes to "Temat 7".
        m.subject = fmt::format("=?UTF-8?Q?Temat_{}?=", i);
        m.from_email = "sender@example.com";
        m.to_email = "a@example.com";
        // The remainders keep the date valid for all 500 mails: i = 29 gives day 2 and minute 29,
        // so 2026-11-02T10:29:00Z.
        m.date = fmt::format("2026-11-{:02}T10:{:02}:00Z", 1 + i % 28, i % 60);
        m.content = std::string(4000, 'x');
        m.preview = "preview";
        // The mailbox and account set here match the query of the mails route in kTargets, so that
        // route has rows to return.
        m.mailbox_type = "inbox";
        m.account_email = "a@example.com";
        if (!db->save_mail(m)) die("cannot store the bench mails");
      }
    }
    server = std::make_unique<ApiServer>(*app, 0);
    // The port is read only after start() has succeeded, and clients use that value, not the 0
    // passed to the constructor.
    if (auto started = server->start(); !started) die(started.error());
    port = server->port();
  }
  ~Fixture() {
    // The order matters: the server was built on a reference to the application, so it goes first,
    // and the folder is removed only when neither object is left.
    server.reset();
    app.reset();
    velmora::bench::remove_store_dir(root);
  }
  std::filesystem::path root;
  std::unique_ptr<App> app;
  std::unique_ptr<ApiServer> server;
  std::uint16_t port = 0;
};

// Built on the first call and shared by all argument combinations, so the store is filled once and
// outside the timed loop.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// `count` connections trickling a header at one byte a second; a connection the server ends is
// opened again, so that `count` stay connected.
class SlowCrowd {
 public:
  SlowCrowd(std::uint16_t port, std::size_t count) : port_(port) {
    header_ = fmt::format("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Slow: {}\r\n\r\n", port, std::string(200, 's'));
    for (std::size_t i = 0; i < count; ++i) fds_.push_back({connect_to(port), 0});
    // Started last, because run() uses the header and the descriptor list without waiting for the
    // constructor.
    thread_ = std::thread([this] { run(); });
  }
  ~SlowCrowd() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    // Wakes the thread from its one-second wait. The descriptors are closed only after the join,
    // since run() may still be replacing them until then.
    cv_.notify_all();
    thread_.join();
    for (auto& [fd, sent] : fds_)
      if (fd >= 0) close(fd);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    // The wait returns false on a timeout, which allows one round of single bytes, and true once
    // stop_ is set, which ends the thread. The mutex is held during a round, so a stop takes
    // effect after that round.
    while (!cv_.wait_for(lock, 1s, [&] { return stop_; })) {
      for (auto& [fd, sent] : fds_) {
        char c;
        // Peeking without blocking tells the states apart: EAGAIN means open with nothing to read,
        // while 0 is a close and a positive count is an answer. Both of those, like any other
        // error, count as ended. A negative descriptor from a failed connect skips recv and is
        // retried here.
        bool ended = fd < 0 || recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || errno != EAGAIN;
        // Never complete the header: start again just before its end.
        if (!ended && sent + 2 < header_.size() && send(fd, header_.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
          ++sent;
        else ended = true;
        if (ended) {
          if (fd >= 0) close(fd);
          fd = connect_to(port_);
          sent = 0;
        }
      }
    }
  }

  std::uint16_t port_;
  std::string header_;
  // Each pair is a descriptor, or -1 if the connect failed, and the number of header bytes sent on
  // it. With a five-digit port the header has 261 bytes, so a connection can trickle for 259
  // rounds before it is restarted.
  std::vector<std::pair<int, std::size_t>> fds_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
};

const char* const kTargets[] = {"/api/health", "/api/mails?mailbox_type=inbox&account_email=a%40example.com&limit=50"};

void BM_Request(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", kTargets[state.range(0)], f.port);
  std::unique_ptr<SlowCrowd> crowd;
  if (state.range(1) > 0) {
    // The crowd lives until this function returns, so its connections are gone before the next
    // combination is measured.
    crowd = std::make_unique<SlowCrowd>(f.port, static_cast<std::size_t>(state.range(1)));
    std::this_thread::sleep_for(2s);  // all connected and trickling
  }
  std::vector<double> samples;
  std::string response;
  char buf[16384];
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = connect_to(f.port);
    if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("request not sent");
      break;
    }
    response.clear();
    // recv returns 0 when the server closes, and that ends the loop. An error ends it too, and the
    // status check below then judges whatever arrived.
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) response.append(buf, static_cast<std::size_t>(n));
    close(fd);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!response.starts_with("HTTP/1.1 200")) {
      state.SkipWithError("not answered 200");
      break;
    }
    // Manual timing: the span runs from before the connect to after the close, and leaves out the
    // status check and the bookkeeping.
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1e6);
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  // With 2000 sorted samples this is index 1980, and the median above is index 1000.
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  state.counters["bytes"] = static_cast<double>(response.size());
}

// route (0 health, 1 mails) x slow clients
BENCHMARK(BM_Request)->ArgsProduct({{0, 1}, {0, 200}})->ArgNames({"route", "slow"})->UseManualTime()->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
