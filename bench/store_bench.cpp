// The mail store under load: ingest through save_mail, search (how many planted mails each query finds,
// and how fast rare, medium and common words are), the index's size, the mailbox list, opening a store
// and a mail with a 30 MB attachment, on generated MIME mail (see Corpus).
// Run a Release build: build-x/bench/store_bench. VELMORA_BENCH_DIR picks the scratch folder (default
// the system's temp folder); everything made there is removed at exit.
// The Page* rows read the store the page benchmarks seed (bench/page_seed.cpp; a million mails of it
// take some 10 GB, where this corpus would take some 20), named by VELMORA_BENCH_PAGE_STORE (its folder):
// the search of a word in nearly every mail, two such words, words in 10,000 and 100 mails and one in
// none; the assistant's search, statistics and thread tools; the thread view; the mail list's reads.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <span>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/cipher_vfs.h"
#include "database/database.h"
#include "database/kept_connections.h"
#include "database/mail_time.h"
#include "database/search/mail_search.h"
#include "database/sql.h"
#include "mail/imap_mail.h"
#include "mail/mail_body.h"
#include "common/base64.h"
#include "common/big_buffers.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "commands/table.h"
#include "core/app.h"
#include "ai_assistant/function_calling.h"
#include "ai_assistant/tools/database_query.h"
#include "core/dispatch.h"
#include "core/mail_fields.h"
#include "mail/save_mail.h"
#include "parsermime/mime_header.h"
#include "store_dirs.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// VELMORA_BENCH_INGEST overrides the ingest count for quick runs.
int ingest_mails() {
  const char* n = std::getenv("VELMORA_BENCH_INGEST");
  return n ? std::atoi(n) : 20000;
}
// VELMORA_BENCH_STORE sets the size of the searched store (20000 and 100000 are the figures we keep).
int store_mails() {
  const char* n = std::getenv("VELMORA_BENCH_STORE");
  return n ? std::atoi(n) : 100000;
}
constexpr const char* kAccount = "bench@example.com";

// Planted words. The rare one is in ten mails, each time in another place a person would look: a
// quoted-printable body (split by a soft line break), a base64 body, an HTML-only body, an encoded
// subject and an attachment's name. The medium one is in one mail of a hundred, quoted-printable or
// base64 (it carries Polish letters, so quoted-printable writes it as "=C5=BC..."); the mails per place
// are counted as they are made.
constexpr const char* kRareTerm = "quokkaplanet";
constexpr const char* kMediumTerm = "żubrowisko";
constexpr int kRareCount = 10;

class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("VELMORA_BENCH_DIR");
    std::string tmpl = (fs::path(base ? base : fs::temp_directory_path().string()) / "velmora-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() { bench::remove_store_dir(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string quoted_printable(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  std::size_t line = 0;
  auto put = [&](std::string_view piece) {
    if (line + piece.size() > 75) {
      out += "=\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  };
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\r\n";
      line = 0;
    } else if (c == '=' || c >= 0x80 || (c < 0x20 && c != '\t')) {
      const char esc[3] = {'=', hex[c >> 4], hex[c & 15]};
      put(std::string_view(esc, 3));
    } else {
      put(std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
  }
  return out;
}

std::string base64_lines(std::string_view bytes) {
  const std::string flat = base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

// Real-looking MIME messages: plain quoted-printable (45%), plain base64 (15%), quoted-printable
// alternative with HTML (20%), HTML only (10%), text with a base64 attachment (10%); text 0.5-20 KB
// log-uniform, attachments 10-100 KB. Words have a Zipf-like frequency, so some are in most mails and
// most are rare; one word in ten is Polish with diacritics.
class Corpus {
 public:
  struct Planted {
    int rare = 0, medium = 0;
  };

  Corpus() : rng_(20240601) {
    const char* consonants = "bcdfghjklmnprstvwz";
    const char* vowels = "aeiouy";
    std::uniform_int_distribution<int> syllables(1, 4), c(0, 17), v(0, 5);
    std::set<std::string> seen;
    static const char* polish[] = {"ż", "ó", "ł", "ś", "ć", "ę", "ą", "ź", "ń"};
    while (vocab_.size() < 30000) {
      std::string w;
      for (int s = syllables(rng_); s > 0; --s) {
        w += consonants[c(rng_)];
        w += vocab_.size() % 10 == 9 && s == 1 ? polish[vocab_.size() % 9] : std::string(1, vowels[v(rng_)]);
      }
      if (seen.insert(w).second) vocab_.push_back(w);
    }
    std::vector<double> weights;
    for (std::size_t i = 0; i < vocab_.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    zipf_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  const std::string& word(std::size_t rank) const { return vocab_[rank]; }
  const Planted& planted() const { return planted_; }

  // Where mail `i` of `total` carries the rare word (0-4, the places above; -1: not at all).
  static int rare_place(int i, int total) {
    const int rare_step = std::max(1, total / kRareCount);
    return i % rare_step == 7 && i / rare_step < kRareCount ? (i / rare_step) % 5 : -1;
  }
  static bool has_medium(int i) { return i % 100 == 37; }
  // The planted counts of a store of `total` made earlier.
  void count_planted(int total) {
    for (int i = 0; i < total; ++i) {
      if (rare_place(i, total) >= 0) ++planted_.rare;
      if (has_medium(i)) ++planted_.medium;
    }
  }

  // Mail `i` of a store of `total`.
  MailRecord mail(int i, int total = 100000) {
    const int rare_place = Corpus::rare_place(i, total);
    const bool medium = has_medium(i);
    if (rare_place >= 0) ++planted_.rare;
    if (medium) ++planted_.medium;

    MailRecord m;
    m.id = std::string(kAccount) + "-inbox-" + std::to_string(i + 1);
    std::string subject_text = sentence(6);
    std::string subject_header = subject_text;
    if (rare_place == 3) {
      subject_text += std::string(" ") + kRareTerm + " zażółć";
      subject_header = "=?UTF-8?B?" + base64_encode(subject_text) + "?=";
    } else if (i % 7 == 0) {
      subject_text += " zażółć gęślą";
      subject_header = "=?UTF-8?Q?" + q_word(subject_text) + "?=";
    }
    const std::string sender_name = word(zipf_(rng_) % 500);
    const std::string sender = sender_name + "@" + word(zipf_(rng_) % 50) + ".pl";
    // A record holds its headers decoded, as the sync stores them; the message keeps them encoded.
    m.subject = subject_text;
    m.from_email = "\"" + sender_name + "\" <" + sender + ">";
    m.to_email = kAccount;
    const std::int64_t t = 1'600'000'000 + static_cast<std::int64_t>(i) * 1800 + (rng_() % 900);
    m.date = i % 5 == 0 ? rfc3339(t) : rfc2822(t);

    const double kb = std::exp(std::uniform_real_distribution<double>(std::log(0.5), std::log(20.0))(rng_));
    std::string text = body_text(static_cast<std::size_t>(kb * 1024));
    if (rare_place == 0 || rare_place == 1) text += std::string(" ") + kRareTerm + " koniec.\n";
    if (medium) text += std::string(" ") + kMediumTerm + " i tyle.\n";

    int kind = static_cast<int>(rng_() % 20);
    if (rare_place == 0) kind = 0;
    if (rare_place == 1) kind = 9;
    if (rare_place == 2) kind = 16;
    if (rare_place == 4) kind = 18;
    if (medium) kind = (i / 100) % 2 ? 0 : 9;

    std::string head = "From: " + m.from_email + "\r\nTo: " + m.to_email + "\r\nSubject: " + subject_header +
                       "\r\nDate: " + rfc2822(t) + "\r\nMessage-ID: <" + std::to_string(i) +
                       "@bench.example>\r\nMIME-Version: 1.0\r\n";
    if (kind < 9) {
      // The planted word straddles a soft line break in the quoted-printable form.
      std::string encoded = quoted_printable(text);
      if (rare_place == 0) {
        // (Unless the encoder's own line break already splits it.)
        if (const std::size_t at = encoded.rfind(kRareTerm); at != std::string::npos)
          encoded.replace(at, std::strlen(kRareTerm), "quokka=\r\nplanet");
      }
      m.content = head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                  encoded;
    } else if (kind < 12) {
      m.content = head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                  base64_lines(text);
    } else if (kind < 16) {
      m.content = head + "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                  quoted_printable(text) +
                  "\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                  quoted_printable(html(text)) + "\r\n--alt--\r\n";
    } else if (kind < 18) {
      std::string h = html(text);
      if (rare_place == 2) h += std::string("<p><b>") + kRareTerm + "</b></p>";
      m.content = head + "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                  quoted_printable(h);
    } else {
      const double akb = std::exp(std::uniform_real_distribution<double>(std::log(10.0), std::log(100.0))(rng_));
      std::string blob(static_cast<std::size_t>(akb * 1024), '\0');
      for (auto& b : blob) b = static_cast<char>(rng_());
      const std::string name = rare_place == 4 ? std::string("raport-") + kRareTerm + ".pdf" : "faktura-" + std::to_string(i) + ".pdf";
      m.content = head + "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                  quoted_printable(text) +
                  "\r\n--mix\r\nContent-Type: application/pdf; name=\"" + name +
                  "\"\r\nContent-Disposition: attachment; filename=\"" + name +
                  "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_lines(blob) + "--mix--\r\n";
    }
    // Cut on a character boundary: the store's readers take only valid UTF-8.
    std::size_t cut = std::min<std::size_t>(subject_text.size(), 50);
    while (cut > 0 && cut < subject_text.size() && (static_cast<unsigned char>(subject_text[cut]) & 0xC0) == 0x80) --cut;
    m.preview = subject_text.substr(0, cut);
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
  std::string body_text(std::size_t size) {
    std::string s;
    while (s.size() < size) s += sentence(12) + ".\n";
    return s;
  }
  std::string html(const std::string& text) {
    std::string s = "<html><head><style>p { margin: 0 }</style></head><body style=\"font-family: Arial\">";
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      s += "<p class=\"x\">" + text.substr(pos, end - pos) + " <a href=\"https://example.com/" + word(zipf_(rng_)) +
           "\">wi&#281;cej</a></p>\n";
      pos = end + 1;
    }
    return s + "</body></html>";
  }
  static std::string q_word(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      if (c == ' ') out += '_';
      else if (c >= 0x80 || c == '=' || c == '?' || c == '_') {
        out += '=';
        out += hex[c >> 4];
        out += hex[c & 15];
      } else out += static_cast<char>(c);
    }
    return out;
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
  Planted planted_;
};

DatabaseManager open_or_die(const AppHandle& app, const std::string& user) {
  auto db = DatabaseManager::open(app, user);
  if (!db) {
    std::fprintf(stderr, "open failed: %s\n", db.error().c_str());
    std::abort();
  }
  return std::move(*db);
}

// The searched store, built once per run through the store's own batch write (as a sync stores mail),
// 1,000 mails to a transaction. VELMORA_BENCH_KEEP names a folder that keeps the store between runs: a
// store of the same size found there is used as it is (for comparing changes to the search itself).
struct BigStore {
  std::optional<ScratchDir> scratch;
  fs::path dir;
  AppHandle app;
  std::string user = kAccount;
  Corpus corpus;
  std::unique_ptr<DatabaseManager> db;
  std::size_t content_bytes = 0;

  BigStore() {
    const char* keep = std::getenv("VELMORA_BENCH_KEEP");
    dir = keep ? fs::path(keep) : scratch.emplace().path();
    if (keep) fs::create_directories(dir);
    app.config_dir_override = dir;
    const int count = store_mails();
    const fs::path made = dir / "bench-store.txt";
    int made_count = -1;
    if (std::ifstream in(made); keep && in >> made_count >> content_bytes && made_count == count) {
      db = std::make_unique<DatabaseManager>(open_or_die(app, user));
      corpus.count_planted(count);
      std::fprintf(stderr, "kept store of %d mails in %s\n", count, dir.c_str());
      report_sizes();
      return;
    }
    if (keep && made_count >= 0) {
      std::fprintf(stderr, "%s holds a store of %d mails, not %d\n", dir.c_str(), made_count, count);
      std::abort();
    }
    content_bytes = 0;
    db = std::make_unique<DatabaseManager>(open_or_die(app, user));
    const auto start = Clock::now();
    std::vector<MailRecord> batch;
    for (int i = 0; i < count; ++i) {
      batch.push_back(corpus.mail(i, count));
      content_bytes += batch.back().content.size();
      if (batch.size() == 1000 || i + 1 == count) {
        auto saved = db->save_fetched_mails(batch);
        if (!saved) {
          std::fprintf(stderr, "building the store failed: %s\n", saved.error().c_str());
          std::abort();
        }
        for (const auto& r : *saved)
          if (!r) {
            std::fprintf(stderr, "a mail failed: %s\n", r.error().c_str());
            std::abort();
          }
        batch.clear();
      }
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr, "built %d mails (%.1f MB of content) in %.1f s; planted: rare %d, medium %d\n", count,
                 static_cast<double>(content_bytes) / 1e6, s, corpus.planted().rare, corpus.planted().medium);
    report_sizes();
    if (keep) std::ofstream(made) << count << ' ' << content_bytes << '\n';
  }

  // The database file, the full-text index's own tables and the mails' content, in MB.
  void report_sizes() {
    auto conn = db->get_connection();
    sql::exec(conn.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    auto scalar = [&](const char* text) -> double {
      auto s = sql::Stmt::prepare(conn.get(), text);
      if (!s) return -1;
      auto row = s->step();
      return row && *row ? static_cast<double>(s->column_int64(0)) : -1;
    };
    const double file = scalar("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
    const double index = scalar("SELECT SUM(pgsize) FROM dbstat WHERE name LIKE 'mails_fts%'");
    const double index_terms = scalar("SELECT SUM(pgsize) FROM dbstat WHERE name = 'mails_fts_data'");
    const double index_text = scalar("SELECT SUM(pgsize) FROM dbstat WHERE name = 'mails_fts_content'");
    const double index_rest = scalar(
        "SELECT SUM(pgsize) FROM dbstat WHERE name LIKE 'mails_fts%' AND name NOT IN ('mails_fts_data', "
        "'mails_fts_content')");
    const double mails = scalar("SELECT SUM(pgsize) FROM dbstat WHERE name = 'mails'");
    std::fprintf(stderr,
                 "sizes: file %.1f MB, mails table %.1f MB, full-text index %.1f MB (terms %.1f MB, its copy of the "
                 "text %.1f MB, row sizes and the rest %.1f MB), content %.1f MB; index / content %.2f\n",
                 file / 1e6, mails / 1e6, index / 1e6, index_terms / 1e6, index_text / 1e6, index_rest / 1e6,
                 static_cast<double>(content_bytes) / 1e6, index / static_cast<double>(content_bytes));
  }
  static BigStore& get() {
    static BigStore store;
    // VELMORA_BENCH_STORE_PRAGMA runs on the searched store's connection first (e.g. a cache size).
    [[maybe_unused]] static const bool tuned = [] {
      if (const char* extra = std::getenv("VELMORA_BENCH_STORE_PRAGMA")) {
        auto conn = store.db->get_connection();
        sqlite3_exec(conn.get(), extra, nullptr, nullptr, nullptr);
      }
      return true;
    }();
    return store;
  }
};

void report_percentiles(benchmark::State& state, std::vector<double>& ms, const char* prefix = "") {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1)))]; };
  state.counters[std::string(prefix) + "p50_ms"] = at(0.50);
  state.counters[std::string(prefix) + "p99_ms"] = at(0.99);
  state.counters[std::string(prefix) + "max_ms"] = ms.back();
}

// The CPU time of the calling thread: on a machine shared with other work, the wall time is partly
// waiting for a processor, this is not.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The CPU time of the whole process: the work of the store's helper threads is counted too.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_Ingest20k(benchmark::State& state) {
  Corpus corpus;
  std::vector<MailRecord> mails;
  const int count = ingest_mails();
  mails.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) mails.push_back(corpus.mail(i, count));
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

// The same mails through the store's batch write, 200 to a transaction, as a sync stores what it fetched:
// whole messages, so each is checked for credentials and indexed by its decoded text. One commit (and
// its flush to disk) per mail is what BM_Ingest20k pays beside this. The process's CPU time, all threads
// together, stands beside the wall time.
void BM_IngestBatched20k(benchmark::State& state) {
  Corpus corpus;
  std::vector<MailRecord> mails;
  const int count = ingest_mails();
  mails.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) mails.push_back(corpus.mail(i, count));
  ScratchDir dir;
  AppHandle app;
  app.config_dir_override = dir.path();
  DatabaseManager db = open_or_die(app, kAccount);
  constexpr std::size_t kBatch = 200;
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_ms();
    for (std::size_t start = 0; start < mails.size(); start += kBatch) {
      std::span<const MailRecord> batch(mails.data() + start, std::min(kBatch, mails.size() - start));
      auto saved = db.save_fetched_mails(batch);
      if (!saved) state.SkipWithError(saved.error().c_str());
      else
        for (const auto& r : *saved)
          if (!r) state.SkipWithError(r.error().c_str());
    }
    cpu += process_cpu_ms() - c0;
  }
  state.counters["mails_per_s"] = benchmark::Counter(count, benchmark::Counter::kIsRate);
  state.counters["cpu_ms"] = cpu;
}
BENCHMARK(BM_IngestBatched20k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The search on the store's one manager, or (`per_opening`) on a manager opened for it and dropped
// after it, as a command does. VELMORA_BENCH_FRESH=1 closes the kept connections before each opening, so
// that every opening starts a connection of its own, as every command did before connections were kept.
void search_bench(benchmark::State& state, const std::string& query, std::uint32_t limit = 50,
                  bool per_opening = false) {
  BigStore& store = BigStore::get();
  const char* fresh_knob = std::getenv("VELMORA_BENCH_FRESH");
  const bool fresh = fresh_knob && std::string(fresh_knob) == "1";
  std::vector<double> ms, cpu;
  std::size_t found = 0;
  for (auto _ : state) {
    if (per_opening && fresh) kept_connections::close_idle(store.dir / ("velmora_" + sanitize_user_id(store.user) + ".db"));
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    Result<std::vector<MailRecord>> r = fail("not run");
    if (per_opening) {
      auto db = DatabaseManager::open(store.app, store.user);
      r = db ? db->search_mails(query, limit) : fail(db.error());
    } else {
      r = store.db->search_mails(query, limit);
    }
    cpu.push_back(thread_cpu_ms() - c0);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().c_str());
    else found = r->size();
  }
  state.counters["found"] = static_cast<double>(found);
  report_percentiles(state, ms);
  report_percentiles(state, cpu, "cpu_");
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
  // The index folds diacritics, so the vocabulary's Polish words are not looked up as they are written.
  auto ascii = [&](std::size_t rank) {
    const std::string& w = store.corpus.word(rank);
    return std::all_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    while (mid > lo && !ascii(mid)) --mid;
    if (share(mid) > fraction) lo = mid + 1; else hi = mid;
  }
  while (lo > 0 && !ascii(lo)) --lo;
  std::fprintf(stderr, "word of rank %zu (%s) is in %.1f%% of mails\n", lo, store.corpus.word(lo).c_str(),
               share(lo) * 100);
  return found[fraction] = lo;
}

// How many of the planted mails a search finds (the limit is far above the number planted).
void BM_FoundRare(benchmark::State& state) {
  search_bench(state, kRareTerm, 100000);
  state.counters["planted"] = BigStore::get().corpus.planted().rare;
}
void BM_FoundMedium(benchmark::State& state) {
  search_bench(state, kMediumTerm, 100000);
  state.counters["planted"] = BigStore::get().corpus.planted().medium;
}
BENCHMARK(BM_FoundRare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FoundMedium)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchRare(benchmark::State& state) { search_bench(state, kRareTerm); }
void BM_SearchMedium(benchmark::State& state) { search_bench(state, kMediumTerm); }
// A word in about a tenth of the mails.
void BM_SearchTenth(benchmark::State& state) {
  search_bench(state, BigStore::get().corpus.word(rank_with_document_share(0.10)));
}
// A common word: in about 65% of the mails.
void BM_SearchCommon(benchmark::State& state) {
  search_bench(state, BigStore::get().corpus.word(rank_with_document_share(0.65)));
}
// Two common words, each in about 65% of the mails.
void BM_SearchTwoCommon(benchmark::State& state) {
  const std::size_t r = rank_with_document_share(0.65);
  search_bench(state, BigStore::get().corpus.word(r) + " " + BigStore::get().corpus.word(r + 1));
}
// The most frequent word, in almost every mail.
void BM_SearchEveryMail(benchmark::State& state) { search_bench(state, BigStore::get().corpus.word(0)); }
// The searches as a command runs them: the store opened for the search and dropped after it.
void BM_SearchRarePerOpening(benchmark::State& state) { search_bench(state, kRareTerm, 50, true); }
void BM_SearchCommonPerOpening(benchmark::State& state) {
  search_bench(state, BigStore::get().corpus.word(rank_with_document_share(0.65)), 50, true);
}
void BM_SearchTwoCommonPerOpening(benchmark::State& state) {
  const std::size_t r = rank_with_document_share(0.65);
  search_bench(state, BigStore::get().corpus.word(r) + " " + BigStore::get().corpus.word(r + 1), 50, true);
}
BENCHMARK(BM_SearchRare)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchMedium)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchTenth)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchCommon)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchTwoCommon)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchEveryMail)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchRarePerOpening)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchCommonPerOpening)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchTwoCommonPerOpening)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whether the search ranks as FTS5 does, for the common word: how many of its matches get FTS5's own
// bm25 value (`equal_ranks` of `matches`), and how many of the first 20 mails the search gives are the
// first 20 of the plain SQL order with FTS5's rank (`shared_top20`).
void BM_RankEqualsFts5(benchmark::State& state) {
  BigStore& store = BigStore::get();
  const std::string word = store.corpus.word(rank_with_document_share(0.65));
  const std::string match = "\"" + word + "\"";
  std::size_t matches = 0, equal = 0, shared = 0;
  for (auto _ : state) {
    std::vector<std::string> top;
    if (auto found = store.db->search_mails(word, 20)) {
      for (const auto& m : *found) top.push_back(m.id);
    } else {
      state.SkipWithError(found.error().c_str());
      return;
    }
    auto conn = store.db->get_connection();
    auto mine = mail_search::all_ranked(conn.get(), match, {word});
    if (!mine || !*mine) {
      state.SkipWithError(mine ? "left to SQL" : mine.error().c_str());
      return;
    }
    std::map<std::int64_t, double> theirs;
    auto fts = sql::Stmt::prepare(conn.get(), "SELECT rowid, rank FROM mails_fts WHERE mails_fts MATCH ?1");
    if (!fts || !fts->bind(1, match)) std::abort();
    for (;;) {
      auto row = fts->step();
      if (!row || !*row) break;
      theirs[fts->column_int64(0)] = sqlite3_column_double(fts->get(), 1);
    }
    matches = theirs.size();
    equal = 0;
    for (const auto& c : **mine)
      if (auto it = theirs.find(c.rowid); it != theirs.end() && it->second == c.rank) ++equal;
    auto reference = sql::Stmt::prepare(
        conn.get(), "SELECT m.id FROM mails_fts f JOIN mails m ON m.rowid = f.rowid WHERE mails_fts MATCH ?1 "
                    "ORDER BY m.unread DESC, f.rank, m.date_utc DESC, m.created_at DESC, m.rowid DESC LIMIT 20");
    if (!reference || !reference->bind(1, match)) std::abort();
    std::set<std::string> first;
    for (;;) {
      auto row = reference->step();
      if (!row || !*row) break;
      first.insert(std::string(*reference->column_text(0)));
    }
    shared = static_cast<std::size_t>(std::count_if(top.begin(), top.end(), [&](const auto& id) { return first.count(id); }));
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["equal_ranks"] = static_cast<double>(equal);
  state.counters["shared_top20"] = static_cast<double>(shared);
}
BENCHMARK(BM_RankEqualsFts5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The message of BM_Open30MBMail: a short text and a 30 MB PDF, base64 (about 40 MB of text).
std::string big_mail_text() {
  std::mt19937_64 rng(7);
  std::string blob(30u << 20, '\0');
  for (auto& b : blob) b = static_cast<char>(rng());
  return "From: \"Anna Nowak\" <anna@example.pl>\r\nTo: bench@example.com\r\nSubject: Skany umowy\r\n"
         "Date: Mon, 07 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
         quoted_printable("W załączniku skany umowy, proszę o podpis.\n") +
         "\r\n--mix\r\nContent-Type: application/pdf; name=\"skany.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"skany.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64_lines(blob) + "--mix--\r\n";
}

// Opening the mail with a 30 MB attachment, as the body command does it once the body came from the
// server: the stored header-only mail read, the fetched body made the text to store, stored with its
// index row, its attachments written out, and the record sent to the page as JSON. The server's own
// part (the fetch) is not in here.
void BM_Open30MBMail(benchmark::State& state) {
  BigStore& store = BigStore::get();
  const std::string body = big_mail_text();
  App app(store.app, 1);
  app.current_user.set(store.user);
  // Wall time, and the process's CPU time beside it: on a busy machine the wall time is mostly waiting.
  auto cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  std::vector<double> total, read, valid, stored, attachments, json, cpu_total, cpu_store, cpu_attachments, cpu_json;
  int n = 0;
  for (auto _ : state) {
    MailRecord header_only = store.corpus.mail(1, 1);
    header_only.id = "bench@example.com-inbox-big-" + std::to_string(n++);
    header_only.content.clear();
    if (auto r = store.db->save_mail(header_only); !r) state.SkipWithError(r.error().c_str());
    std::string fetched = body;  // the server's bytes as the fetch hands them over
    const double c0 = cpu_ms();
    const auto t0 = Clock::now();
    auto found = store.db->get_mail_by_id(header_only.id);
    if (!found || !*found) state.SkipWithError("get_mail_by_id failed");
    MailRecord mail = std::move(**found);
    const auto t1 = Clock::now();
    mail.content = take_message_text(std::move(fetched));
    const auto t2 = Clock::now();
    const double c2 = cpu_ms();
    auto updated = store.db->update_mail_content(mail.id, mail.content);
    if (!updated || !*updated) state.SkipWithError("update_mail_content failed");
    const auto t3 = Clock::now();
    const double c3 = cpu_ms();
    replace_mail_attachments(app, *store.db, mail.id, mail.content, AttachmentLog::kSave);
    const auto t4 = Clock::now();
    const double c4 = cpu_ms();
    normalize_decoded_mail_fields(mail);
    std::string page = mail_answer(mail);
    benchmark::DoNotOptimize(page.data());
    const auto t5 = Clock::now();
    const double c5 = cpu_ms();
    cpu_store.push_back(c3 - c2);
    cpu_attachments.push_back(c4 - c3);
    cpu_json.push_back(c5 - c4);
    cpu_total.push_back(c5 - c0);
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    read.push_back(ms(t0, t1));
    valid.push_back(ms(t1, t2));
    stored.push_back(ms(t2, t3));
    attachments.push_back(ms(t3, t4));
    json.push_back(ms(t4, t5));
    total.push_back(ms(t0, t5));
    // The searched store stays as it was made (it may be kept for the next run).
    state.PauseTiming();
    big_buffers::give_back(std::move(page));  // as the shell does once the page has its string
    if (auto r = store.db->delete_mail(mail.id); !r) state.SkipWithError(r.error().c_str());
    state.ResumeTiming();
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["read_ms"] = median(read);
  state.counters["valid_utf8_ms"] = median(valid);
  state.counters["store_ms"] = median(stored);
  state.counters["attachments_ms"] = median(attachments);
  state.counters["json_ms"] = median(json);
  state.counters["total_ms"] = median(total);
  state.counters["cpu_store_ms"] = median(cpu_store);
  state.counters["cpu_attachments_ms"] = median(cpu_attachments);
  state.counters["cpu_json_ms"] = median(cpu_json);
  state.counters["cpu_total_ms"] = median(cpu_total);
}
BENCHMARK(BM_Open30MBMail)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One invocation as the shell hands it over: the page's message arrives as JSON text (WebKit's
// serialisation, made beforehand), is parsed, its arguments taken out and dispatched; the reply is
// awaited. Commands bound to the window's thread run in the calling thread, the others on the pool.
Result<std::string> invoke_as_page(App& app, const std::string& message_text) {
  nlohmann::json msg = read_json(message_text);
  const std::string name = msg["name"].get<std::string>();
  nlohmann::json args =
      msg.contains("args") && msg["args"].is_object() ? std::move(msg["args"]) : nlohmann::json::object();
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = done->get_future();
  commands::dispatch(app, name, std::move(args), [done](Result<std::string> r) { done->set_value(std::move(r)); });
  return answer.get();
}

std::string page_message(std::string_view name, const nlohmann::json& args) {
  return nlohmann::json{{"token", "bench"}, {"name", name}, {"args", args}}.dump();
}

// Opening a stored, read mail with a 30 MB attachment as the page does it, through the commands: the
// whole mail (get_mail_by_id_from_db) and its attachments (get_attachments_for_mail_from_db) asked at
// once, then the readable body and the images of the content the first answer carried
// (extract_readable_content_from_mime, extract_images_from_mime_command, each given the 40 MB text back),
// then the thread (get_email_thread_from_db). Each phase's wall time and the process's CPU time; `total`
// is the page's road: the two first answers, the two body questions, the thread. The page's own
// parsing and WebKit's serialisation are not in here; the shell's parsing of the arguments is.
void BM_Open30MBMailCommands(benchmark::State& state) {
  BigStore& store = BigStore::get();
  App app(store.app, 2);
  app.current_user.set(store.user);
  const std::string text = big_mail_text();
  std::vector<double> total, mail, files, readable, images, thread, cpu_total, cpu_mail, cpu_body, cpu_thread;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MailRecord big = store.corpus.mail(1, 1);
    big.id = "bench@example.com-inbox-big-" + std::to_string(n++);
    big.subject = "Skany umowy";
    big.from_email = "\"Anna Nowak\" <anna@example.pl>";
    big.content = text;
    big.unread = false;
    if (auto r = save_mail_to_db(app, big); !r) state.SkipWithError(r.error().c_str());
    const nlohmann::json by_id = {{"mailId", big.id}};
    const std::string ask_mail = page_message("get_mail_by_id_from_db", by_id);
    const std::string ask_files = page_message("get_attachments_for_mail_from_db", by_id);
    const std::string ask_thread = page_message("get_email_thread_from_db", by_id);
    state.ResumeTiming();

    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    const double c0 = process_cpu_ms();
    const auto t0 = Clock::now();
    // Both first questions are on the pool at once, as the page asks them.
    auto files_answer = std::async(std::launch::async, [&] { return invoke_as_page(app, ask_files); });
    auto mail_answer = invoke_as_page(app, ask_mail);
    const auto t_mail = Clock::now();
    auto files_reply = files_answer.get();
    const auto t1 = Clock::now();
    const double c1 = process_cpu_ms();
    if (!mail_answer || !files_reply) {
      state.SkipWithError("a first answer failed");
      break;
    }
    // What the page sends back: the content of the answer, which it parsed (not timed: the page's work).
    state.PauseTiming();
    std::string content = nlohmann::json::parse(*mail_answer)["content"].get<std::string>();
    // As the shell does once the page has its string.
    big_buffers::give_back(std::move(*mail_answer));
    const std::string ask_images = page_message("extract_images_from_mime_command", {{"mimeContent", content}});
    const std::string ask_readable = page_message("extract_readable_content_from_mime", {{"mimeContent", content}});
    content = std::string();
    state.ResumeTiming();
    const double c2 = process_cpu_ms();
    const auto t2 = Clock::now();
    auto images_reply = invoke_as_page(app, ask_images);
    const auto t3 = Clock::now();
    auto readable_reply = invoke_as_page(app, ask_readable);
    const auto t4 = Clock::now();
    const double c4 = process_cpu_ms();
    auto thread_reply = invoke_as_page(app, ask_thread);
    const auto t5 = Clock::now();
    const double c5 = process_cpu_ms();
    if (!images_reply || !readable_reply || !thread_reply) {
      state.SkipWithError("a body or thread answer failed");
      break;
    }
    mail.push_back(ms(t0, t_mail));
    files.push_back(ms(t0, t1));
    images.push_back(ms(t2, t3));
    readable.push_back(ms(t3, t4));
    thread.push_back(ms(t4, t5));
    total.push_back(ms(t0, t1) + ms(t2, t5));
    cpu_mail.push_back(c1 - c0);
    cpu_body.push_back(c4 - c2);
    cpu_thread.push_back(c5 - c4);
    cpu_total.push_back(c1 - c0 + c5 - c2);
    state.PauseTiming();
    if (auto r = store.db->delete_mail(big.id); !r) state.SkipWithError(r.error().c_str());
    state.ResumeTiming();
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["mail_ms"] = median(mail);
  state.counters["mail_and_files_ms"] = median(files);
  state.counters["images_ms"] = median(images);
  state.counters["readable_ms"] = median(readable);
  state.counters["thread_ms"] = median(thread);
  state.counters["total_ms"] = median(total);
  state.counters["cpu_first_ms"] = median(cpu_mail);
  state.counters["cpu_body_ms"] = median(cpu_body);
  state.counters["cpu_thread_ms"] = median(cpu_thread);
  state.counters["cpu_total_ms"] = median(cpu_total);
}
BENCHMARK(BM_Open30MBMailCommands)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The thread lookup of the page's thread view (get_email_thread_from_db, through the command as the
// page calls it) for seeds of four kinds, added to the store for the run: a conversation of six mails
// among others of the same words, a mail whose subject nobody else has, a mail whose subject is one
// common word (found inside the subjects of thousands of mails, so the lookup's window of 500
// candidates is full), and a conversation of three after 600 mails whose longer subjects contain its
// subject. `answer` is a digest of every answer's mail ids in order, to compare two builds.
void BM_ThreadLookup(benchmark::State& state) {
  BigStore& store = BigStore::get();
  App app(store.app, 1);
  app.current_user.set(store.user);
  std::vector<MailRecord> added;
  auto add = [&](std::string id, std::string subject, std::string from, std::string to, int minute) {
    MailRecord m = store.corpus.mail(3, 3);
    m.id = "bench@example.com-inbox-thread-" + id;
    m.preview = "Podgląd " + id;
    m.subject = std::move(subject);
    m.from_email = std::move(from);
    m.to_email = std::move(to);
    m.date = fmt::format("2027-01-{:02d}T{:02d}:{:02d}:00Z", 1 + minute / 1440, minute / 60 % 24, minute % 60);
    m.unread = false;
    added.push_back(std::move(m));
  };
  const std::string topic = "Spotkanie w sprawie budżetu " + store.corpus.word(3) + " " + store.corpus.word(9);
  const char* re[] = {"", "Re: ", "RE: Re: ", "Odp: ", "Fwd: ", "re:  "};
  for (int i = 0; i < 6; ++i)
    add("conv-" + std::to_string(i), re[i] + topic, i % 2 ? "Ola <ola@example.pl>" : "bench@example.com",
        i % 2 ? "bench@example.com" : "ola@example.pl", 10 + i);
  for (int i = 0; i < 4; ++i)
    add("near-" + std::to_string(i), topic + " " + std::to_string(i), "ola@example.pl", "bench@example.com", 30 + i);
  add("alone", "Jedyny taki temat " + store.corpus.word(29000), "x@example.pl", "bench@example.com", 40);
  add("common", store.corpus.word(0), "y@example.pl", "bench@example.com", 50);
  for (int i = 0; i < 600; ++i)
    add("crowd-" + std::to_string(i), "Lista zadań " + std::to_string(i) + " na jutro", "z@example.pl",
        "bench@example.com", 60 + i);
  for (int i = 0; i < 3; ++i)
    add("late-" + std::to_string(i), std::string(i ? "Re: " : "") + "zadań", "w@example.pl", "bench@example.com",
        700 + i);
  if (auto r = store.db->save_fetched_mails(added); !r) state.SkipWithError(r.error().c_str());
  const std::vector<std::string> seeds = {"conv-2", "alone", "common", "late-1"};
  std::vector<std::vector<double>> ms(seeds.size()), cpu(seeds.size());
  std::uint64_t digest = 1469598103934665603ull;
  std::vector<std::size_t> sizes(seeds.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      const std::string ask = page_message("get_email_thread_from_db", {{"mailId", "bench@example.com-inbox-thread-" + seeds[i]}});
      const double c0 = thread_cpu_ms();
      const auto t0 = Clock::now();
      auto reply = invoke_as_page(app, ask);
      ms[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      cpu[i].push_back(thread_cpu_ms() - c0);
      if (!reply) {
        state.SkipWithError(reply.error().c_str());
        break;
      }
      if (ms[i].size() == 1) {
        auto ids = nlohmann::json::parse(*reply);
        sizes[i] = ids.size();
        for (const auto& summary : ids)
          for (unsigned char c : summary["id"].get<std::string>()) digest = (digest ^ c) * 1099511628211ull;
      }
    }
  }
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    report_percentiles(state, ms[i], (seeds[i] + "_").c_str());
    std::sort(cpu[i].begin(), cpu[i].end());
    state.counters[seeds[i] + "_cpu_p50_ms"] = cpu[i].empty() ? 0 : cpu[i][cpu[i].size() / 2];
    state.counters[seeds[i] + "_mails"] = static_cast<double>(sizes[i]);
  }
  state.counters["answer"] = static_cast<double>(digest % 1000000);
  std::vector<std::string> ids;
  for (const auto& m : added) ids.push_back(m.id);
  if (auto r = store.db->delete_mails(ids); !r) state.SkipWithError(r.error().c_str());
}
BENCHMARK(BM_ThreadLookup)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// ---- the store of the page benchmarks ----

// The store VELMORA_BENCH_PAGE_STORE names, opened once; null without it.
struct PageStore {
  AppHandle app;
  std::unique_ptr<DatabaseManager> db;
  std::string count;  // how many mails it holds
  static PageStore* get() {
    static std::unique_ptr<PageStore> store = [] {
      std::unique_ptr<PageStore> s;
      const char* dir = std::getenv("VELMORA_BENCH_PAGE_STORE");
      if (!dir) return s;
      s = std::make_unique<PageStore>();
      s->app.config_dir_override = dir;
      s->db = std::make_unique<DatabaseManager>(open_or_die(s->app, "bench_example_com"));
      auto conn = s->db->get_connection();
      if (auto n = sql::Stmt::prepare(conn.get(), "SELECT count(*) FROM mails"); n && n->step().value_or(false))
        s->count = std::to_string(n->column_int64(0));
      std::fprintf(stderr, "page store %s: %s mails\n", dir, s->count.c_str());
      return s;
    }();
    return store.get();
  }
  // The first column of the first row of `text` (a mail id, say).
  std::string first(const char* text) {
    auto conn = db->get_connection();
    auto s = sql::Stmt::prepare(conn.get(), text);
    if (!s || !s->step().value_or(false)) return "";
    auto value = s->column_text(0);
    return value ? *value : std::string();
  }
};

// Times `run` (which gives how many it found) per iteration, wall and thread CPU.
template <class Run>
void page_rows(benchmark::State& state, Run run) {
  PageStore* store = PageStore::get();
  if (!store) {
    state.SkipWithError("VELMORA_BENCH_PAGE_STORE names no store");
    return;
  }
  std::vector<double> ms, cpu;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    auto r = run(*store);
    cpu.push_back(thread_cpu_ms() - c0);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    found = *r;
  }
  state.counters["found"] = static_cast<double>(found);
  report_percentiles(state, ms);
  report_percentiles(state, cpu, "cpu_");
}

// The search box of the mail search, ranked: its first 50. `cold`: on a connection opened for it (the
// engine's page cache and the lists kept with a connection empty; the files in the system's cache).
void BM_PageSearch(benchmark::State& state, const char* words, bool cold) {
  page_rows(state, [&](PageStore& s) -> Result<std::size_t> {
    std::optional<DatabaseManager> fresh;
    if (cold) {
      kept_connections::close_idle(*s.app.config_dir_override / "velmora_bench_example_com.db");
      auto db = DatabaseManager::open(s.app, std::string("bench_example_com"));
      if (!db) return fail(db.error());
      fresh.emplace(std::move(*db));
    }
    auto r = (fresh ? *fresh : *s.db).search_mails(words, 50);
    if (!r) return fail(r.error());
    return r->size();
  });
}
BENCHMARK_CAPTURE(BM_PageSearch, every_mail, "faktura", false)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageSearch, two_in_every_mail, "faktura budget", false)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageSearch, in_10000, "wombat", false)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageSearch, in_100, "quokka", false)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageSearch, in_none, "nosuchword", false)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageSearch, every_mail_cold, "faktura", true)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageSearch, two_in_every_mail_cold, "faktura budget", true)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageSearch, in_10000_cold, "wombat", true)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageSearch, in_100_cold, "quokka", true)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same on a connection opened after a pause: the one the search before used closed as an idle one
// does after its time (not as the store is let go, which the cold rows are). Only the opening and the
// search are timed.
void BM_PageSearchAfterPause(benchmark::State& state, const char* words) {
  PageStore* store = PageStore::get();
  if (!store) {
    state.SkipWithError("VELMORA_BENCH_PAGE_STORE names no store");
    return;
  }
  const auto path = *store->app.config_dir_override / "velmora_bench_example_com.db";
  kept_connections::close_idle(path);
  kept_connections::set_idle_limit(std::chrono::milliseconds(1));
  auto search = [&]() -> Result<std::size_t> {
    auto db = DatabaseManager::open(store->app, std::string("bench_example_com"));
    if (!db) return fail(db.error());
    auto r = db->search_mails(words, 50);
    if (!r) return fail(r.error());
    return r->size();
  };
  auto first = search();  // the search before the pause
  std::vector<double> ms, cpu;
  std::size_t found = 0;
  for (auto _ : state) {
    while (first && kept_connections::idle_count(path) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    auto r = first ? search() : first;
    cpu.push_back(thread_cpu_ms() - c0);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) {
      kept_connections::set_idle_limit(kept_connections::kIdleLimit);
      state.SkipWithError(r.error().c_str());
      return;
    }
    found = *r;
  }
  kept_connections::set_idle_limit(kept_connections::kIdleLimit);
  state.counters["found"] = static_cast<double>(found);
  report_percentiles(state, ms);
  report_percentiles(state, cpu, "cpu_");
}
BENCHMARK_CAPTURE(BM_PageSearchAfterPause, every_mail, "faktura")->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageSearchAfterPause, two_in_every_mail, "faktura budget")->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same right after a sync's small write: each round another connection removes the five mails the
// round before added and adds five new ones (a batch each, as a sync writes them), then the search runs
// on the store's own connection, whose lists are kept from the rounds before. Only the search is timed.
// The mails added are removed at the end.
void BM_PageSearchAfterWrite(benchmark::State& state, const char* words) {
  PageStore* store = PageStore::get();
  if (!store) {
    state.SkipWithError("VELMORA_BENCH_PAGE_STORE names no store");
    return;
  }
  auto writer = DatabaseManager::open(store->app, std::string("bench_example_com"));
  if (!writer) {
    state.SkipWithError(writer.error().c_str());
    return;
  }
  const std::string account = store->first("SELECT account_email FROM mails LIMIT 1");
  static const char* kWords[] = {"faktura", "spotkanie", "projekt", "raport", "termin", "klient", "umowa", "oferta",
                                 "meeting", "invoice", "update", "review", "plan", "budget", "team", "release"};
  std::mt19937_64 rng(7);
  auto sentence = [&](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += std::string(i ? " " : "") + kWords[rng() % 16];
    return text;
  };
  std::vector<std::string> added;
  int round = 0;
  auto write = [&]() -> Result<void> {
    if (!added.empty()) {
      if (auto r = writer->delete_mails(added); !r) return fail(r.error());
      added.clear();
    }
    std::vector<MailRecord> batch;
    for (int k = 0; k < 5; ++k) {
      MailRecord m;
      m.mailbox_type = "inbox";
      m.id = account + "-inbox-after-write-" + std::to_string(round) + "-" + std::to_string(k);
      m.subject = sentence(5);
      m.from_email = "sender" + std::to_string(k) + "@example.com";
      m.to_email = account;
      m.date = fmt::format("2033-05-18T{:02d}:{:02d}:{:02d}Z", round / 60 % 24, round % 60, k);
      m.content = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
      for (int line = 0; line < 20; ++line) m.content += sentence(12) + ".\r\n";
      m.preview = m.subject;
      m.unread = k == 0;
      m.account_email = account;
      added.push_back(m.id);
      batch.push_back(std::move(m));
    }
    ++round;
    auto saved = writer->save_fetched_mails(batch);
    if (!saved) return fail(saved.error());
    for (const auto& r : *saved)
      if (!r) return fail(r.error());
    return {};
  };
  // The lists kept as a search before the sync left them.
  if (auto r = store->db->search_mails(words, 50); !r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  std::vector<double> ms, cpu;
  std::size_t found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto wrote = write();
    state.ResumeTiming();
    if (!wrote) {
      state.SkipWithError(wrote.error().c_str());
      break;
    }
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    auto r = store->db->search_mails(words, 50);
    cpu.push_back(thread_cpu_ms() - c0);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    found = r->size();
  }
  if (!added.empty()) (void)writer->delete_mails(added);
  state.counters["found"] = static_cast<double>(found);
  report_percentiles(state, ms);
  report_percentiles(state, cpu, "cpu_");
}
BENCHMARK_CAPTURE(BM_PageSearchAfterWrite, every_mail, "faktura")->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageSearchAfterWrite, two_in_every_mail, "faktura budget")->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// One of the assistant's tools, as a turn calls it; `email` names a mail by a query for its id.
void BM_PageTool(benchmark::State& state, const char* name, const char* arguments, const char* email) {
  std::string args = arguments;
  page_rows(state, [&](PageStore& s) -> Result<std::size_t> {
    if (email && args.find("@") == std::string::npos) {
      const std::string id = s.first(email);
      if (id.empty()) return fail("no such mail");
      args = fmt::format(R"({{"email_id":"{}"}})", id);
    }
    auto conn = s.db->get_connection();
    ai_assistant::FunctionCallHandler handler(conn.get());
    auto r = handler.execute(name, nlohmann::json::parse(args));
    if (!r.success) return fail(r.error.value_or("failed"));
    return r.result.is_array() ? r.result.size() : r.result.is_object() ? r.result.value("total", 0u) : 1u;
  });
}
constexpr const char* kNewestReply = "SELECT id FROM mails WHERE subject LIKE 'Re: %' ORDER BY rowid DESC LIMIT 1";
constexpr const char* kOldestReply = "SELECT id FROM mails WHERE subject LIKE 'Re: %' ORDER BY rowid LIMIT 1";
BENCHMARK_CAPTURE(BM_PageTool, search_common, "search_emails", R"({"query":"faktura"})", nullptr)
    ->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageTool, search_none, "search_emails", R"({"query":"nosuchword"})", nullptr)
    ->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageTool, search_sender_unread, "search_emails", R"({"query":"","from":"sender7@","is_unread":true})", nullptr)
    ->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageTool, statistics, "get_email_statistics", "{}", nullptr)
    ->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageTool, statistics_bounded, "get_email_statistics", R"({"date_from":"2000-01-01","date_to":"2100-01-01"})", nullptr)
    ->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageTool, thread_newest, "get_email_thread", "{}", kNewestReply)
    ->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageTool, thread_oldest, "get_email_thread", "{}", kOldestReply)
    ->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The preview's thread view of a mail (its own mail, sensitive mail included).
void BM_PageThreadView(benchmark::State& state, const char* email) {
  page_rows(state, [&](PageStore& s) -> Result<std::size_t> {
    const std::string id = s.first(email);
    auto conn = s.db->get_connection();
    auto r = ai_assistant::tools::get_email_thread(conn.get(), id, {.exclude_ai_sensitive = false});
    if (!r) return fail(r.error().display());
    return r->size();
  });
}
BENCHMARK_CAPTURE(BM_PageThreadView, newest, kNewestReply)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageThreadView, oldest, kOldestReply)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The mail list's reads of the inbox: 200 rows at its top, past an offset in its middle, at its end
// counted from there, and its count.
void BM_PageList(benchmark::State& state, int where) {
  page_rows(state, [&](PageStore& s) -> Result<std::size_t> {
    MailListRead read;
    if (where == 1) read.offset = 35 * std::stoull(s.count) / 100;  // half the inbox's 70 %
    if (where == 2) read.from_end = true;
    if (where == 3) {
      auto n = s.db->count_mail_list("inbox", "bench@example.com", read);
      if (!n) return fail(n.error());
      return static_cast<std::size_t>(*n);
    }
    auto rows = s.db->get_mail_list("inbox", "bench@example.com", 200, read);
    if (!rows) return fail(rows.error());
    return rows->size();
  });
}
BENCHMARK_CAPTURE(BM_PageList, top, 0)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageList, middle, 1)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageList, end, 2)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageList, count, 3)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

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
