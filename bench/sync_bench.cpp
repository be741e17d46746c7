// Synchronising one large server folder: our first full header sync and our no-change incremental sync of a
// real Dovecot INBOX, against mbsync's full download of the same folder from the same server. A plain main()
// with steady_clock: every run needs its own fresh store, and the server is shared by all of them.
// Run a Release build: build-x/bench/sync_bench. Knobs: VELMORA_BENCH_SYNC_MAILS (messages, default 10000),
// VELMORA_BENCH_SYNC_REPS (full-sync repetitions, default 3), VELMORA_BENCH_SYNC_INCR (incremental runs,
// default 20), VELMORA_BENCH_SYNC_PHASES=0 (skip the timing by phase), VELMORA_BENCH_SYNC_MBSYNC=0 (skip
// mbsync). Needs dovecot and mbsync (scripts/setup). The sync's own log lines go to sync.log in a scratch
// folder under the system's temporary folder, removed at exit with the server's mail and every store.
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
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/app.h"
#include "connect/imap_connect.h"
#include "database/database.h"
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

// mbsync pulling the folder into a fresh local Maildir; gives the wall time, checks the message count.
double run_mbsync(const fs::path& work, int rep, std::uint16_t port, const fs::path& ca, int expected) {
  const fs::path local = work / fmt::format("mbsync-{}", rep);
  fs::create_directories(local);
  const fs::path rc = work / fmt::format("mbsyncrc-{}", rep);
  {
    std::ofstream out(rc);
    out << "IMAPAccount bench\nHost localhost\nPort " << port << "\nUser " << kUser << "\nPass " << kPassword
        << "\nSSLType IMAPS\nCertificateFile " << ca.string() << "\n\n"
        << "IMAPStore bench-far\nAccount bench\n\n"
        << "MaildirStore bench-near\nPath " << local.string() << "/\nInbox " << local.string() << "/INBOX\n\n"
        << "Channel bench\nFar :bench-far:\nNear :bench-near:\nPatterns INBOX\nCreate Near\nSync Pull New\n"
        << "SyncState *\n";
    if (!out) die("cannot write " + rc.string());
  }
  fs::permissions(rc, fs::perms::owner_read | fs::perms::owner_write);  // it holds the password
  const std::string log = (work / "mbsync.log").string();
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) ::_exit(127);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execlp("mbsync", "mbsync", "-c", rc.c_str(), "bench", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    die("mbsync failed:\n" + text);
  }
  int files = 0;
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(local / "INBOX" / sub, ec); it != fs::directory_iterator(); ++it) ++files;
  }
  if (files != expected) say("  !! mbsync run {} left {} messages, expected {}", rep, files, expected);
  std::error_code ec;
  fs::remove_all(local, ec);
  return ms_of(end - start);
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

  // The same headers in bigger FETCH commands.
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
  auto stored = db->get_mails("inbox", kUser, *count);
  if (!stored) die(stored.error());
  auto t5 = Clock::now();
  const FolderMembership membership(config->mailboxes, config->mailboxes.front(), kUser);
  std::vector<std::uint32_t> uids;
  for (const MailRecord& m : *stored)
    if (membership.owns(m.id))
      if (auto uid = read_uid_text(extract_uid_from_mail_id(m.id))) uids.push_back(*uid);
  auto state = load_mailbox_sync_state(*db, kUser, kMailboxId);
  if (!state) die(state.error());
  auto t6 = Clock::now();
  for (std::size_t start = 0; start < uids.size(); start += 200) {
    std::span<const std::uint32_t> chunk(uids.data() + start, std::min<std::size_t>(200, uids.size() - start));
    auto items = session.uid_fetch(*imap::UidSet::of(chunk), imap::kFetchUid | imap::kFetchFlags);
    if (!items) die(items.error());
  }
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
  say("  {:<44} {:>9.1f} ms", "count + get_mails (whole local list)", ms_of(t5 - t4));
  say("  {:<44} {:>9.1f} ms", "membership, UIDs, load state", ms_of(t6 - t5));
  say("  {:<44} {:>9.1f} ms", fmt::format("UID FETCH FLAGS, {} commands of 200", (uids.size() + 199) / 200), ms_of(t7 - t6));
  say("  {:<44} {:>9.1f} ms", "save state", ms_of(t8 - t7));
  say("  {:<44} {:>9.1f} ms", "LOGOUT", ms_of(t9 - t8));
  say("  {:<44} {:>9.1f} ms", "total", ms_of(t9 - t0));
}

void run() {
  const int mails = knob("VELMORA_BENCH_SYNC_MAILS", 10000);
  const int reps = std::max(1, knob("VELMORA_BENCH_SYNC_REPS", 3));
  const int incremental_runs = std::max(1, knob("VELMORA_BENCH_SYNC_INCR", 20));
  const bool with_phases = knob("VELMORA_BENCH_SYNC_PHASES", 1) != 0;
  const bool with_mbsync = knob("VELMORA_BENCH_SYNC_MBSYNC", 1) != 0;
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

  // The folder.
  std::size_t seen = 0;
  MessageGenerator generator;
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
    // Dovecot indexes the new messages on the first SELECT; neither side should pay for that.
    auto s = quick_session(port);
    auto selected = s.select("INBOX");
    if (!selected) die("select: " + selected.error());
    if (selected->exists != static_cast<std::uint32_t>(mails))
      die(fmt::format("the server shows {} messages, expected {}", selected->exists, mails));
    (void)s.logout();
    say("Dovecot indexed the folder in {:.0f} ms (untimed below)", ms_of(Clock::now() - b));
  }

  // Full syncs, ours and mbsync's in turn, each into a fresh store.
  std::vector<double> ours, theirs;
  std::unique_ptr<App> synced;
  for (int rep = 0; rep < reps; ++rep) {
    auto app = make_store(work.path() / fmt::format("store-{}", rep), port);
    settle_disk();
    Timed t = timed_sync(*app);
    const StoredCounts stored = stored_count(*app);
    say("  full sync {}: {:.0f} ms, cpu {:.0f} ms ({}; stored {}, {} unread)", rep + 1, t.ms, t.cpu, describe(t.result),
        stored.mails, stored.unread);
    if (t.result.added != static_cast<std::uint64_t>(mails) || t.result.total_server != static_cast<std::uint64_t>(mails) ||
        !t.result.errors.empty() || stored.mails != static_cast<std::uint32_t>(mails) ||
        stored.unread != static_cast<std::uint32_t>(mails - seen)) {
      say("  !! unexpected full-sync result");
      for (std::size_t i = 0; i < std::min<std::size_t>(5, t.result.errors.size()); ++i) say("     {}", t.result.errors[i]);
    }
    ours.push_back(t.ms);
    synced = std::move(app);
    if (with_mbsync) {
      settle_disk();
      const double m = run_mbsync(work.path(), rep, port, pki->ca_cert, mails);
      say("  mbsync {}:    {:.0f} ms", rep + 1, m);
      theirs.push_back(m);
    }
  }

  // No-change incremental runs on the last synchronised store.
  std::vector<double> incremental, incremental_cpu;
  settle_disk();
  for (int i = 0; i < incremental_runs; ++i) {
    Timed t = timed_sync(*synced);
    incremental_cpu.push_back(t.cpu);
    if (t.result.added || t.result.deleted || t.result.updated || !t.result.errors.empty() ||
        t.result.total_server != static_cast<std::uint64_t>(mails) || t.result.total_local != static_cast<std::uint64_t>(mails))
      say("  !! incremental run {}: {}", i + 1, describe(t.result));
    incremental.push_back(t.ms);
  }
  auto state = [&] {
    auto db = DatabaseManager::open(synced->paths, std::string(kUserId));
    if (!db) die(db.error());
    auto s = load_mailbox_sync_state(*db, kUser, kMailboxId);
    if (!s || !*s) die("no sync state after the runs");
    return **s;
  }();
  say("  sync state after the runs: highest_uid {} uidnext {}", state.highest_uid.value_or(0), state.uidnext.value_or(0));

  const double full = median(ours);
  const double mb = median(theirs);
  const double inc = median(incremental);
  say("");
  say("Sync of one {}-message INBOX from a local Dovecot (full: median of {}; incremental: median of {})", mails, reps,
      incremental_runs);
  say("  {:<46} {:>10} {:>12}", "", "time", "messages/s");
  say("  {:<46} {:>7.0f} ms {:>12.0f}", "velmora full sync (headers)", full, mails / (full / 1000));
  say("  {:<46} {:>7.0f} ms {:>12.0f}", fmt::format("  the same without the {:.0f} ms pause", pause_ms), full - pause_ms,
      mails / ((full - pause_ms) / 1000));
  if (with_mbsync) {
    say("  {:<46} {:>7.0f} ms {:>12.0f}", "mbsync full download (whole messages)", mb, mails / (mb / 1000));
    say("  {:<46} {:>10} {:>12.2f}", "ratio velmora / mbsync, messages/s", "", mb / full);
  }
  say("  {:<46} {:>7.1f} ms", "velmora incremental sync, nothing new", inc);
  say("  {:<46} {:>7.1f} ms", fmt::format("  the same without the {:.0f} ms pause", pause_ms), inc - pause_ms);
  say("  {:<46} {:>7.1f} ms", "  of which CPU time of this process", median(incremental_cpu));
  say("  targets: full sync at least as fast as mbsync: {}; incremental under 200 ms: {} (without the pause: {})",
      !with_mbsync ? "not measured" : full <= mb ? "met" : "missed", inc < 200 ? "met" : "missed",
      inc - pause_ms < 200 ? "met" : "missed");

  if (with_phases) {
    phases_incremental(*synced, port);
    phases_full(work.path() / "store-phases", port);
  }

  // A check of the counts rather than a timing: new mail after the synchronised state is added by the next
  // incremental run, read state included.
  constexpr int kLate = 25;
  std::size_t late_seen = 0;
  for (int i = 0; i < kLate; ++i) {
    auto m = generator.next(mails + i);
    late_seen += m.seen;
    if (auto r = server->deliver("INBOX", m.text, m.seen); !r) die("deliver: " + r.error());
  }
  Timed late = timed_sync(*synced);
  const StoredCounts after = stored_count(*synced);
  const bool right = late.result.added == kLate && late.result.errors.empty() &&
                     after.mails == static_cast<std::uint32_t>(mails + kLate) &&
                     after.unread == static_cast<std::uint32_t>(mails + kLate - seen - late_seen);
  say("");
  say("Incremental run after {} new messages: {:.0f} ms ({}; stored {}, {} unread){}", kLate, late.ms,
      describe(late.result), after.mails, after.unread, right ? "" : "  !! unexpected");
  synced.reset();
  server.reset();
}

}  // namespace
}  // namespace velmora

int main() {
  // The table goes where stdout went; stdout and stderr are given to the sync's log lines.
  const int report_fd = ::dup(STDOUT_FILENO);
  if (report_fd >= 0)
    if (std::FILE* f = ::fdopen(report_fd, "w")) velmora::g_report = f;
  try {
    velmora::run();
  } catch (const velmora::Fatal& f) {
    velmora::say("sync_bench: {}", f.text);
    return 1;
  }
  return 0;
}
