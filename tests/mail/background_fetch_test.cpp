// The background fetch against real Dovecot servers (one with IDLE, one announcing no IDLE), with short
// intervals: which mailboxes get watchers, how new mail reaches the store and the page, reconnection after a
// cut connection, and a prompt stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "connect/imap_connect.h"
#include "mail/background_fetch.h"
#include "classify/classifier.h"
#include "support/command_fixture.h"
#include "support/credential_cases.h"
#include "database/database.h"
#include "mail/imap_mail.h"
#include "mail/sync_state.h"
#include "core/mail_config.h"
#include "peers/dovecot_suite.h"
#include "peers/dovecot_server.h"
#include "peers/test_pki.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

std::string message(const std::string& subject, const std::string& from = "Alice <alice@example.test>") {
  return "From: " + from + "\r\nTo: tester@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 15 Dec 2026 06:49:35 +0100\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\nHello.\r\n";
}

// A loopback TCP relay in front of a server, so that a test can cut every open connection and, for a while,
// refuse new ones (accepted and closed at once).
class CutProxy {
 public:
  explicit CutProxy(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("proxy cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~CutProxy() {
    stopping_ = true;
    acceptor_.join();
    cut_all();
    std::list<std::thread> pumps;
    {
      std::lock_guard lock(mutex_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  void refuse(bool on) { refusing_ = on; }
  void cut_all() {
    std::lock_guard lock(mutex_);
    for (auto& [a, b] : open_)
      for (int fd : {a, b}) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (refusing_) {
        ::close(client);
        continue;
      }
      int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(target_);
      if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        if (upstream >= 0) ::close(upstream);
        continue;
      }
      ++accepted_;
      std::lock_guard lock(mutex_);
      auto it = open_.insert(open_.end(), {client, upstream});
      pumps_.emplace_back([this, it] { pump(it); });
    }
  }
  void pump(std::list<std::pair<int, int>>::iterator it) {
    const int a = it->first, b = it->second;
    char buffer[16384];
    while (true) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 100) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
        if (n <= 0 || ::send(p[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    std::lock_guard lock(mutex_);
    ::close(a);
    ::close(b);
    open_.erase(it);
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::list<std::pair<int, int>> open_;
  std::list<std::thread> pumps_;
  std::thread acceptor_;
};

class BackgroundFetchTest : public testing::CommandTest {
 protected:
  static void SetUpTestSuite() {
    // The fault proxy in front, for the connections that go quiet without a FIN.
    auto suite = peers::DovecotSuite::start({}, {.fault_proxy = true});
    ASSERT_TRUE(suite) << suite.error();
    suite_ = std::move(*suite);
    server_ = &suite_->server();
    proxy_ = &suite_->proxy();
    // A second server that does not offer IDLE, for the polling watchers.
    peers::DovecotOptions no_idle;
    no_idle.imap_capability = "IMAP4rev1 LITERAL+ UIDPLUS";
    auto polled = suite_->add_server(no_idle);
    ASSERT_TRUE(polled) << polled.error();
    polled_ = *polled;
  }
  static void TearDownTestSuite() {
    server_ = polled_ = nullptr;
    proxy_ = nullptr;
    suite_.reset();
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(polled_, nullptr);
    CommandTest::SetUp();
    app_->current_user.set("u1");
    app_->set_emitter([this](const std::string& event, const std::string& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(event, payload);
    });
    save_account("a1", server_->port());
  }
  void TearDown() override {
    fetch_.reset();  // stops and joins every watcher before the application goes
    CommandTest::TearDown();
  }

  static BackgroundTimes fast_times() {
    BackgroundTimes t;
    t.first_scan = 10min;  // tests scan by hand unless they start the scanner
    t.scan_interval = 10min;
    t.poll_interval = 200ms;
    t.idle_refresh = 10min;
    t.idle_check = 10min;
    t.reconnect_pause = 100ms;
    t.first_retry_pause = 50ms;
    t.pause_after_handshake = 0ms;
    t.idle_slice = 50ms;
    return t;
  }

  BackgroundFetch& fetch(BackgroundTimes times = fast_times(), std::size_t connections = kWatchConnections) {
    BackgroundFetch::Options options;
    options.times = times;
    options.connections = connections;
    options.in_idle = [this](const std::string& key) {
      std::lock_guard lock(events_mutex_);
      ++in_idle_[key];
    };
    fetch_ = std::make_unique<BackgroundFetch>(*app_, options, registry_);
    return *fetch_;
  }

  int idle_entries(const std::string& mailbox_id) {
    std::lock_guard lock(events_mutex_);
    return in_idle_[server_->user() + ":" + mailbox_id];
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  DatabaseManager store(const std::string& user = "u1") {
    auto db = DatabaseManager::open(app_->paths, user);
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }

  void save_account(const std::string& id, std::uint16_t port, bool enabled = true, const std::string& server = "localhost",
                    const std::string& email = "") {
    AccountRecord a;
    a.id = id;
    a.email = email.empty() ? server_->user() : email;
    a.password = server_->password();
    a.server = server;
    a.port = port;
    a.enabled = enabled;
    auto db = store();
    ASSERT_TRUE(db.save_account(a));
  }

  // A folder of its own for each test on `server`, configured as a mailbox of account a1.
  std::string add_folder(peers::DovecotServer& server, const std::string& id, int messages = 0, bool enabled = true,
                         const std::string& account = "a1") {
    static int n = 0;
    std::string name = "INBOX.B" + std::to_string(++n);
    EXPECT_TRUE(server.create_folder(name));
    for (int i = 1; i <= messages; ++i) EXPECT_TRUE(server.deliver(name, message(name + "-m" + std::to_string(i))));
    configure(id, name, enabled, account);
    return name;
  }
  void configure(const std::string& id, const std::string& name, bool enabled = true, const std::string& account = "a1",
                 const std::string& type = "inbox") {
    auto db = store();
    EXPECT_TRUE(db.save_mailbox(MailboxRecord{id, name, type, account, enabled, "", ""}));
  }

  std::string id_of(std::uint32_t uid, const std::string& scope = "inbox") {
    return mail_id(server_->user(), scope, uid);
  }
  std::optional<MailRecord> stored(const std::string& id, const std::string& user = "u1") {
    auto db = store(user);
    auto m = db.get_mail_by_id(id);
    EXPECT_TRUE(m) << m.error();
    return m ? *m : std::nullopt;
  }
  std::size_t stored_count(const std::string& user = "u1") {
    auto db = store(user);
    auto m = db.get_mails("inbox", server_->user(), 1000);
    EXPECT_TRUE(m) << m.error();
    return m ? m->size() : 0;
  }

  // Records the folder's UIDVALIDITY for the mailbox, as a run that stored its mails does first.
  void record_uidvalidity(const std::string& folder, const std::string& mailbox_id) {
    auto session = imap::connect_to_imap({server_->user(), server_->password(), "localhost", server_->port()},
                                         imap::ConnectOptions{.pause_after_handshake = 0ms});
    ASSERT_TRUE(session) << session.error();
    auto selected = session->select(folder);
    ASSERT_TRUE(selected && selected->uidvalidity);
    EXPECT_TRUE(session->logout());
    MailboxSyncState state;
    state.uidvalidity = selected->uidvalidity;
    auto db = store();
    ASSERT_TRUE(save_mailbox_sync_state(db, server_->user(), mailbox_id, state));
  }

  // Files a message by APPEND on the server itself (past the proxy), as another client would.
  void append(const std::string& folder, const std::string& text) {
    auto session = imap::connect_to_imap({server_->user(), server_->password(), "localhost", server_->port()},
                                         imap::ConnectOptions{.pause_after_handshake = 0ms});
    ASSERT_TRUE(session) << session.error();
    auto appended = session->append(folder, {}, text);
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_TRUE(session->logout());
  }

  Account account_a1(std::uint16_t port) {
    AccountRecord r;
    r.id = "a1";
    r.email = server_->user();
    r.password = server_->password();
    r.server = "localhost";
    r.port = port;
    return account_from_record(r);
  }

  static inline std::unique_ptr<peers::DovecotSuite> suite_;
  static inline peers::DovecotServer* server_ = nullptr;
  static inline peers::DovecotServer* polled_ = nullptr;
  static inline peers::ImapFaultProxy* proxy_ = nullptr;

  WatcherRegistry registry_;
  std::unique_ptr<BackgroundFetch> fetch_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::map<std::string, int> in_idle_;
};

using Event = std::pair<std::string, std::string>;

TEST_F(BackgroundFetchTest, NewMailArrivesThroughIdleAndThePageHearsOfIt) {
  const std::string folder = add_folder(*server_, "a1-w", 1);
  auto& f = fetch();
  ASSERT_TRUE(f.ensure_idle_watchers());
  // The session's initial fetch stores what is there, then the watcher waits in IDLE.
  ASSERT_TRUE(eventually([&] { return events().size() == 1 && idle_entries("a1-w") == 1; })) << server_->log();
  EXPECT_EQ(events()[0], Event("background-fetch-complete", R"({"fetched":1,"new":1})"));

  ASSERT_TRUE(server_->deliver(folder, message("second", "Shop <noreply@shop.example>")));
  ASSERT_TRUE(eventually([&] { return events().size() == 2; })) << server_->log();
  EXPECT_EQ(events()[1], Event("background-fetch-complete", R"({"fetched":2,"new":1})"));
  EXPECT_EQ(idle_entries("a1-w"), 1) << "the run happened within the same IDLE command";

  auto m = stored(id_of(2));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject, "second");
  EXPECT_EQ(m->from_email, "Shop <noreply@shop.example>");
  EXPECT_EQ(m->mailbox_type, "inbox");
  EXPECT_EQ(m->account_email, server_->user());
  EXPECT_EQ(m->original_mailbox, folder);
  EXPECT_EQ(m->sender_type, "automated");
  EXPECT_TRUE(m->content.empty()) << "headers only";
  EXPECT_TRUE(m->unread);
  EXPECT_FALSE(m->ai_sensitive);
}

TEST_F(BackgroundFetchTest, ServerWithoutIdleIsPolled) {
  save_account("a1", polled_->port());
  const std::string folder = add_folder(*polled_, "a1-p", 1);
  auto& f = fetch();
  ASSERT_TRUE(f.ensure_idle_watchers());
  ASSERT_TRUE(eventually([&] { return events().size() == 1; })) << polled_->log();
  ASSERT_TRUE(polled_->deliver(folder, message("polled")));
  ASSERT_TRUE(eventually([&] { return events().size() == 2; })) << polled_->log();
  EXPECT_EQ(events()[1], Event("background-fetch-complete", R"({"fetched":2,"new":1})"));
  EXPECT_EQ(stored_count(), 2u);
  EXPECT_EQ(idle_entries("a1-p"), 0);
}

TEST_F(BackgroundFetchTest, OnlyEligibleMailboxesGetOneWatcherEach) {
  add_folder(*server_, "a1-on");
  add_folder(*server_, "a1-off", 0, /*enabled=*/false);
  save_account("a2", server_->port(), /*enabled=*/false, "localhost", "off@example.test");
  add_folder(*server_, "a2-in", 0, true, "a2");
  save_account("a3", server_->port(), true, /*server=*/"", "noserver@example.test");
  add_folder(*server_, "a3-in", 0, true, "a3");

  auto& f = fetch();
  ASSERT_TRUE(f.ensure_idle_watchers());
  ASSERT_TRUE(f.ensure_idle_watchers());
  const std::string on = server_->user() + ":a1-on";
  EXPECT_EQ(registry_.keys(), std::set<std::string>{on});
  EXPECT_EQ(f.watcher_count(), 1u);

  configure("a1-off", "INBOX.whatever", /*enabled=*/true);
  ASSERT_TRUE(f.ensure_idle_watchers());
  ASSERT_TRUE(f.ensure_idle_watchers());
  EXPECT_EQ(registry_.keys(), (std::set<std::string>{on, server_->user() + ":a1-off"}));
  EXPECT_EQ(f.watcher_count(), 2u);
  ASSERT_TRUE(eventually([&] { return idle_entries("a1-on") == 1; }));
}

// A mailbox whose folder the server does not have gets no IDLE session that fails and reconnects after
// every pause: its watcher polls, and stores the folder's mail once the server has it.
TEST_F(BackgroundFetchTest, MailboxWithoutItsFolderIsPolledNotReconnected) {
  save_account("a1", proxy_->port());
  const std::string folder = "INBOX.Later" + std::to_string(proxy_->accepted());
  configure("a1-later", folder);
  const auto selects = [&] {
    int n = 0;
    for (const std::string& line : proxy_->commands())
      if (line.ends_with(" SELECT \"" + folder + "\"")) ++n;
    return n;
  };
  BackgroundTimes times = fast_times();
  times.reconnect_pause = 50ms;
  times.poll_interval = 3s;
  auto& f = fetch(times);
  ASSERT_TRUE(f.ensure_idle_watchers());
  // The watcher's own session finds the folder missing, and the first poll asks once more.
  ASSERT_TRUE(eventually([&] { return selects() >= 2; })) << server_->log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(selects(), 2) << "a session that fails would come back every 50 ms";
  EXPECT_EQ(idle_entries("a1-later"), 0);

  ASSERT_TRUE(server_->create_folder(folder));
  ASSERT_TRUE(server_->deliver(folder, message("filed later")));
  ASSERT_TRUE(eventually([&] { return stored_count() == 1; })) << server_->log();
  fetch_.reset();
}

TEST_F(BackgroundFetchTest, ScanWithoutAnyUserStartsNothing) {
  app_->current_user.set(std::nullopt);
  std::filesystem::remove_all(dir_);  // no user database to adopt
  auto& f = fetch();
  auto scanned = f.ensure_idle_watchers();
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), "Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy dostępnych.");
  EXPECT_EQ(f.watcher_count(), 0u);
  EXPECT_TRUE(registry_.keys().empty());
}

// A current user chosen but without a store (never used, or deleted): the scan makes none and starts nothing.
TEST_F(BackgroundFetchTest, ScanSkipsACurrentUserWithoutAStore) {
  add_folder(*server_, "a1-s", 1);
  app_->current_user.set("newcomer");
  auto& f = fetch();
  ASSERT_TRUE(f.ensure_idle_watchers());
  EXPECT_EQ(f.watcher_count(), 0u);
  EXPECT_TRUE(registry_.keys().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "velmora_newcomer.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "encryption_newcomer.key"));
  // The user who has one is watched as before.
  app_->current_user.set("u1");
  ASSERT_TRUE(f.ensure_idle_watchers());
  EXPECT_EQ(f.watcher_count(), 1u);
}

TEST_F(BackgroundFetchTest, ReceptionStoresOnlyNewMailsIntoTheWatchersUser) {
  const std::string folder = add_folder(*server_, "a1-r", 3);
  record_uidvalidity(folder, "a1-r");
  MailRecord old;
  old.id = id_of(2);
  old.subject = "stored before";
  old.from_email = "Alice <alice@example.test>";
  old.content = "the stored body";
  old.mailbox_type = "inbox";
  old.account_email = server_->user();
  old.sender_type = "human";
  old.ai_sensitive = true;
  ASSERT_TRUE(store().save_mail(old));
  ASSERT_TRUE(server_->deliver(folder, message("from a robot", "noreply@robot.example")));

  // The watcher serves u1; the page has meanwhile switched to u2.
  app_->current_user.set("u2");
  const MailboxRecord record{"a1-r", folder, "inbox", "a1", true, "", ""};
  ASSERT_TRUE(handle_idle_update(*app_, std::string("u1"), account_a1(server_->port()), record));
  ASSERT_EQ(events(), std::vector<Event>{Event("background-fetch-complete", R"({"fetched":4,"new":3})")});

  auto kept = stored(id_of(2));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->subject, "stored before");
  EXPECT_EQ(kept->content, "the stored body");
  EXPECT_EQ(kept->sender_type, "human");
  EXPECT_TRUE(kept->ai_sensitive);
  for (std::uint32_t uid : {1u, 3u, 4u}) {
    auto m = stored(id_of(uid));
    ASSERT_TRUE(m) << uid;
    EXPECT_EQ(m->original_mailbox, folder);
    // The store gives a mail without a verdict back with an empty one.
    EXPECT_EQ(m->sender_type.value_or(""), MailClassifier::classify(*m).value_or("")) << uid;
  }
  EXPECT_EQ(stored(id_of(4))->sender_type, "automated");
  EXPECT_EQ(stored_count("u2"), 0u);

  // Nothing new: no event, nothing changed.
  ASSERT_TRUE(handle_idle_update(*app_, std::string("u1"), account_a1(server_->port()), record));
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(stored_count(), 4u);
}

// Mails stored before any UIDVALIDITY of their folder was recorded may be other messages than their UIDs
// name now: nothing is stored beside them, and nothing recorded, until the folder's sync stores it afresh.
TEST_F(BackgroundFetchTest, ReceptionLeavesAFolderWhoseStoredMailsPredateAnyRecord) {
  const std::string folder = add_folder(*server_, "a1-old", 2);
  MailRecord old;
  old.id = id_of(1);
  old.subject = "stored before any record";
  old.mailbox_type = "inbox";
  old.account_email = server_->user();
  ASSERT_TRUE(store().save_mail(old));
  const MailboxRecord record{"a1-old", folder, "inbox", "a1", true, "", ""};
  ASSERT_TRUE(handle_idle_update(*app_, std::string("u1"), account_a1(server_->port()), record));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(stored_count(), 1u);
  auto db = store();
  auto state = load_mailbox_sync_state(db, server_->user(), "a1-old");
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(*state);
}

TEST_F(BackgroundFetchTest, ReceivedCredentialMailIsWithheldFromTheStart) {
  // Reception stores headers: a code in the subject is found as the mail is stored.
  const std::string folder = add_folder(*server_, "a1-codes");
  for (const char* name : {"en_code_in_subject_only", "pl_code_in_subject_only", "en_order_number"})
    ASSERT_TRUE(server_->deliver(folder, testing::credential_message(testing::credential_case(name))));
  const MailboxRecord record{"a1-codes", folder, "inbox", "a1", true, "", ""};
  ASSERT_TRUE(handle_idle_update(*app_, std::string("u1"), account_a1(server_->port()), record));
  for (auto [uid, blocked] : {std::pair{1u, true}, {2u, true}, {3u, false}}) {
    auto m = stored(id_of(uid));
    ASSERT_TRUE(m) << uid;
    EXPECT_EQ(m->ai_sensitive, blocked) << uid << ": " << m->subject;
  }
}

TEST_F(BackgroundFetchTest, ReceptionGivesTheIdsOfTheTwoWaySync) {
  // Two folders of one type: the mapped INBOX is the type's main folder, the other one's ids carry its name.
  configure("a1-inbox", "INBOX");
  const std::string folder = add_folder(*server_, "a1-second", 1);
  const MailboxRecord record{"a1-second", folder, "inbox", "a1", true, "", ""};
  ASSERT_TRUE(handle_idle_update(*app_, std::string("u1"), account_a1(server_->port()), record));
  auto config = load_config_from_db(*app_);
  ASSERT_TRUE(config) << config.error();
  const Mailbox mailbox{"a1-second", folder, "inbox", "a1", true};
  const std::string scope = mail_id_scope(config->mailboxes, mailbox);
  EXPECT_EQ(scope, "inbox-" + folder);
  EXPECT_TRUE(stored(id_of(1, scope)));
  EXPECT_FALSE(stored(id_of(1)));
}

TEST_F(BackgroundFetchTest, ReceptionFailuresTable) {
  const std::string empty = add_folder(*server_, "a1-empty");
  const std::string full = add_folder(*server_, "a1-full", 1);
  auto closed = peers::free_loopback_port();
  ASSERT_TRUE(closed);
  struct Case {
    const char* what;
    std::string folder;
    std::uint16_t port;
    std::optional<std::string> user;
    std::optional<std::string> error;
  };
  const std::string no_user = "Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy dostępnych.";
  const std::vector<Case> cases = {
      // The store is opened only when there is mail, so a run for an empty folder never needs it.
      {"empty folder", empty, server_->port(), std::nullopt, std::nullopt},
      {"unreachable server: logged, no failure", full, *closed, std::nullopt, std::nullopt},
      {"missing folder: logged, no failure", "INBOX.nowhere", server_->port(), std::nullopt, std::nullopt},
      {"mail but no store", full, server_->port(), std::nullopt, no_user},
      // A watcher whose user's store was deleted meanwhile makes no new one.
      {"empty folder of a user without a store", empty, server_->port(), "gone", std::nullopt},
      {"mail for a user without a store", full, server_->port(), "gone",
       "Baza danych użytkownika gone nie istnieje - nowe maile nie zostały zapisane"},
  };
  for (const Case& c : cases) {
    const MailboxRecord record{"a1-x", c.folder, "inbox", "a1", true, "", ""};
    auto r = handle_idle_update(*app_, c.user, account_a1(c.port), record);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
    }
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(stored_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "velmora_gone.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "encryption_gone.key"));
}

TEST_F(BackgroundFetchTest, CutConnectionIsReopenedAfterThePause) {
  CutProxy proxy(server_->port());
  save_account("a1", proxy.port());
  const std::string folder = add_folder(*server_, "a1-c");
  auto& f = fetch();
  ASSERT_TRUE(f.ensure_idle_watchers());
  ASSERT_TRUE(eventually([&] { return idle_entries("a1-c") == 1; })) << server_->log();

  // Down for a while: connections are cut and new ones refused; the watcher keeps trying.
  proxy.refuse(true);
  proxy.cut_all();
  const int before = proxy.accepted();
  std::this_thread::sleep_for(300ms);  // lets a few refused attempts happen; nothing is asserted on timing
  proxy.refuse(false);
  ASSERT_TRUE(eventually([&] { return idle_entries("a1-c") == 2; })) << server_->log();
  EXPECT_GT(proxy.accepted(), before);

  ASSERT_TRUE(server_->deliver(folder, message("after the cut")));
  ASSERT_TRUE(eventually([&] { return stored_count() == 1; })) << server_->log();
  fetch_.reset();  // before the proxy goes
}

TEST_F(BackgroundFetchTest, QuietIdleIsRenewedWithAFetch) {
  BackgroundTimes times = fast_times();
  times.idle_refresh = 300ms;
  const std::string folder = add_folder(*server_, "a1-q");
  auto& f = fetch(times);
  ASSERT_TRUE(f.ensure_idle_watchers());
  ASSERT_TRUE(eventually([&] { return idle_entries("a1-q") >= 3; })) << server_->log();
  ASSERT_TRUE(server_->deliver(folder, message("renewed")));
  ASSERT_TRUE(eventually([&] { return stored_count() == 1; }));
}

// Short checks: IDLE is ended and entered again every 300 ms, and the server has 500 ms for each answer.
BackgroundTimes checking_times() {
  BackgroundTimes t;
  t.first_scan = t.scan_interval = t.idle_refresh = 10min;
  t.poll_interval = 200ms;
  t.reconnect_pause = 100ms;
  t.first_retry_pause = 50ms;
  t.pause_after_handshake = 0ms;
  t.idle_slice = 50ms;
  t.idle_check = 300ms;
  t.idle_answer = 500ms;
  return t;
}

TEST_F(BackgroundFetchTest, HalfOpenIdleConnectionIsFoundAndReceptionResumes) {
  save_account("a1", proxy_->port());
  const std::string folder = add_folder(*server_, "a1-h", 1);
  auto& f = fetch(checking_times());
  ASSERT_TRUE(f.ensure_idle_watchers());
  ASSERT_TRUE(eventually([&] { return stored_count() == 1 && idle_entries("a1-h") >= 1; })) << server_->log();

  // The server is gone without a FIN: the watcher's connection stays open and TCP still acknowledges what
  // the watcher sends, but nothing comes back. Mail filed meanwhile is told to nobody on that connection.
  const int accepted = proxy_->accepted();
  proxy_->blackhole_open_connections();
  append(folder, message("while half-open"));
  // The unanswered check drops the connection; the new session's first fetch brings the mail.
  ASSERT_TRUE(eventually([&] { return stored_count() == 2; })) << server_->log();
  EXPECT_GT(proxy_->accepted(), accepted) << "a new connection was opened";

  // And the new session waits in IDLE again: mail filed now comes through it.
  const int entries = idle_entries("a1-h");
  ASSERT_TRUE(eventually([&] { return idle_entries("a1-h") > entries; }));
  append(folder, message("after the reconnect"));
  ASSERT_TRUE(eventually([&] { return stored_count() == 3; })) << server_->log();
  const auto subjects = [&] {
    std::set<std::string> out;
    for (std::uint32_t uid : {2u, 3u})
      if (auto m = stored(id_of(uid))) out.insert(m->subject);
    return out;
  }();
  EXPECT_EQ(subjects, (std::set<std::string>{"while half-open", "after the reconnect"}));
  fetch_.reset();
}

TEST_F(BackgroundFetchTest, LiveQuietConnectionSurvivesItsChecks) {
  save_account("a1", proxy_->port());
  const std::string folder = add_folder(*server_, "a1-live");
  auto& f = fetch(checking_times());
  ASSERT_TRUE(f.ensure_idle_watchers());
  ASSERT_TRUE(eventually([&] { return idle_entries("a1-live") >= 1; })) << server_->log();
  const int accepted = proxy_->accepted();
  const auto dones = [&] {
    auto lines = proxy_->commands();
    return std::count(lines.begin(), lines.end(), "DONE");
  };
  const auto dones_before = dones();

  // Several checks pass on the quiet mailbox, each answered: IDLE is entered again, nothing reconnects.
  ASSERT_TRUE(eventually([&] { return idle_entries("a1-live") >= 6; })) << server_->log();
  EXPECT_GE(dones() - dones_before, 5);
  EXPECT_EQ(proxy_->accepted(), accepted) << "no new connection for a live one";
  EXPECT_TRUE(events().empty()) << "a check runs no fetch of its own";

  // New mail is still told on the same connection: one more connection, the reception run's own.
  append(folder, message("on the live connection"));
  ASSERT_TRUE(eventually([&] { return stored_count() == 1; })) << server_->log();
  EXPECT_EQ(proxy_->accepted(), accepted + 1);
  fetch_.reset();
}

TEST_F(BackgroundFetchTest, StopEndsScannerAndEveryWatcherPromptly) {
  for (int i = 0; i < 3; ++i) add_folder(*server_, "a1-s" + std::to_string(i));
  // One account whose server is gone: its watcher sits in the retry and reconnect pauses.
  auto closed = peers::free_loopback_port();
  ASSERT_TRUE(closed);
  save_account("a2", *closed, true, "localhost", "gone@example.test");
  configure("a2-in", "INBOX", true, "a2");
  save_account("a3", polled_->port(), true, "localhost", "polled@example.test");
  add_folder(*polled_, "a3-in", 0, true, "a3");

  BackgroundTimes times = fast_times();
  times.first_scan = 0ms;
  times.reconnect_pause = 10min;
  times.poll_interval = 10min;
  auto& f = fetch(times, /*connections=*/4);  // a session in IDLE for each of a1's three mailboxes
  f.start();
  ASSERT_TRUE(eventually([&] {
    return idle_entries("a1-s0") == 1 && idle_entries("a1-s1") == 1 && idle_entries("a1-s2") == 1;
  })) << server_->log();
  EXPECT_EQ(f.watcher_count(), 5u);

  const auto started = std::chrono::steady_clock::now();
  f.stop();
  // Every wait is cut short by the stop; a generous bound that only a wait running out its time would break.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(f.watcher_count(), 0u);
  ASSERT_TRUE(f.ensure_idle_watchers());
  EXPECT_EQ(f.watcher_count(), 0u) << "no watcher starts after the stop";
}

TEST_F(BackgroundFetchTest, StopDuringTheFirstWaitOfTheScanner) {
  add_folder(*server_, "a1-never");
  auto& f = fetch();  // first scan in 10 minutes
  f.start();
  f.stop();
  EXPECT_EQ(f.watcher_count(), 0u);
  EXPECT_TRUE(registry_.keys().empty());
}

}  // namespace
}  // namespace velmora
