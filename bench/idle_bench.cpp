// How soon a watcher notices that its IDLE connection went half-open (the server gone without a FIN) and how
// soon mail reaches the store again. A real Dovecot behind the tests' fault proxy, which black-holes the
// watcher's connection (TCP still acknowledges, nothing is answered) while a new message is delivered; the
// clock runs from the black-holing to the watcher's new connection and to the mail in the store.
// A plain main() with steady_clock. Knobs: VELMORA_BENCH_IDLE_REPS (default 10), VELMORA_BENCH_IDLE_CHECK_MS
// (default 2000) and VELMORA_BENCH_IDLE_ANSWER_MS (default 1000), or VELMORA_BENCH_IDLE_DEFAULTS=1 for the
// production schedule (minutes per repetition). The watcher's log lines go to a scratch folder and the
// "[Background Idle]" ones are repeated in the report.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/app.h"
#include "database/database.h"
#include "mail/background_fetch.h"
#include "peers/dovecot_server.h"
#include "peers/imap_fault_proxy.h"
#include "peers/test_pki.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int knob(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

FILE* g_report = stdout;

template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  std::fputs(fmt::format(f, std::forward<Args>(args)...).c_str(), g_report);
  std::fputc('\n', g_report);
  std::fflush(g_report);
}

struct Fatal {
  std::string text;
};
[[noreturn]] void die(const std::string& text) { throw Fatal{text}; }

std::string message(int n) {
  return fmt::format(
      "From: Alice <alice@example.test>\r\nTo: tester@example.test\r\nSubject: half-open {}\r\n"
      "Date: Tue, 15 Dec 2026 06:49:35 +0100\r\nMessage-ID: <half-open-{}@example.test>\r\n\r\nHello.\r\n",
      n, n);
}

template <class Condition>
Clock::time_point wait_for(Condition condition, Clock::duration limit, const char* what) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return Clock::now();
    std::this_thread::sleep_for(5ms);
  }
  die(std::string("gave up waiting for ") + what);
}

struct Figures {
  std::vector<double> detected, arrived;
};

void summary(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  say("  {}: min {:.0f} ms, median {:.0f} ms, max {:.0f} ms (n={})", what, v.front(), v[v.size() / 2], v.back(),
      v.size());
}

void run() {
  const bool defaults = knob("VELMORA_BENCH_IDLE_DEFAULTS", 0) != 0;
  const int reps = std::max(1, knob("VELMORA_BENCH_IDLE_REPS", defaults ? 3 : 10));
  fetchbackground::BackgroundTimes times;
  times.first_scan = times.scan_interval = 1h;  // scanned by hand below
  if (!defaults) {
    times.idle_check = std::chrono::milliseconds(knob("VELMORA_BENCH_IDLE_CHECK_MS", 2000));
    times.idle_answer = std::chrono::milliseconds(knob("VELMORA_BENCH_IDLE_ANSWER_MS", 1000));
    times.reconnect_pause = 100ms;
    times.pause_after_handshake = 0ms;
    times.first_retry_pause = 50ms;
  }
  say("schedule: IDLE checked every {} ms, answers within {} ms, reconnect pause {} ms, keepalive {}+{}x{} s",
      times.idle_check.count(), times.idle_answer.count(), times.reconnect_pause.count(), times.keepalive.idle.count(),
      times.keepalive.probes, times.keepalive.interval.count());

  peers::TempDir work;
  const fs::path log_path = work.path() / "watcher.log";
  std::fflush(stdout);
  g_report = fdopen(::dup(STDOUT_FILENO), "w");
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!g_report || log_fd < 0 || ::dup2(log_fd, STDOUT_FILENO) < 0 || ::dup2(log_fd, STDERR_FILENO) < 0)
    die("cannot redirect the log");
  ::close(log_fd);

  auto pki = peers::make_test_pki(work.path());
  if (!pki) die("pki: " + pki.error());
  ::setenv("SSL_CERT_FILE", pki->ca_cert.c_str(), 1);
  auto started = peers::DovecotServer::start(work.path(), pki->server);
  if (!started) die("dovecot: " + started.error());
  std::unique_ptr<peers::DovecotServer> server = std::move(*started);
  auto proxied = peers::ImapFaultProxy::start(pki->server, server->port());
  if (!proxied) die("proxy: " + proxied.error());
  std::unique_ptr<peers::ImapFaultProxy> proxy = std::move(*proxied);

  AppHandle paths;
  paths.config_dir_override = work.path() / "config";
  paths.download_dir_override = work.path() / "downloads";
  App app(paths, 1);
  app.current_user.set(std::string("bench"));
  std::atomic<int> events{0};
  app.set_emitter([&](const std::string&, const std::string&) { ++events; });
  {
    auto db = DatabaseManager::open(app.paths, std::string("bench"));
    if (!db) die("store: " + db.error());
    AccountRecord account;
    account.id = "acc";
    account.email = server->user();
    account.password = server->password();
    account.server = "localhost";
    account.port = proxy->port();
    if (auto r = db->save_account(account); !r) die(r.error());
    if (auto r = db->save_mailbox(MailboxRecord{"acc-inbox", "INBOX", "inbox", "acc", true, "", ""}); !r)
      die(r.error());
  }

  std::atomic<int> idle_entries{0};
  WatcherRegistry registry;
  BackgroundFetch::Options options;
  options.times = times;
  options.in_idle = [&](const std::string&) { ++idle_entries; };
  Figures figures;
  {
    BackgroundFetch fetch(app, options, registry);
    if (auto r = fetch.ensure_idle_watchers(); !r) die(r.error());
    std::mt19937 rng(7);
    for (int rep = 1; rep <= reps; ++rep) {
      const int entries = idle_entries;
      wait_for([&] { return idle_entries > entries; }, 10min, "the watcher in IDLE");
      // Somewhere in the check period, as a real outage would fall.
      std::uniform_int_distribution<int> offset(0, static_cast<int>(times.idle_check.count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(offset(rng)));
      const int accepted = proxy->accepted();
      const int before = events;
      const auto cut = Clock::now();
      proxy->blackhole_open_connections();
      if (auto r = server->deliver("INBOX", message(rep)); !r) die("deliver: " + r.error());
      const auto reconnected = wait_for([&] { return proxy->accepted() > accepted; }, 30min, "a new connection");
      const auto arrived = wait_for([&] { return events > before; }, 5min, "the mail in the store");
      // The new connection is opened one reconnect pause after the dead one was given up.
      const double detected = ms_of(reconnected - cut) - static_cast<double>(times.reconnect_pause.count());
      figures.detected.push_back(detected);
      figures.arrived.push_back(ms_of(arrived - cut));
      say("  repetition {}: dead connection given up after {:.0f} ms, mail stored {:.0f} ms after the cut", rep,
          detected, ms_of(arrived - cut));
    }
    fetch.stop();
  }
  proxy.reset();
  say("half-open IDLE connection, {} repetitions:", reps);
  summary("given up after", figures.detected);
  summary("mail in the store after", figures.arrived);
  std::fflush(stdout);
  std::ifstream log(log_path);
  int shown = 0;
  for (std::string line; std::getline(log, line) && shown < 6;)
    if (line.starts_with("[Background Idle]")) {
      say("  log: {}", line);
      ++shown;
    }
}

}  // namespace
}  // namespace velmora

int main() {
  try {
    velmora::run();
  } catch (const velmora::Fatal& f) {
    velmora::say("idle_bench: {}", f.text);
    return 1;
  }
  return 0;
}
