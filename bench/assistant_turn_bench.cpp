// The assistant turn's own cost around a provider that answers at once, over a store of 100,000 mails
// (VELMORA_BENCH_STORE sets another count; we also keep 20,000): the
// store opened as the command opens it, the history load, the prompt with the open mail, two tool calls
// with the screening of their results, the second request, and storing the exchange. The provider is
// the loopback fake of the tests, so its two HTTP round trips are in the figure too. Two pairs of tools:
// a search and marking the open mail read (the usual "find and act"), and a search with the statistics
// (read from the counts the store keeps of its mails). The tools alone are measured too. Reports the
// median and the 99th percentile per turn. The provider's own part, two loopback round trips of the same sizes, is measured
// alone as well (BM_ProviderRoundTrip) and reported per turn as `provider_ms`; `own_p50_ms` is the
// turn's median less that, the figure the turn's overhead target is about. `cpu_p50_ms` is the CPU
// time of the turn's own thread (the fake's threads and every wait left out), which a loaded machine
// inflates far less than the wall time. The credential detector passes each mail once per process and
// is not run again on the same text: `fresh_screen` forgets that before every turn, so each turn scans
// its mails as the first turn over them does.
// Run a Release build: build/release/bench/assistant_turn_bench.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "ai_assistant/orchestrator.h"
#include "ai_assistant/turn_guard.h"
#include "classify/http_post.h"
#include "database/database.h"
#include "peers/fake_ai_server.h"
#include "store_dirs.h"

namespace velmora {
namespace {

using ai_assistant::AIContext;
using ai_assistant::OpenAIConfig;
using ai_assistant::Orchestrator;
using nlohmann::json;

int store_mails() {
  const char* n = std::getenv("VELMORA_BENCH_STORE");
  return n ? std::atoi(n) : 100000;
}

// The first answer of a turn: a search for invoices and a second tool.
peers::FakeAnswer tool_calls(const char* second_name, const char* second_arguments) {
  json calls = json::array(
      {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "search_emails"}, {"arguments", R"({"query":"faktura"})"}}}},
       {{"id", "c2"}, {"type", "function"}, {"function", {{"name", second_name}, {"arguments", second_arguments}}}}});
  peers::FakeAnswer a;
  a.body = json{{"choices", {{{"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}},
                              {"finish_reason", "tool_calls"}}}}}
               .dump();
  return a;
}

struct Fixture {
  std::filesystem::path root;
  AppHandle paths;
  std::unique_ptr<peers::FakeAiServer> server;
  std::atomic<int> requests{0};
  std::atomic<bool> statistics{false};
  // The request bodies of the last turn, first and second request.
  std::mutex bodies_mutex;
  std::vector<std::size_t> body_sizes;

  Fixture() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    char tmpl[] = "/tmp/velmora-turn-bench-XXXXXX";
    root = mkdtemp(tmpl);
    paths.config_dir_override = root / "config";
    auto db = DatabaseManager::open(paths, std::string("bench"));
    if (!db) throw std::runtime_error(db.error());
    std::vector<MailRecord> mails;
    const int count = store_mails();
    mails.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      MailRecord m;
      m.id = fmt::format("me@example.com-inbox-{}", i + 1);
      m.subject = i % 50 == 0 ? fmt::format("Faktura nr {}", i) : fmt::format("Temat wiadomości {}", i);
      m.from_email = fmt::format("Nadawca {} <sender{}@example.com>", i % 300, i % 300);
      m.to_email = "me@example.com";
      m.date = fmt::format("Mon, {:02d} Dec 2025 {:02d}:{:02d}:00 +0000", 1 + i % 28, i % 24, i % 60);
      m.preview = "Dzień dobry, przesyłam informacje w sprawie projektu i terminów.";
      m.content = "From: x@example.com\r\nSubject: " + m.subject +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(800, 'a') + "\r\n";
      m.unread = i % 3 == 0;
      m.mailbox_type = "inbox";
      m.account_email = "me@example.com";
      m.ai_sensitive = i % 97 == 0;
      mails.push_back(std::move(m));
    }
    auto saved = db->save_fetched_mails(mails);
    if (!saved) throw std::runtime_error(saved.error());
    // A store that grew over time has its mails in the database file, not in one large log.
    {
      auto conn = db->get_connection();
      sqlite3_exec(conn.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    auto s = peers::FakeAiServer::start();
    if (!s) throw std::runtime_error(s.error());
    server = std::move(*s);
    server->set_handler([this](const peers::RecordedRequest& request) {
      const int n = requests.fetch_add(1);
      {
        std::lock_guard lock(bodies_mutex);
        if (n % 2 == 0) body_sizes.clear();
        body_sizes.push_back(request.body.size());
      }
      // Each turn: tool calls first, then the answer.
      if (n % 2 == 1) return peers::openai_answer("Znalazłem faktury.");
      return statistics ? tool_calls("get_email_statistics", "{}")
                        : tool_calls("mark_emails_as_read", R"({"email_ids":["me@example.com-inbox-2"]})");
    });
  }
  ~Fixture() {
    server.reset();
    bench::remove_store_dir(root);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The median of the provider's part of one turn: the turn's two requests, as sized in its last run,
// sent to the same fake with the same answers, and nothing else.
double provider_round_trips_ms(Fixture& f, bool statistics) {
  std::vector<std::size_t> sizes;
  {
    std::lock_guard lock(f.bodies_mutex);
    sizes = f.body_sizes;
  }
  f.statistics = statistics;
  f.requests = 0;
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t size : sizes) {
      HttpPost post;
      post.url = f.server->url("/v1/chat/completions");
      post.headers = {"Authorization: Bearer sk-bench", "Content-Type: application/json"};
      post.body = json{{"pad", std::string(size > 12 ? size - 12 : 0, 'x')}}.dump();
      post.carries_key = true;
      auto answer = http_post_json(post);
      if (!answer) return 0;
      benchmark::DoNotOptimize(json::parse(answer->body, nullptr, false));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void BM_Turn(benchmark::State& state, bool statistics, bool fresh_screen) {
  Fixture& f = fixture();
  f.statistics = statistics;
  f.requests = 0;
  OpenAIConfig config;
  config.api_key = "sk-bench";
  config.base_url = f.server->url("/v1/chat/completions");
  config.max_tokens = 2000;
  AIContext context = AIContext::new_("me@example.com");
  context.current_mailbox = "INBOX";
  context.selected_email = "me@example.com-inbox-2";

  std::vector<double> ms, cpu;
  int turn = 0;
  for (auto _ : state) {
    if (fresh_screen) ai_assistant::forget_passed_mails();
    const double cpu_start = thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    // As the command does: a store handle of its own for the turn.
    auto db = DatabaseManager::open(f.paths, std::string("bench"));
    if (!db) {
      state.SkipWithError(db.error().c_str());
      break;
    }
    auto conn = db->get_connection();
    Orchestrator orchestrator(conn.get(), config);
    auto reply = orchestrator.handle_message(fmt::format("bench-{}", turn++ % 50), "Pokaż faktury", context);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    cpu.push_back(thread_cpu_ms() - cpu_start);
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::sort(cpu.begin(), cpu.end());
  state.counters["cpu_p50_ms"] = cpu[cpu.size() / 2];
  state.counters["cpu_p99_ms"] = cpu[std::min(cpu.size() - 1, cpu.size() * 99 / 100)];
  const double provider = provider_round_trips_ms(f, statistics);
  state.counters["provider_ms"] = provider;
  state.counters["own_p50_ms"] = ms[ms.size() / 2] - provider;
  state.counters["own_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)] - provider;
}
BENCHMARK_CAPTURE(BM_Turn, search_and_mark_read, false, false)->Unit(benchmark::kMillisecond)->Iterations(400);
BENCHMARK_CAPTURE(BM_Turn, search_and_statistics, true, false)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK_CAPTURE(BM_Turn, search_and_mark_read_fresh_screen, false, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(400);

// One tool alone on the same store, on a held connection.
void BM_Tool(benchmark::State& state, const char* name, const char* arguments) {
  auto db = DatabaseManager::open(fixture().paths, std::string("bench"));
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  auto conn = db->get_connection();
  ai_assistant::FunctionCallHandler handler(conn.get());
  for (auto _ : state) benchmark::DoNotOptimize(handler.execute(name, json::parse(arguments)));
}
BENCHMARK_CAPTURE(BM_Tool, search, "search_emails", R"({"query":"faktura"})")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tool, statistics, "get_email_statistics", "{}")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
