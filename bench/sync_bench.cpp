// Synchronising one large server folder, ours against mbsync on the same real Dovecot INBOX: the first sync
// of the folder, a sync with nothing changed and a sync of new messages, each side as a whole process (ours
// is this program run again with --sync-once), in turn, with their CPU time; then the same changes inside
// one process as the running application syncs, and our steps timed one by one. A plain main() with
// steady_clock: every run needs its own fresh store, and the server is shared by all of them.
// Run a Release build: build-x/bench/sync_bench. Knobs: VELMORA_BENCH_SYNC_MAILS (messages, default 10000),
// VELMORA_BENCH_SYNC_REPS (first syncs, default 3), VELMORA_BENCH_SYNC_QUIET (syncs with nothing changed,
// default 10), VELMORA_BENCH_SYNC_NEW_REPS and VELMORA_BENCH_SYNC_NEW (syncs of new messages, default 5 of
// 100), VELMORA_BENCH_SYNC_INCR (runs of each kind inside this process, default 10; 0 skips them),
// VELMORA_BENCH_SYNC_PHASES=0 (skip the timing by step), VELMORA_BENCH_SYNC_FSYNC=1 (mbsync with FSync on
// as well: slow), VELMORA_BENCH_SYNC_WRAP (a profiler for our processes, below). Needs dovecot and mbsync
// (scripts/setup). The sync's own log lines go to sync.log in a scratch folder under the system's
// temporary folder, removed at exit with the server's mail and every store.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/app.h"
#include "connect/imap_connect.h"
#include "database/database.h"
#include "database/kept_connections.h"
#include "mail/imap_mail.h"
#include "core/mail_config.h"
#include "mail/mail_sync.h"
#include "peers/dovecot_server.h"
#include "peers/test_pki.h"
#include "mail/sync_state.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUser = "bench@example.test";
// Plain on purpose: it is written into the mbsync configuration as it stands.
constexpr const char* kPassword = "bench-pass-7Q2x";
constexpr const char* kUserId = "bench";
constexpr const char* kAccountId = "acc-bench";
constexpr const char* kMailboxId = "acc-bench-inbox";

int knob(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this process (user and system): what the sync costs apart from waiting for the server and
// the disk.
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

// Dirty pages of the run before (mbsync writes the whole folder) must not slow down the next run's fsyncs.
void settle_disk() { ::sync(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The table goes to the terminal; the sync's log lines (stdout and stderr) go to a file so that they cost what a
// log file costs.
std::FILE* g_report = stderr;

template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  std::fputs(fmt::format(f, std::forward<Args>(args)...).c_str(), g_report);
  std::fputc('\n', g_report);
  std::fflush(g_report);
}

// Thrown to main(), so that the server is stopped and the scratch folder removed on the way out.
struct Fatal {
  std::string text;
};
[[noreturn]] void die(const std::string& text) { throw Fatal{text}; }

// Messages of a busy inbox: 1-3 KB of headers led by Received lines, bodies of 2-60 KB (log-uniform), one in
// four multipart with a base64 attachment, one in ten with an encoded subject. Same seed, same folder.
class MessageGenerator {
 public:
  MessageGenerator() : rng_(20240611) {
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sta", "ver", "pol", "dro", "an", "te", "si", "qu", "ba"};
    std::uniform_int_distribution<int> count(1, 4), pick(0, 13);
    while (vocab_.size() < 4000) {
      std::string w;
      for (int s = count(rng_); s > 0; --s) w += syllables[pick(rng_)];
      vocab_.push_back(std::move(w));
    }
  }

  struct Message {
    std::string text;
    bool seen = false;
    bool multipart = false;
  };

  Message next(int index) {
    Message m;
    m.seen = chance(0.3);
    m.multipart = chance(0.25);
    const std::size_t header_target = uniform(1024, 3072);
    const std::size_t body_target =
        static_cast<std::size_t>(std::exp(std::uniform_real_distribution<double>(std::log(2048.0), std::log(61440.0))(rng_)));
    const std::string date = date_text(index);
    const std::string boundary = fmt::format("=_part_{:08x}", static_cast<unsigned>(rng_()));

    std::string tail;
    tail += fmt::format("From: {} <{}@example.net>\r\n", word() + " " + word(), word());
    tail += fmt::format("To: Bench <{}>\r\n", kUser);
    if (chance(0.3)) tail += fmt::format("Cc: {} <{}@example.org>\r\n", word(), word());
    if (chance(0.1))
      tail += "Subject: =?UTF-8?B?WmHFvMOzxYLEhyBnxJnFm2zEhSBqYcW6xYQ=?= " + word() + "\r\n";
    else
      tail += fmt::format("Subject: {} {} {} #{}\r\n", word(), word(), word(), index);
    tail += "Date: " + date + "\r\n";
    tail += fmt::format("Message-ID: <{}.{:x}@example.net>\r\n", index, static_cast<unsigned>(rng_()));
    tail += "MIME-Version: 1.0\r\n";
    tail += m.multipart ? "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n"
                        : "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n";

    std::string head = fmt::format("Return-Path: <{}@example.net>\r\n", word());
    head += "X-Spam-Status: No, score=-1.2 required=5.0 tests=BAYES_00,DKIM_SIGNED,DKIM_VALID\r\n";
    for (int hop = 0; head.size() + tail.size() < header_target; ++hop) {
      head += fmt::format(
          "Received: from mx{}.example.net (mx{}.example.net [192.0.2.{}])\r\n\tby relay{}.example.test (Postfix) "
          "with ESMTPS id {:010X}\r\n\tfor <{}>; {}\r\n",
          hop, hop, 1 + hop % 250, hop, static_cast<unsigned long long>(rng_() & 0xFFFFFFFFFFull), kUser, date);
    }
    m.text = head + tail + "\r\n";

    if (!m.multipart) {
      m.text += prose(body_target);
    } else {
      const std::size_t text_part = body_target * 2 / 5;
      m.text += "This is a multi-part message in MIME format.\r\n\r\n--" + boundary + "\r\n";
      m.text += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
      m.text += prose(text_part);
      m.text += "\r\n--" + boundary + "\r\n";
      m.text += fmt::format(
          "Content-Type: application/pdf; name=\"report-{0}.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
          "Content-Disposition: attachment; filename=\"report-{0}.pdf\"\r\n\r\n",
          index);
      m.text += base64_lines(body_target - text_part);
      m.text += "--" + boundary + "--\r\n";
    }
    return m;
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::size_t uniform(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }
  const std::string& word() { return vocab_[uniform(0, vocab_.size() - 1)]; }

  // Newest first, 37 minutes apart, back from the 1st of June 2024.
  static std::string date_text(int index) {
    const std::time_t t = 1717243200 - static_cast<std::time_t>(index) * 37 * 60;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }

  std::string prose(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 80);
    std::size_t line = 0;
    while (out.size() < bytes) {
      const std::string& w = word();
      if (line + w.size() > 72) {
        out += "\r\n";
        line = 0;
      } else if (line) {
        out += ' ';
        ++line;
      }
      out += w;
      line += w.size();
    }
    return out + "\r\n";
  }

  std::string base64_lines(std::size_t bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes + bytes / 38 + 4);
    std::uniform_int_distribution<int> pick(0, 63);
    while (out.size() < bytes) {
      for (int i = 0; i < 76; ++i) out += alphabet[pick(rng_)];
      out += "\r\n";
    }
    return out;
  }

  std::mt19937_64 rng_;
  std::vector<std::string> vocab_;
};

// A private configuration folder with one user's store holding the account and its INBOX mailbox.
std::unique_ptr<App> make_store(const fs::path& dir, std::uint16_t port) {
  AppHandle paths;
  paths.config_dir_override = dir / "config";
  paths.download_dir_override = dir / "downloads";
  auto app = std::make_unique<App>(paths, 1);
  app->current_user.set(std::string(kUserId));
  auto db = DatabaseManager::open(app->paths, std::string(kUserId));
  if (!db) die("store: " + db.error());
  AccountRecord account;
  account.id = kAccountId;
  account.email = kUser;
  account.password = kPassword;
  account.server = "localhost";
  account.port = port;
  if (auto r = db->save_account(account); !r) die("save_account: " + r.error());
  MailboxRecord mailbox;
  mailbox.id = kMailboxId;
  mailbox.name = "INBOX";
  mailbox.mailbox_type = "inbox";
  mailbox.account_id = kAccountId;
  if (auto r = db->save_mailbox(mailbox); !r) die("save_mailbox: " + r.error());
  return app;
}

struct StoredCounts {
  std::uint32_t mails = 0;
  std::uint32_t unread = 0;
};

StoredCounts stored_count(App& app) {
  auto db = DatabaseManager::open(app.paths, std::string(kUserId));
  if (!db) die("store: " + db.error());
  auto n = db->get_mail_count_for_mailbox("inbox", kUser);
  if (!n) die("count: " + n.error());
  auto all = db->get_mails("inbox", kUser, *n);
  if (!all) die("get_mails: " + all.error());
  StoredCounts c{*n, 0};
  for (const MailRecord& m : *all) c.unread += m.unread;
  return c;
}

// Closes this process's idle connections to the store of `app`: a sync process must find the store as a
// fresh start of the application does, with no other connection open on it (the last one to close
// checkpoints the log).
void release_store(const App& app) {
  auto dir = app.paths.config_dir();
  if (!dir) die("config dir: " + dir.error());
  kept_connections::close_idle(fs::absolute(*dir) / ("velmora_" + sanitize_user_id(kUserId) + ".db"));
}

struct Timed {
  double ms = 0;
  double cpu = 0;
  SyncResult result;
};

Timed timed_sync(App& app) {
  const double cpu = cpu_ms();
  const auto start = Clock::now();
  auto r = bidirectional_sync_mails(app, kMailboxId, kUser);
  const auto end = Clock::now();
  if (!r) die("bidirectional_sync_mails: " + r.error());
  return {ms_of(end - start), cpu_ms() - cpu, std::move(*r)};
}

std::string describe(const SyncResult& r) {
  return fmt::format("server {} local {} added {} deleted {} updated {} errors {}", r.total_server, r.total_local,
                     r.added, r.deleted, r.updated, r.errors.size());
}

// The machine's load (1, 5 and 15 minutes): the figures mean little without it.
std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("load {} {} {}", one, five, fifteen);
}

std::string tail_of(const fs::path& file, std::size_t bytes) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// One whole process, timed as its user waits for it: from the fork to its exit, with the CPU time it
// used (user and system). Its output is appended to `log`.
struct ProcessRun {
  double ms = 0;
  double cpu = 0;
};

ProcessRun run_process(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) ::_exit(127);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(fmt::format("{} failed (status {}):\n{}", argv[0], status, tail_of(log, 4000)));
  auto tv = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return {ms_of(end - start), tv(usage.ru_utime) + tv(usage.ru_stime)};
}

// mbsync pulling the same folder into a Maildir of its own, new messages only, with or without its
// forced flushing (FSync). Its sync state lives in the Maildir, so a later run pulls only what is new.
class Mbsync {
 public:
  Mbsync(const fs::path& work, const std::string& name, std::uint16_t port, const fs::path& ca, bool fsync,
         const char* sync)
      : local_(work / name), rc_(work / (name + ".rc")), log_(work / "mbsync.log") {
    std::ofstream out(rc_);
    out << "FSync " << (fsync ? "yes" : "no") << "\n\n"
        << "IMAPAccount bench\nHost localhost\nPort " << port << "\nUser " << kUser << "\nPass " << kPassword
        << "\nSSLType IMAPS\nCertificateFile " << ca.string() << "\n\n"
        << "IMAPStore bench-far\nAccount bench\n\n"
        << "MaildirStore bench-near\nPath " << local_.string() << "/\nInbox " << local_.string() << "/INBOX\n\n"
        << "Channel bench\nFar :bench-far:\nNear :bench-near:\nPatterns INBOX\nCreate Near\nSync " << sync << "\n"
        << "SyncState *\n";
    if (!out) die("cannot write " + rc_.string());
    out.close();
    fs::permissions(rc_, fs::perms::owner_read | fs::perms::owner_write);  // it holds the password
  }
  // Starts again from an empty Maildir without state.
  void reset() {
    std::error_code ec;
    fs::remove_all(local_, ec);
    fs::create_directories(local_);
  }
  ProcessRun sync() { return run_process({"mbsync", "-c", rc_.string(), "bench"}, log_); }
  int messages() const {
    int files = 0;
    for (const char* sub : {"cur", "new"}) {
      std::error_code ec;
      for (auto it = fs::directory_iterator(local_ / "INBOX" / sub, ec); it != fs::directory_iterator(); ++it) ++files;
    }
    return files;
  }

 private:
  fs::path local_, rc_, log_;
};

// Our side as a whole process too: this program run again with --sync-once, which opens the store,
// synchronises the INBOX once (the connection's pause included) and exits; its outcome comes back
// through a file.
struct OursRun {
  ProcessRun process;
  double inside_ms = 0;  // the sync call alone, as the child timed it
  SyncResult result;
};

std::string g_self;  // this program's path

// VELMORA_BENCH_SYNC_WRAP runs our sync processes under a profiler, e.g. "perf record -g -o /tmp/sync-{run}.data"
// or "valgrind --tool=callgrind --callgrind-out-file=/tmp/sync-{run}.out", where {run} becomes the row and
// the run's number (first-1, quiet-3, new-2); VELMORA_BENCH_SYNC_WRAP_ROW=first, quiet or new wraps that
// row's runs alone. Their times are then the profiler's, not ours.
std::vector<std::string> wrapper_for(const std::string& row, int number) {
  const char* wrap = std::getenv("VELMORA_BENCH_SYNC_WRAP");
  const char* only = std::getenv("VELMORA_BENCH_SYNC_WRAP_ROW");
  std::vector<std::string> words;
  if (!wrap || (only && *only && row != only)) return words;
  std::istringstream in(wrap);
  for (std::string w; in >> w;) {
    if (auto at = w.find("{run}"); at != std::string::npos) w.replace(at, 5, fmt::format("{}-{}", row, number));
    words.push_back(std::move(w));
  }
  return words;
}

OursRun sync_process(const fs::path& store_dir, const fs::path& log, const std::string& row, int number) {
  const fs::path out = store_dir / "outcome.txt";
  std::error_code ec;
  fs::remove(out, ec);
  OursRun run;
  std::vector<std::string> argv = wrapper_for(row, number);
  for (const char* a : {g_self.c_str(), "--sync-once"}) argv.emplace_back(a);
  argv.push_back(store_dir.string());
  argv.push_back(out.string());
  run.process = run_process(argv, log);
  std::ifstream in(out);
  std::size_t errors = 0;
  if (!(in >> run.inside_ms >> run.result.total_server >> run.result.total_local >> run.result.added >>
        run.result.deleted >> run.result.updated >> errors))
    die("the sync process left no outcome:\n" + tail_of(log, 4000));
  std::string first;
  std::getline(in >> std::ws, first);
  run.result.errors.assign(errors, first);
  return run;
}

// The child's side of sync_process.
int sync_once(const fs::path& store_dir, const fs::path& out) {
  AppHandle paths;
  paths.config_dir_override = store_dir / "config";
  paths.download_dir_override = store_dir / "downloads";
  App app(paths, 1);
  app.current_user.set(std::string(kUserId));
  const auto start = Clock::now();
  auto r = bidirectional_sync_mails(app, kMailboxId, kUser);
  const double ms = ms_of(Clock::now() - start);
  if (!r) {
    std::fprintf(stderr, "sync_once: %s\n", r.error().c_str());
    return 1;
  }
  std::ofstream o(out);
  o << ms << ' ' << r->total_server << ' ' << r->total_local << ' ' << r->added << ' ' << r->deleted << ' '
    << r->updated << ' ' << r->errors.size() << ' ' << (r->errors.empty() ? "-" : r->errors.front()) << '\n';
  return o ? 0 : 1;
}

imap::ImapSession quick_session(std::uint16_t port) {
  imap::ConnectOptions o;
  o.pause_after_handshake = 0ms;
  auto s = imap::connect_to_imap({kUser, kPassword, "localhost", port}, o);
  if (!s) die("connect: " + s.error());
  return std::move(*s);
}

// The steps of a full header sync, each timed on its own, with the same calls and group sizes as the sync
// (10 UIDs per FETCH, one store transaction per group); then the same folder fetched in larger groups, to
// show what the round trips cost.
void phases_full(const fs::path& dir, std::uint16_t port) {
  auto app = make_store(dir, port);
  auto config = load_config_from_db(*app);
  if (!config || config->accounts.empty() || config->mailboxes.empty()) die("config");
  const Account& account = config->accounts.front();
  const Mailbox& mailbox = config->mailboxes.front();
  auto db = DatabaseManager::open(app->paths, std::string(kUserId));
  if (!db) die(db.error());

  auto t0 = Clock::now();
  auto session = quick_session(port);
  auto t1 = Clock::now();
  auto selected = session.select("INBOX");
  if (!selected) die(selected.error());
  auto found = session.uid_search(imap::SearchCriteria::all());
  if (!found) die(found.error());
  auto t2 = Clock::now();

  const std::string scope = mail_id_scope(config->mailboxes, mailbox);
  Clock::duration fetch{}, parse{}, convert{}, save{};
  std::size_t header_bytes = 0, saved = 0;
  std::vector<MailRecord> all_records;
  const std::vector<std::uint32_t>& uids = *found;
  for (std::size_t start = 0; start < uids.size(); start += 10) {
    std::span<const std::uint32_t> group(uids.data() + start, std::min<std::size_t>(10, uids.size() - start));
    auto a = Clock::now();
    auto items = session.uid_fetch(*imap::UidSet::of(group), imap::kFetchUid | imap::kFetchFlags | imap::kFetchHeaderPeek);
    auto b = Clock::now();
    if (!items) die(items.error());
    std::vector<ImapMail> mails;
    for (const auto& item : *items) {
      if (!item || !item->uid || !item->header) continue;
      header_bytes += item->header->size();
      mails.push_back(convert_fetched_message(*item->header, *item->uid, account.email, mailbox.id, scope,
                                              std::nullopt, true, false));
    }
    auto c = Clock::now();
    std::vector<MailRecord> records;
    for (const ImapMail& m : mails) records.push_back(convert_imap_mail_to_record(m, account, mailbox));
    auto d = Clock::now();
    auto r = db->save_fetched_mails(records);
    auto e = Clock::now();
    if (!r) die(r.error());
    for (const auto& one : *r) saved += one.has_value();
    all_records.insert(all_records.end(), records.begin(), records.end());
    fetch += b - a;
    parse += c - b;
    convert += d - c;
    save += e - d;
  }
  auto t3 = Clock::now();
  (void)session.logout();

  const double total = ms_of(t3 - t0);
  say("");
  say("Full sync by phase (pause 0 ms, {} messages, {} stored, {:.1f} MB of headers):", uids.size(), saved,
      header_bytes / 1e6);
  say("  {:<44} {:>9.1f} ms", "connect + LOGIN (no pause)", ms_of(t1 - t0));
  say("  {:<44} {:>9.1f} ms", "SELECT + UID SEARCH ALL", ms_of(t2 - t1));
  say("  {:<44} {:>9.1f} ms  ({:.0f}%)", fmt::format("UID FETCH headers, {} commands of 10", (uids.size() + 9) / 10),
      ms_of(fetch), 100 * ms_of(fetch) / total);
  say("  {:<44} {:>9.1f} ms  ({:.0f}%)", "convert_fetched_message", ms_of(parse), 100 * ms_of(parse) / total);
  say("  {:<44} {:>9.1f} ms  ({:.0f}%)", "convert_imap_mail_to_record", ms_of(convert), 100 * ms_of(convert) / total);
  say("  {:<44} {:>9.1f} ms  ({:.0f}%)", "save_fetched_mails, one transaction per 10", ms_of(save),
      100 * ms_of(save) / total);
  say("  {:<44} {:>9.1f} ms", "total", total);

  // The same records stored in bigger transactions, each size on a fresh store.
  for (std::size_t group_size : {std::size_t{200}, all_records.size()}) {
    auto other = make_store(dir.parent_path() / fmt::format("{}-{}", dir.filename().string(), group_size), port);
    auto store = DatabaseManager::open(other->paths, std::string(kUserId));
    if (!store) die(store.error());
    settle_disk();
    auto a = Clock::now();
    for (std::size_t start = 0; start < all_records.size(); start += group_size) {
      std::span<const MailRecord> group(all_records.data() + start, std::min(group_size, all_records.size() - start));
      if (auto r = store->save_fetched_mails(group); !r) die(r.error());
    }
    auto b = Clock::now();
    say("  {:<44} {:>9.1f} ms",
        group_size == all_records.size() ? std::string("save_fetched_mails, one transaction")
                                         : fmt::format("save_fetched_mails, one transaction per {}", group_size),
        ms_of(b - a));
  }

  // The same headers in the same commands sent ahead of their answers, as the sync sends them, and in
  // bigger commands.
  {
    auto s = quick_session(port);
    if (!s.select("INBOX")) die("select");
    std::vector<std::span<const std::uint32_t>> groups;
    for (std::size_t start = 0; start < uids.size(); start += 10)
      groups.emplace_back(uids.data() + start, std::min<std::size_t>(10, uids.size() - start));
    std::size_t items_seen = 0;
    auto a = Clock::now();
    auto fetched = s.uid_fetch_each(groups, imap::kFetchUid | imap::kFetchFlags | imap::kFetchHeaderPeek,
                                    kSyncFetchesAhead, [&](std::size_t, imap::ImapSession::FetchAnswer items) {
                                      if (items) items_seen += items->size();
                                      return items.has_value();
                                    });
    auto b = Clock::now();
    if (!fetched) die(fetched.error());
    (void)s.logout();
    say("  {:<44} {:>9.1f} ms  ({} items)", fmt::format("UID FETCH headers, {} commands of 10, {} ahead", groups.size(),
                                                         kSyncFetchesAhead),
        ms_of(b - a), items_seen);
  }
  for (std::size_t group_size : {std::size_t{200}, uids.size()}) {
    auto s = quick_session(port);
    if (!s.select("INBOX")) die("select");
    auto a = Clock::now();
    std::size_t items_seen = 0;
    for (std::size_t start = 0; start < uids.size(); start += group_size) {
      std::span<const std::uint32_t> group(uids.data() + start, std::min(group_size, uids.size() - start));
      auto items = s.uid_fetch(group_size == uids.size() ? *imap::UidSet::range(1, std::nullopt) : *imap::UidSet::of(group),
                               imap::kFetchUid | imap::kFetchFlags | imap::kFetchHeaderPeek);
      if (!items) die(items.error());
      items_seen += items->size();
    }
    auto b = Clock::now();
    (void)s.logout();
    say("  {:<44} {:>9.1f} ms  ({} items)",
        group_size == uids.size() ? std::string("UID FETCH headers, one command 1:*")
                                  : fmt::format("UID FETCH headers, {} commands of {}", (uids.size() + group_size - 1) / group_size, group_size),
        ms_of(b - a), items_seen);
  }
}

// The steps of a no-change incremental run on a synchronised store, each timed on its own.
void phases_incremental(App& app, std::uint16_t port) {
  auto t0 = Clock::now();
  auto config = load_config_from_db(app);
  if (!config) die(config.error());
  auto t1 = Clock::now();
  auto db = DatabaseManager::open(app.paths, std::string(kUserId));
  if (!db) die(db.error());
  auto t2 = Clock::now();
  auto session = quick_session(port);
  auto t3 = Clock::now();
  auto selected = session.select("INBOX");
  if (!selected) die(selected.error());
  auto t4 = Clock::now();
  auto count = db->get_mail_count_for_mailbox("inbox", kUser);
  auto stored = db->get_mail_read_states("inbox", kUser, *count);
  if (!stored) die(stored.error());
  auto t5 = Clock::now();
  const FolderMembership membership(config->mailboxes, config->mailboxes.front(), kUser);
  std::vector<std::uint32_t> uids;
  for (const MailReadState& m : *stored)
    if (membership.owns(m.id))
      if (auto uid = read_uid_text(extract_uid_from_mail_id(m.id))) uids.push_back(*uid);
  auto state = load_mailbox_sync_state(*db, kUser, kMailboxId);
  if (!state) die(state.error());
  auto t6 = Clock::now();
  std::vector<std::span<const std::uint32_t>> chunks;
  for (std::size_t start = 0; start < uids.size(); start += 200)
    chunks.emplace_back(uids.data() + start, std::min<std::size_t>(200, uids.size() - start));
  auto flags = session.uid_fetch_each(chunks, imap::kFetchUid | imap::kFetchFlags, kSyncFetchesAhead,
                                      [](std::size_t, imap::ImapSession::FetchAnswer a) { return a.has_value(); });
  if (!flags) die(flags.error());
  auto t7 = Clock::now();
  if (state->has_value()) {
    MailboxSyncState s = **state;
    s.last_sync_at = rfc3339_utc_now();
    if (auto r = save_mailbox_sync_state(*db, kUser, kMailboxId, s); !r) die(r.error());
  }
  auto t8 = Clock::now();
  (void)session.logout();
  auto t9 = Clock::now();

  say("");
  say("Incremental no-change run by phase ({} stored mails):", uids.size());
  say("  {:<44} {:>9.1f} ms", "load_config_from_db", ms_of(t1 - t0));
  say("  {:<44} {:>9.1f} ms", "DatabaseManager::open", ms_of(t2 - t1));
  say("  {:<44} {:>9.1f} ms", "connect + LOGIN (no pause)", ms_of(t3 - t2));
  say("  {:<44} {:>9.1f} ms", "SELECT", ms_of(t4 - t3));
  say("  {:<44} {:>9.1f} ms", "count + read states (whole local list)", ms_of(t5 - t4));
  say("  {:<44} {:>9.1f} ms", "membership, UIDs, load state", ms_of(t6 - t5));
  say("  {:<44} {:>9.1f} ms",
      fmt::format("UID FETCH FLAGS, {} commands of 200, {} ahead", chunks.size(), kSyncFetchesAhead), ms_of(t7 - t6));
  say("  {:<44} {:>9.1f} ms", "save state", ms_of(t8 - t7));
  say("  {:<44} {:>9.1f} ms", "LOGOUT", ms_of(t9 - t8));
  say("  {:<44} {:>9.1f} ms", "total", ms_of(t9 - t0));
}

struct Series {
  std::vector<double> ms, cpu;
  void add(const ProcessRun& r) {
    ms.push_back(r.ms);
    cpu.push_back(r.cpu);
  }
};

void run() {
  const int mails = knob("VELMORA_BENCH_SYNC_MAILS", 10000);
  const int reps = std::max(1, knob("VELMORA_BENCH_SYNC_REPS", 3));
  const int quiet_runs = std::max(1, knob("VELMORA_BENCH_SYNC_QUIET", 10));
  const int new_reps = std::max(1, knob("VELMORA_BENCH_SYNC_NEW_REPS", 5));
  const int new_mails = std::max(1, knob("VELMORA_BENCH_SYNC_NEW", 100));
  const int incremental_runs = std::max(0, knob("VELMORA_BENCH_SYNC_INCR", 10));
  const bool with_phases = knob("VELMORA_BENCH_SYNC_PHASES", 1) != 0;
  const bool with_fsync = knob("VELMORA_BENCH_SYNC_FSYNC", 0) != 0;
  const double pause_ms = ms_of(imap::ConnectOptions{}.pause_after_handshake);

  peers::TempDir work;
  const fs::path sync_log = work.path() / "sync.log";
  std::fflush(stdout);
  const int log_fd = ::open(sync_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0 || ::dup2(log_fd, STDOUT_FILENO) < 0 || ::dup2(log_fd, STDERR_FILENO) < 0)
    die("cannot redirect the log");
  ::close(log_fd);

  auto pki = peers::make_test_pki(work.path());
  if (!pki) die("pki: " + pki.error());
  ::setenv("SSL_CERT_FILE", pki->ca_cert.c_str(), 1);
  peers::DovecotOptions options;
  options.user = kUser;
  options.password = kPassword;
  options.folders = {};
  auto started = peers::DovecotServer::start(work.path(), pki->server, options);
  if (!started) die("dovecot: " + started.error());
  std::unique_ptr<peers::DovecotServer> server = std::move(*started);
  const std::uint16_t port = server->port();
  say("{} at the start", load_text());

  // The folder.
  std::size_t seen = 0;
  MessageGenerator generator;
  auto warm_server = [&](std::uint32_t expected) {
    // Dovecot indexes new messages on the next SELECT; neither side should pay for that.
    auto s = quick_session(port);
    auto selected = s.select("INBOX");
    if (!selected) die("select: " + selected.error());
    if (selected->exists != expected)
      die(fmt::format("the server shows {} messages, expected {}", selected->exists, expected));
    (void)s.logout();
  };
  {
    std::size_t bytes = 0, multipart = 0;
    const auto a = Clock::now();
    for (int i = 0; i < mails; ++i) {
      auto m = generator.next(i);
      bytes += m.text.size();
      multipart += m.multipart;
      seen += m.seen;
      if (auto r = server->deliver("INBOX", m.text, m.seen); !r) die("deliver: " + r.error());
    }
    const auto b = Clock::now();
    say("INBOX: {} messages, {:.1f} MB ({:.1f} KB average), {} multipart with an attachment, {} seen; made in {:.0f} ms",
        mails, bytes / 1e6, bytes / 1024.0 / std::max(mails, 1), multipart, seen, ms_of(b - a));
    warm_server(static_cast<std::uint32_t>(mails));
    say("Dovecot indexed the folder in {:.0f} ms (untimed below)", ms_of(Clock::now() - b));
  }

  // The peers: mbsync pulling new messages only, and pulling the flags of those it holds as well (the
  // work our sync does: new headers and the read state of every stored mail); with FSync on when asked.
  struct Peer {
    std::string name;
    Mbsync mbsync;
    Series first, quiet, fresh;
  };
  std::vector<std::unique_ptr<Peer>> peers;
  auto add_peer = [&](std::string name, std::string folder, bool fsync, const char* sync) {
    peers.push_back(std::make_unique<Peer>(
        Peer{std::move(name), Mbsync(work.path(), std::move(folder), port, pki->ca_cert, fsync, sync), {}, {}, {}}));
  };
  add_peer("mbsync, new", "mbsync-new", false, "Pull New");
  add_peer("mbsync, new+flags", "mbsync-flags", false, "Pull New Flags");
  if (with_fsync) add_peer("mbsync, new, FSync", "mbsync-fsync", true, "Pull New");

  int total = mails;               // messages on the server
  std::size_t total_seen = seen;   // of which seen
  auto check_ours = [&](const OursRun& r, const App& app, std::uint64_t added, const char* what) {
    const StoredCounts stored = stored_count(const_cast<App&>(app));
    release_store(app);
    const bool right = r.result.added == added && r.result.deleted == 0 && r.result.updated == 0 &&
                       r.result.errors.empty() && stored.mails == static_cast<std::uint32_t>(total) &&
                       stored.unread == static_cast<std::uint32_t>(total - static_cast<int>(total_seen));
    if (!right) {
      say("  !! unexpected {}: {}; stored {}, {} unread", what, describe(r.result), stored.mails, stored.unread);
      if (!r.result.errors.empty()) say("     {}", r.result.errors.front());
    }
  };
  auto check_peer = [&](const Peer& p, const char* what) {
    if (const int n = p.mbsync.messages(); n != total)
      say("  !! {}: {} holds {} messages, expected {}", what, p.name, n, total);
  };
  // Each round runs every side once, starting with another side each time.
  auto in_turn = [](int round, const std::vector<std::function<void()>>& sides) {
    for (std::size_t i = 0; i < sides.size(); ++i) sides[(i + static_cast<std::size_t>(round)) % sides.size()]();
  };

  // First sync, each into a fresh store or Maildir.
  Series ours_full;
  std::unique_ptr<App> synced;
  say("First sync of {} ({}):", mails, load_text());
  for (int rep = 0; rep < reps; ++rep) {
    const fs::path dir = work.path() / fmt::format("store-{}", rep);
    auto app = make_store(dir, port);
    release_store(*app);
    std::vector<std::function<void()>> sides{[&] {
      settle_disk();
      OursRun r = sync_process(dir, sync_log, "first", rep + 1);
      say("  velmora {}: {:.0f} ms, cpu {:.0f} ms (the sync call {:.0f} ms; {})", rep + 1, r.process.ms, r.process.cpu,
          r.inside_ms, describe(r.result));
      check_ours(r, *app, static_cast<std::uint64_t>(mails), "first sync");
      ours_full.add(r.process);
    }};
    for (auto& peer : peers)
      sides.push_back([&, p = peer.get()] {
        p->mbsync.reset();
        settle_disk();
        ProcessRun r = p->mbsync.sync();
        say("  {} {}: {:.0f} ms, cpu {:.0f} ms", p->name, rep + 1, r.ms, r.cpu);
        check_peer(*p, "first sync");
        p->first.add(r);
      });
    in_turn(rep, sides);
    if (synced) {
      // The disk is shared: only the last store is kept.
      std::error_code ec;
      fs::remove_all(work.path() / fmt::format("store-{}", rep - 1), ec);
    }
    synced = std::move(app);
  }
  const fs::path store_dir = work.path() / fmt::format("store-{}", reps - 1);

  // A sync of each side with nothing new on the server, or after `new_mails` new messages (the same ones
  // for every side).
  auto round = [&](const char* row, int number, std::uint64_t added, Series& ours, Series Peer::*series) {
    std::vector<std::function<void()>> sides{[&] {
      settle_disk();
      OursRun r = sync_process(store_dir, sync_log, row, number);
      check_ours(r, *synced, added, row);
      ours.add(r.process);
    }};
    for (auto& peer : peers)
      sides.push_back([&, p = peer.get()] {
        settle_disk();
        (p->*series).add(p->mbsync.sync());
        check_peer(*p, row);
      });
    in_turn(number, sides);
  };
  auto print_runs = [&](const Series& ours, Series Peer::*series) {
    say("  {:<24} {:.0f}", "velmora", fmt::join(ours.ms, " "));
    for (auto& peer : peers) say("  {:<24} {:.0f}", peer->name, fmt::join(((*peer).*series).ms, " "));
  };

  Series ours_quiet;
  say("Nothing changed ({}):", load_text());
  for (int run = 0; run < quiet_runs; ++run) round("quiet", run + 1, 0, ours_quiet, &Peer::quiet);
  print_runs(ours_quiet, &Peer::quiet);

  Series ours_new;
  say("{} new messages ({}):", new_mails, load_text());
  for (int rep = 0; rep < new_reps; ++rep) {
    for (int i = 0; i < new_mails; ++i) {
      auto m = generator.next(total + i);
      total_seen += m.seen;
      if (auto r = server->deliver("INBOX", m.text, m.seen); !r) die("deliver: " + r.error());
    }
    total += new_mails;
    warm_server(static_cast<std::uint32_t>(total));
    round("new", rep + 1, static_cast<std::uint64_t>(new_mails), ours_new, &Peer::fresh);
  }
  print_runs(ours_new, &Peer::fresh);

  say("");
  say("Whole processes, one {}-message INBOX from a local Dovecot, medians ({} first syncs, {} with nothing new, "
      "{} of {} new messages); {} at the end. CPU time of each process in brackets.",
      mails, reps, quiet_runs, new_reps, new_mails, load_text());
  std::string head = fmt::format("  {:<22} {:>18} {:>10}", "", "velmora", "less pause");
  for (auto& peer : peers) head += fmt::format(" {:>22}", peer->name);
  say("{}", head);
  auto row = [&](const std::string& name, const Series& ours, Series Peer::*series) {
    const double ms = median(ours.ms);
    std::string line =
        fmt::format("  {:<22} {:>9.0f} ms ({:>4.0f}) {:>7.0f} ms", name, ms, median(ours.cpu), ms - pause_ms);
    for (auto& peer : peers)
      line += fmt::format(" {:>13.0f} ms ({:>4.0f})", median(((*peer).*series).ms), median(((*peer).*series).cpu));
    say("{}", line);
  };
  row(fmt::format("first sync of {}", mails), ours_full, &Peer::first);
  row("nothing changed", ours_quiet, &Peer::quiet);
  row(fmt::format("{} new messages", new_mails), ours_new, &Peer::fresh);
  const double full = median(ours_full.ms), quiet = median(ours_quiet.ms), fresh = median(ours_new.ms);
  say("  velmora first sync: {:.0f} messages/s ({:.0f} less the pause)", mails / (full / 1000),
      mails / ((full - pause_ms) / 1000));
  say("  ratios (targets: first sync >= 1.0x the peer's messages/s; the others, less the pause, <= 1.0x):");
  for (auto& peer : peers) {
    const double f = median(peer->first.ms), q = median(peer->quiet.ms), n = median(peer->fresh.ms);
    say("    against {:<20} first sync {:.2f}x ({:.2f}x less the pause), nothing changed {:.2f}x, {} new {:.2f}x",
        peer->name, f / full, f / (full - pause_ms), (quiet - pause_ms) / q, new_mails, (fresh - pause_ms) / n);
  }
  say("  nothing changed, less the pause, per 1,000 stored mails: {:.1f} ms", (quiet - pause_ms) / (total / 1000.0));

  // Inside one process, as the running application syncs: the store's key was derived when the
  // application opened the store, and the connection is kept between runs (closed when idle for a while,
  // as after a pause of more than its idle limit). Against the same peers' whole processes above.
  if (incremental_runs > 0) {
    struct InProcess {
      std::string name;
      Series runs;
      double peer_ms = 0;  // mbsync's whole process for the same change, new only
    };
    InProcess kept{"nothing changed, connection kept", {}, median(peers.front()->quiet.ms)};
    InProcess reopened{"nothing changed, connection closed", {}, median(peers.front()->quiet.ms)};
    InProcess fresh_kept{fmt::format("{} new messages, connection kept", new_mails), {},
                         median(peers.front()->fresh.ms)};
    auto run_in_process = [&](InProcess& row, std::uint64_t added) {
      settle_disk();
      Timed t = timed_sync(*synced);
      if (t.result.added != added || t.result.deleted || t.result.updated || !t.result.errors.empty() ||
          t.result.total_server != static_cast<std::uint64_t>(total))
        say("  !! in-process run ({}): {}", row.name, describe(t.result));
      row.runs.add(ProcessRun{t.ms, t.cpu});
    };
    for (int i = 0; i < incremental_runs; ++i) {
      run_in_process(kept, 0);
      release_store(*synced);
      run_in_process(reopened, 0);
    }
    for (int i = 0; i < incremental_runs; ++i) {
      for (int k = 0; k < new_mails; ++k) {
        auto m = generator.next(total + k);
        total_seen += m.seen;
        if (auto r = server->deliver("INBOX", m.text, m.seen); !r) die("deliver: " + r.error());
      }
      total += new_mails;
      warm_server(static_cast<std::uint32_t>(total));
      run_in_process(fresh_kept, static_cast<std::uint64_t>(new_mails));
    }
    say("");
    say("In this process, medians of {} ({}); CPU time of the process in brackets, the ratio less the pause:",
        incremental_runs, load_text());
    for (const InProcess* row : {&kept, &reopened, &fresh_kept}) {
      const double ms = median(row->runs.ms);
      say("  {:<40} {:>7.1f} ms ({:>5.1f}) {:>7.1f} ms less the pause, {:.2f}x {}", row->name, ms,
          median(row->runs.cpu), ms - pause_ms, (ms - pause_ms) / row->peer_ms, peers.front()->name);
    }
  }

  if (with_phases) {
    phases_incremental(*synced, port);
    phases_full(work.path() / "store-phases", port);
  }
  synced.reset();
  server.reset();
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--sync-once") return velmora::sync_once(argv[2], argv[3]);
  // The table goes where stdout went; stdout and stderr are given to the sync's log lines.
  const int report_fd = ::dup(STDOUT_FILENO);
  if (report_fd >= 0)
    if (std::FILE* f = ::fdopen(report_fd, "w")) velmora::g_report = f;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  velmora::g_self.assign(self, static_cast<std::size_t>(n));
  try {
    velmora::run();
  } catch (const velmora::Fatal& f) {
    velmora::say("sync_bench: {}", f.text);
    return 1;
  }
  return 0;
}
