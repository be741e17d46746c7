// How soon a watcher notices that its IDLE connection went half-open (the server gone without a FIN) and how
// soon mail reaches the store again. A real Dovecot behind the tests' fault proxy, which black-holes the
// watcher's connection (TCP still acknowledges, nothing is answered) while a new message is delivered; the
// clock runs from the black-holing to the watcher's new connection and to the mail in the store.
// A plain main() with steady_clock. Knobs: VELMORA_BENCH_IDLE_REPS (default 10), VELMORA_BENCH_IDLE_CHECK_MS
// (default 2000) and VELMORA_BENCH_IDLE_ANSWER_MS (default 1000), or VELMORA_BENCH_IDLE_DEFAULTS=1 for the
// production schedule (minutes per repetition). VELMORA_BENCH_IDLE_CUT=route drops the packets of the
// watcher's connection instead (routing rules on its port, so TCP keepalive can strike, and the IDLE check
// is left out unless VELMORA_BENCH_IDLE_CHECK_MS is given); it changes routing, so it refuses to run outside a
// network namespace of its own (`unshare -n` as root, loopback up). VELMORA_BENCH_IDLE_KEEPALIVE=idle,interval,
// probes (seconds) sets the keepalive. The watcher's log lines go to a scratch folder and the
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

// True when this process's network namespace holds nothing but a loopback, as a fresh `unshare -n` does;
// the machine's own has its network interfaces, whose routing must never be touched.
bool private_network_namespace() {
  std::ifstream dev("/proc/net/dev");
  std::string line;
  int interfaces = 0;
  bool loopback_only = true;
  for (int n = 0; std::getline(dev, line); ++n) {
    if (n < 2) continue;  // the two header lines
    ++interfaces;
    const auto name = line.substr(0, line.find(':'));
    if (name.find_first_not_of(' ') == std::string::npos || name.substr(name.find_first_not_of(' ')) != "lo")
      loopback_only = false;
  }
  return interfaces == 1 && loopback_only;
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

// The local port of the one established connection to `port` on the loopback (the watcher's).
int client_port_towards(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  std::vector<int> found;
  while (std::getline(tcp, line)) {
    unsigned local_port = 0, remote_port = 0, state = 0;
    char local[16], remote[16];
    if (std::sscanf(line.c_str(), " %*d: %8[0-9A-F]:%X %8[0-9A-F]:%X %X", local, &local_port, remote, &remote_port,
                    &state) != 5)
      continue;
    if (remote_port == port && state == 1) found.push_back(static_cast<int>(local_port));
  }
  if (found.size() != 1) die(fmt::format("expected one connection to port {}, found {}", port, found.size()));
  return found.front();
}

// Drops every packet of one connection, both ways, without telling either end.
class RouteCut {
 public:
  explicit RouteCut(int port) : port_(port) {
    shell(fmt::format("ip rule add pref 10 ipproto tcp sport {0} blackhole && "
                      "ip rule add pref 11 ipproto tcp dport {0} blackhole",
                      port_));
  }
  ~RouteCut() { (void)std::system(fmt::format("ip rule del pref 10; ip rule del pref 11").c_str()); }

 private:
  int port_;
};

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
  const char* cut_mode = std::getenv("VELMORA_BENCH_IDLE_CUT");
  const bool by_route = cut_mode && std::string(cut_mode) == "route";
  const int reps = std::max(1, knob("VELMORA_BENCH_IDLE_REPS", defaults ? 3 : 10));
  fetchbackground::BackgroundTimes times;
  times.first_scan = times.scan_interval = 1h;  // scanned by hand below
  if (by_route) {
    if (!private_network_namespace()) die("VELMORA_BENCH_IDLE_CUT=route runs only in a network namespace of its own");
    // Loopback routes come from the local table, which must come after the cutting rules.
    shell("ip link set lo up && ip rule add pref 100 lookup local && ip rule del pref 0");
  }
  if (const char* k = std::getenv("VELMORA_BENCH_IDLE_KEEPALIVE"); k && *k) {
    int idle = 0, interval = 0, probes = 0;
    if (std::sscanf(k, "%d,%d,%d", &idle, &interval, &probes) != 3) die("VELMORA_BENCH_IDLE_KEEPALIVE=idle,interval,probes");
    times.keepalive = {std::chrono::seconds(idle), std::chrono::seconds(interval), probes};
  }
  if (!defaults) {
    times.idle_check = std::chrono::milliseconds(knob("VELMORA_BENCH_IDLE_CHECK_MS", by_route ? 3600000 : 2000));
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
    int entered = 1;  // the count of IDLE entries that shows the watcher's current session in IDLE
    for (int rep = 1; rep <= reps; ++rep) {
      wait_for([&] { return idle_entries >= entered; }, 10min, "the watcher in IDLE");
      // Somewhere in the period of the check (or, when packets are dropped, of the keepalive if it comes
      // first), as an outage falls.
      const auto period = by_route ? std::min<std::chrono::milliseconds>(times.idle_check, times.keepalive.idle)
                                   : times.idle_check;
      std::uniform_int_distribution<int> offset(0, static_cast<int>(period.count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(offset(rng)));
      const int accepted = proxy->accepted();
      const int before = events;
      entered = idle_entries + 1;
      const auto cut = Clock::now();
      std::unique_ptr<RouteCut> route;
      if (by_route)
        route = std::make_unique<RouteCut>(client_port_towards(proxy->port()));
      else
        proxy->blackhole_open_connections();
      if (auto r = server->deliver("INBOX", message(rep)); !r) die("deliver: " + r.error());
      const auto reconnected = wait_for([&] { return proxy->accepted() > accepted; }, 30min, "a new connection");
      const auto arrived = wait_for([&] { return events > before; }, 5min, "the mail in the store");
      route.reset();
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
  say("half-open IDLE connection ({}), {} repetitions:", by_route ? "packets dropped" : "proxy silent", reps);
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
