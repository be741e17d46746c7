// The mail store under load: ingest through save_mail, search, the mailbox list and opening, on a
// generated corpus (70% plain text, 20% HTML, 10% with a base64 attachment; 1-100 KB, log-uniform).
// Run a Release build: build-x/bench/store_bench. VELMORA_BENCH_DIR picks the scratch folder (default
// the system's temp folder); everything made there is removed at exit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database/cipher_vfs.h"
#include "database/database.h"
#include "database/mail_time.h"
#include "database/sql.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// VELMORA_BENCH_INGEST overrides the ingest count for quick runs.
int ingest_mails() {
  const char* n = std::getenv("VELMORA_BENCH_INGEST");
  return n ? std::atoi(n) : 20000;
}
// VELMORA_BENCH_STORE overrides the size of the searched store for quick runs.
int store_mails() {
  const char* n = std::getenv("VELMORA_BENCH_STORE");
  return n ? std::atoi(n) : 100000;
}
constexpr const char* kRareTerm = "quokkaplanet";  // in every 10,000th mail
constexpr const char* kAccount = "bench@example.com";

class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("VELMORA_BENCH_DIR");
    std::string tmpl = (fs::path(base ? base : fs::temp_directory_path().string()) / "velmora-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Words with a Zipf-like frequency, so that some are in almost every mail and most are rare.
class Corpus {
 public:
  Corpus() : rng_(20240601) {
    const char* consonants = "bcdfghjklmnprstvwz";
    const char* vowels = "aeiouy";
    std::uniform_int_distribution<int> syllables(1, 4), c(0, 17), v(0, 5);
    std::set<std::string> seen;
    while (vocab_.size() < 30000) {
      std::string w;
      for (int s = syllables(rng_); s > 0; --s) { w += consonants[c(rng_)]; w += vowels[v(rng_)]; }
      if (seen.insert(w).second) vocab_.push_back(w);
    }
    std::vector<double> weights;
    for (std::size_t i = 0; i < vocab_.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    zipf_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  const std::string& word(std::size_t rank) const { return vocab_[rank]; }

  MailRecord mail(int i) {
    MailRecord m;
    m.id = std::string(kAccount) + "-inbox-" + std::to_string(i + 1);
    m.subject = sentence(6);
    m.from_email = word(zipf_(rng_) % 500) + "@" + word(zipf_(rng_) % 50) + ".pl";
    m.to_email = kAccount;
    // Dates in the real mixture: RFC 2822 headers mostly, RFC 3339 receive times for some.
    const std::int64_t t = 1'600'000'000 + static_cast<std::int64_t>(i) * 1800 + (rng_() % 900);
    m.date = i % 5 == 0 ? rfc3339(t) : rfc2822(t);
    const double kb = std::exp(std::uniform_real_distribution<double>(std::log(1.0), std::log(100.0))(rng_));
    const std::size_t size = static_cast<std::size_t>(kb * 1024);
    const int kind = static_cast<int>(rng_() % 10);
    m.content = kind < 7 ? plain(size) : kind < 9 ? html(size) : with_attachment(size);
    if (i % 10000 == 5000) m.content += std::string(" ") + kRareTerm;
    m.preview = m.subject.substr(0, 50);
    m.unread = rng_() % 4 == 0;
    m.mailbox_type = i % 10 < 8 ? "inbox" : "archive";
    m.account_email = kAccount;
    return m;
  }

 private:
  std::string sentence(int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += word(zipf_(rng_));
    }
    return s;
  }
  std::string plain(std::size_t size) {
    std::string s;
    while (s.size() < size) s += sentence(12) + ".\n";
    return s;
  }
  std::string html(std::size_t size) {
    std::string s = "<html><body style=\"font-family: Arial\">";
    while (s.size() < size)
      s += "<p class=\"x\">" + sentence(10) + " <a href=\"https://example.com/" + word(zipf_(rng_)) + "\">" +
           sentence(2) + "</a></p>\n";
    return s + "</body></html>";
  }
  std::string with_attachment(std::size_t size) {
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s = "--b1\r\nContent-Type: text/plain\r\n\r\n" + plain(std::min<std::size_t>(size / 5, 4096)) +
                    "\r\n--b1\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    while (s.size() < size) {
      for (int i = 0; i < 76; ++i) s += b64[rng_() % 64];
      s += "\r\n";
    }
    return s + "--b1--\r\n";
  }
  static std::string rfc2822(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
  }
  static std::string rfc3339(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }

  std::mt19937_64 rng_;
  std::vector<std::string> vocab_;
  std::discrete_distribution<std::size_t> zipf_;
};

DatabaseManager open_or_die(const AppHandle& app, const std::string& user) {
  auto db = DatabaseManager::open(app, user);
  if (!db) {
    std::fprintf(stderr, "open failed: %s\n", db.error().c_str());
    std::abort();
  }
  return std::move(*db);
}

// A store of 100,000 mails, built once per run. The rows and index rows are what save_mail writes, but
// put in 1,000 to a transaction so that building the store does not take most of the run.
struct BigStore {
  ScratchDir dir;
  AppHandle app;
  std::string user = kAccount;
  Corpus corpus;
  std::unique_ptr<DatabaseManager> db;

  BigStore() {
    app.config_dir_override = dir.path();
    db = std::make_unique<DatabaseManager>(open_or_die(app, user));
    const auto start = Clock::now();
    {
      auto conn = db->get_connection();
      sqlite3* c = conn.get();
      auto insert = sql::Stmt::prepare(
          c, "INSERT INTO mails (id, subject, from_email, to_email, date, content, preview, unread, mailbox_type, "
             "account_email, original_mailbox, sender_type, ai_sensitive, date_utc) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, '', '', 0, COALESCE(?11, CURRENT_TIMESTAMP))");
      auto index = sql::Stmt::prepare(
          c, "INSERT INTO mails_fts(rowid, id, subject, from_email, to_email, content) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      if (!insert || !index) std::abort();
      const int count = store_mails();
      for (int i = 0; i < count; ++i) {
        if (i % 1000 == 0 && !sql::exec(c, "BEGIN IMMEDIATE")) std::abort();
        const MailRecord m = corpus.mail(i);
        sqlite3_reset(insert->get());
        sqlite3_reset(index->get());
        bool ok = insert->bind(1, m.id) && insert->bind(2, m.subject) && insert->bind(3, m.from_email) &&
                  insert->bind(4, m.to_email) && insert->bind(5, m.date) && insert->bind(6, m.content) &&
                  insert->bind(7, m.preview) && insert->bind(8, m.unread) && insert->bind(9, m.mailbox_type) &&
                  insert->bind(10, m.account_email) && insert->bind(11, mail_time_utc(m.date)) && insert->exec();
        ok = ok && index->bind(1, static_cast<std::int64_t>(sqlite3_last_insert_rowid(c))) && index->bind(2, m.id) &&
             index->bind(3, m.subject) && index->bind(4, m.from_email) && index->bind(5, m.to_email) &&
             index->bind(6, m.content) && index->exec();
        if (!ok) {
          std::fprintf(stderr, "building the store failed: %s\n", sqlite3_errmsg(c));
          std::abort();
        }
        if (i % 1000 == 999 && !sql::exec(c, "COMMIT")) std::abort();
      }
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr, "built %d mails in %.1f s\n", store_mails(), s);
  }
  static BigStore& get() {
    static BigStore store;
    return store;
  }
};

void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1)))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
}

void BM_Ingest20k(benchmark::State& state) {
  Corpus corpus;
  std::vector<MailRecord> mails;
  const int count = ingest_mails();
  mails.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) mails.push_back(corpus.mail(i));
  std::size_t bytes = 0;
  for (const auto& m : mails) bytes += m.content.size();
  ScratchDir dir;
  AppHandle app;
  app.config_dir_override = dir.path();
  DatabaseManager db = open_or_die(app, kAccount);
  if (const char* extra = std::getenv("VELMORA_BENCH_PRAGMA")) {
    auto conn = db.get_connection();
    sqlite3_exec(conn.get(), extra, nullptr, nullptr, nullptr);
  }
  for (auto _ : state) {
    for (const auto& m : mails) {
      if (auto r = db.save_mail(m); !r) state.SkipWithError(r.error().c_str());
    }
  }
  state.counters["mails_per_s"] = benchmark::Counter(count, benchmark::Counter::kIsRate);
  state.counters["MB_content"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_Ingest20k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void search_bench(benchmark::State& state, const std::string& query) {
  BigStore& store = BigStore::get();
  std::vector<double> ms;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = store.db->search_mails(query, 50);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().c_str());
    else found = r->size();
  }
  state.counters["found"] = static_cast<double>(found);
  report_percentiles(state, ms);
}

// The Zipf rank of a word found in about `fraction` of the stored mails, by the index's own counts.
std::size_t rank_with_document_share(double fraction) {
  BigStore& store = BigStore::get();
  static std::map<double, std::size_t> found;
  if (auto it = found.find(fraction); it != found.end()) return it->second;
  auto conn = store.db->get_connection();
  sql::exec(conn.get(), "CREATE VIRTUAL TABLE IF NOT EXISTS temp.vocab USING fts5vocab(main, mails_fts, row)");
  auto docs = sql::Stmt::prepare(conn.get(), "SELECT doc FROM temp.vocab WHERE term = ?1");
  if (!docs) std::abort();
  auto share = [&](std::size_t rank) {
    sqlite3_reset(docs->get());
    (void)docs->bind(1, store.corpus.word(rank));
    auto row = docs->step();
    return row && *row ? static_cast<double>(docs->column_int64(0)) / store_mails() : 0.0;
  };
  std::size_t lo = 0, hi = 29999;  // share falls with rank
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (share(mid) > fraction) lo = mid + 1; else hi = mid;
  }
  std::fprintf(stderr, "word of rank %zu is in %.1f%% of mails\n", lo, share(lo) * 100);
  return found[fraction] = lo;
}

void BM_SearchRare(benchmark::State& state) { search_bench(state, kRareTerm); }
// A word in about a tenth of the mails.
void BM_SearchCommon(benchmark::State& state) {
  search_bench(state, BigStore::get().corpus.word(rank_with_document_share(0.10)));
}
// The most frequent word, in every mail: the worst case of ranking every mail.
void BM_SearchEveryMail(benchmark::State& state) { search_bench(state, BigStore::get().corpus.word(0)); }
// Two words, each in about a tenth of the mails.
void BM_SearchTwoTerms(benchmark::State& state) {
  const std::size_t r = rank_with_document_share(0.10);
  search_bench(state, BigStore::get().corpus.word(r) + " " + BigStore::get().corpus.word(r + 1));
}
BENCHMARK(BM_SearchRare)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchCommon)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchEveryMail)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchTwoTerms)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetMails500(benchmark::State& state) {
  BigStore& store = BigStore::get();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = store.db->get_mails("inbox", kAccount, 500);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r || r->size() != 500) state.SkipWithError("get_mails did not return 500 mails");
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_GetMails500)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenWarm(benchmark::State& state) {
  BigStore& store = BigStore::get();
  { DatabaseManager warm = open_or_die(store.app, store.user); }  // the derived key is cached from here on
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      auto db = DatabaseManager::open(store.app, store.user);
      if (!db) state.SkipWithError(db.error().c_str());
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_OpenWarm)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  std::fprintf(stderr, "engine: %s\n", std::strcmp(velmora::cipher::vfs_name(), "unix") == 0 ? "plain (no codec)" : "encrypted");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
