// The watchers within what a server allows one user: which mailboxes get a session in IDLE and which are
// polled (a table), the pause after refusals, and, against a real Dovecot that allows a user five
// connections, 25 folders watched without locking the user out: every folder's new mail arrives, the
// user's own commands get their connections, also while another client holds most of them, and the
// server refuses few connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "connect/imap_connect.h"
#include "database/database.h"
#include "mail/background_fetch.h"
#include "mail/watch_budget.h"
#include "peers/dovecot_server.h"
#include "peers/dovecot_suite.h"
#include "support/command_fixture.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

MailboxRecord box(const std::string& id, const std::string& name, const std::string& type) {
  return MailboxRecord{id, name, type, "a1", true, "", ""};
}

TEST(WatchBudget, PlanTable) {
  // The store lists mailboxes by type; the plan goes by rank, and keeps the given order within one.
  const std::vector<MailboxRecord> account = {
      box("archive", "INBOX.Archive", "archive"), box("drafts", "INBOX.Drafts", "drafts"),
      box("lists", "INBOX.Lists", "inbox"),       box("inbox", "INBOX", "inbox"),
      box("work", "Work", "inbox"),               box("sent", "INBOX.Sent", "sent"),
      box("spam", "Spam", "spam"),                box("trash", "Trash", "trash"),
  };
  const std::vector<std::string> ranked = {"inbox", "sent", "archive", "drafts", "lists", "work", "spam", "trash"};
  auto all_but = [&](std::size_t first) { return std::vector<std::string>(ranked.begin() + first, ranked.end()); };
  struct Case {
    const char* what;
    std::vector<MailboxRecord> mailboxes;
    std::set<std::string> no_idle;
    std::size_t connections;
    std::vector<std::string> idle;
    std::vector<std::string> polled;
  };
  const std::vector<Case> cases = {
      {"the default: inbox and sent in IDLE, the rest polled", account, {}, kWatchConnections, {"inbox", "sent"},
       all_but(2)},
      {"one connection: everything polled over it", account, {}, 1, {}, ranked},
      {"no connection is taken as one", account, {}, 0, {}, ranked},
      {"room for all: every mailbox in IDLE", account, {}, 9, ranked, {}},
      {"as many sessions as mailboxes, and the shared one", {account[3], account[5]}, {}, 3, {"inbox", "sent"}, {}},
      {"a mailbox polled for good gives its session to the next", account, {"inbox"}, 3, {"sent", "archive"},
       {"inbox", "drafts", "lists", "work", "spam", "trash"}},
      {"a server without IDLE: all polled", account,
       {"inbox", "sent", "archive", "drafts", "lists", "work", "spam", "trash"}, 3, {}, ranked},
      {"an inbox named in another case is the inbox", {box("lists", "INBOX.Lists", "inbox"), box("in", " Inbox ", "inbox")},
       {}, 2, {"in"}, {"lists"}},
      {"a type of no role ranks with the user's own folders",
       {box("odd", "Odd", "notes"), box("work", "Work", "inbox"), box("trash", "Trash", "trash")}, {}, 3,
       {"odd", "work"}, {"trash"}},
  };
  for (const Case& c : cases) {
    std::vector<WatchCandidate> candidates;
    for (const MailboxRecord& m : c.mailboxes) candidates.push_back({m.id, watch_rank(m), !c.no_idle.contains(m.id)});
    const WatchPlan plan = plan_watch(candidates, c.connections);
    EXPECT_EQ(plan.idle, c.idle) << c.what;
    EXPECT_EQ(plan.polled, c.polled) << c.what;
  }
}

TEST(WatchBudget, RefusalPauseGrowsToItsLimit) {
  const std::vector<std::pair<std::size_t, std::chrono::milliseconds>> cases = {
      {1, 10s}, {2, 20s}, {3, 40s}, {5, 160s}, {6, 300s}, {7, 300s}, {1000, 300s}};
  for (auto [refusals, pause] : cases)
    EXPECT_EQ(refusal_pause(refusals, 5s, 300s), pause) << refusals;
  EXPECT_EQ(refusal_pause(1, 5s, 3s), 3s) << "a limit under the first pause is the pause";
}

// A Dovecot of its own for each test that allows one user five connections from one address, with
// INBOX, the five role folders and 19 folders more, each configured as a mailbox of account a1.
class WatcherBudgetTest : public testing::CommandTest {
 protected:
  static constexpr int kLimit = 5;

  static void SetUpTestSuite() {
    auto suite = peers::DovecotSuite::make();
    ASSERT_TRUE(suite) << suite.error();
    suite_ = std::move(*suite);
  }
  static void TearDownTestSuite() { suite_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(suite_);
    CommandTest::SetUp();
    peers::DovecotOptions options;
    options.max_userip_connections = kLimit;
    auto server = suite_->add_server(options);
    ASSERT_TRUE(server) << server.error();
    server_ = *server;
    app_->current_user.set("u1");
    auto db = store();
    AccountRecord a;
    a.id = "a1";
    a.email = server_->user();
    a.password = server_->password();
    a.server = "localhost";
    a.port = server_->port();
    a.enabled = true;
    ASSERT_TRUE(db.save_account(a));
    const std::vector<std::pair<std::string, std::string>> roles = {
        {"INBOX", "inbox"}, {"INBOX.Sent", "sent"}, {"INBOX.Drafts", "drafts"}, {"INBOX.Archive", "archive"},
        {"Trash", "trash"}, {"Spam", "spam"}};
    for (const auto& [folder, type] : roles) add_mailbox(db, "a1-" + type, folder, type);
    for (int i = 1; i <= 19; ++i) {
      const std::string folder = fmt::format("INBOX.F{:02}", i);
      ASSERT_TRUE(server_->create_folder(folder));
      add_mailbox(db, fmt::format("a1-f{:02}", i), folder, "inbox");
    }
    ASSERT_EQ(folders_.size(), 25u);
  }
  void TearDown() override {
    fetch_.reset();  // every watcher stopped and joined before the application and the server go
    CommandTest::TearDown();
  }

  void add_mailbox(DatabaseManager& db, const std::string& id, const std::string& folder, const std::string& type) {
    ASSERT_TRUE(db.save_mailbox(MailboxRecord{id, folder, type, "a1", true, "", ""}));
    folders_[id] = folder;
  }

  static BackgroundTimes times() {
    BackgroundTimes t;
    t.first_scan = t.scan_interval = 10min;  // scanned by hand
    t.poll_interval = 300ms;
    t.idle_refresh = t.idle_check = 10min;
    t.reconnect_pause = 100ms;
    t.first_retry_pause = 50ms;
    t.pause_after_handshake = 0ms;
    t.idle_slice = 50ms;
    t.refusal_pause_limit = 2s;
    t.budget_recovery = 10min;
    t.user_hold = 3s;
    return t;
  }

  BackgroundFetch& fetch(BackgroundTimes t = times()) {
    BackgroundFetch::Options options;
    options.times = t;
    options.in_idle = [this](const std::string& key) {
      std::lock_guard lock(mutex_);
      ++in_idle_[key];
    };
    fetch_ = std::make_unique<BackgroundFetch>(*app_, options, registry_);
    return *fetch_;
  }

  DatabaseManager store() {
    auto db = DatabaseManager::open(app_->paths, std::string("u1"));
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }

  static std::string message(const std::string& subject) {
    return "From: Alice <alice@example.test>\r\nTo: tester@example.test\r\nSubject: " + subject +
           "\r\nDate: Tue, 15 Dec 2026 06:49:35 +0100\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\nText of " +
           subject + ".\r\n";
  }
  // One message into every folder, its subject naming the folder and `round`.
  std::set<std::string> deliver_round(int round) {
    std::set<std::string> subjects;
    for (const auto& [id, folder] : folders_) {
      const std::string subject = fmt::format("{} {}", folder, round);
      EXPECT_TRUE(server_->deliver(folder, message(subject)));
      subjects.insert(subject);
    }
    return subjects;
  }
  std::set<std::string> stored_subjects() {
    auto all = store().get_all_mails(false);
    EXPECT_TRUE(all) << all.error();
    std::set<std::string> out;
    if (all)
      for (const MailRecord& m : *all) out.insert(m.subject);
    return out;
  }
  std::optional<MailRecord> stored_with_subject(const std::string& subject) {
    auto all = store().get_all_mails(false);
    if (all)
      for (const MailRecord& m : *all)
        if (m.subject == subject) return m;
    return std::nullopt;
  }
  // The mailboxes whose sessions entered IDLE so far.
  std::set<std::string> in_idle() {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& [key, n] : in_idle_) out.insert(key.substr(key.rfind(':') + 1));
    return out;
  }
  int idle_entries(const std::string& mailbox_id) {
    std::lock_guard lock(mutex_);
    return in_idle_[server_->user() + ":" + mailbox_id];
  }
  // The connections the server refused for its limit so far.
  int refusals() {
    const std::string log = server_->log();
    int n = 0;
    for (auto at = log.find("Maximum number of connections"); at != std::string::npos;
         at = log.find("Maximum number of connections", at + 1))
      ++n;
    return n;
  }
  // Another client of the same user (a phone, another computer) holding `n` connections.
  std::vector<imap::ImapSession> other_client(int n) {
    std::vector<imap::ImapSession> sessions;
    imap::ConnectOptions quick;
    quick.pause_after_handshake = 0ms;
    for (int i = 0; i < n; ++i) {
      auto s = imap::connect_to_imap({server_->user(), server_->password(), "localhost", server_->port()}, quick);
      EXPECT_TRUE(s) << s.error();
      if (s) sessions.push_back(std::move(*s));
    }
    return sessions;
  }

  // Generous: a round over 25 folders runs their fetches one after another.
  template <class Condition>
  static bool eventually(Condition condition, std::chrono::milliseconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return condition();
  }

  static inline std::unique_ptr<peers::DovecotSuite> suite_;
  peers::DovecotServer* server_ = nullptr;
  std::map<std::string, std::string> folders_;  // mailbox id -> folder
  WatcherRegistry registry_;
  std::unique_ptr<BackgroundFetch> fetch_;
  std::mutex mutex_;
  std::map<std::string, int> in_idle_;
};

TEST_F(WatcherBudgetTest, TwentyFiveFoldersWithinFiveConnections) {
  std::set<std::string> expected = deliver_round(1);
  auto& f = fetch();
  ASSERT_TRUE(f.ensure_idle_watchers());
  EXPECT_EQ(f.watcher_count(), 25u);
  // Every folder's mail, and the inbox and sent waiting in IDLE.
  ASSERT_TRUE(eventually([&] { return stored_subjects() == expected; })) << server_->log();
  ASSERT_TRUE(eventually([&] { return in_idle() == std::set<std::string>{"a1-inbox", "a1-sent"}; }));

  // New mail in every folder while the watchers run.
  expected.merge(deliver_round(2));
  ASSERT_TRUE(eventually([&] { return stored_subjects() == expected; })) << server_->log();

  // The user's own sync and an action at the same time, and then the text of a mail of a polled folder.
  const auto unread = stored_with_subject("INBOX 2");
  ASSERT_TRUE(unread);
  auto sync = std::async(std::launch::async, [&] {
    return call("bidirectional_sync_mails", {{"mailboxId", "a1-inbox"}, {"accountEmail", server_->user()}});
  });
  auto mark = std::async(std::launch::async, [&] {
    return call("mark_mail_as_read_imap", {{"uid", unread->id}, {"accountEmail", server_->user()}, {"mailboxType", "inbox"}});
  });
  const auto synced = sync.get();
  const auto marked = mark.get();
  EXPECT_TRUE(synced) << synced.error();
  EXPECT_TRUE(marked) << marked.error();
  const auto polled = stored_with_subject("INBOX.F07 2");
  ASSERT_TRUE(polled);
  auto body = ok("get_mail_by_id_from_db", {{"mailId", polled->id}});
  EXPECT_NE(body.value("content", "").find("Text of INBOX.F07 2."), std::string::npos) << body.dump();
  EXPECT_FALSE(body.contains("content_error")) << body.dump();

  EXPECT_LE(refusals(), 2) << server_->log();
  EXPECT_EQ(f.connections_for(server_->user()), kWatchConnections);
  EXPECT_EQ(in_idle(), (std::set<std::string>{"a1-inbox", "a1-sent"}));
}

// Another client holds four of the five connections: the watchers are refused, drop to the one connection
// left and poll every folder over it, and the user's own sync still gets a connection.
TEST_F(WatcherBudgetTest, AnotherClientHoldsMostConnections) {
  auto phone = other_client(kLimit - 1);
  ASSERT_EQ(phone.size(), std::size_t(kLimit - 1));
  std::set<std::string> expected = deliver_round(1);
  auto& f = fetch();
  ASSERT_TRUE(f.ensure_idle_watchers());
  ASSERT_TRUE(eventually([&] { return stored_subjects() == expected && f.connections_for(server_->user()) == 1; }))
      << server_->log();

  // The user's own sync and an action (one attempt of its own, and one more after a refusal) get theirs.
  const int before = refusals();
  EXPECT_TRUE(ok("bidirectional_sync_mails", {{"mailboxId", "a1-inbox"}, {"accountEmail", server_->user()}}).is_object());
  const auto mail = stored_with_subject("INBOX.Sent 1");
  ASSERT_TRUE(mail);
  EXPECT_TRUE(call("mark_mail_as_read_imap", {{"uid", mail->id}, {"accountEmail", server_->user()}, {"mailboxType", "sent"}}));
  EXPECT_LE(refusals() - before, 3) << "each of the user's commands was refused at most once, and got its connection";

  expected.merge(deliver_round(2));
  ASSERT_TRUE(eventually([&] { return stored_subjects() == expected; })) << server_->log();
  EXPECT_LE(refusals(), 8) << server_->log();
  for (auto& s : phone) EXPECT_TRUE(s.logout());
}

// Once the other client has gone, the watchers try their connections again and the inbox waits in IDLE.
TEST_F(WatcherBudgetTest, ConnectionsComeBackOnceTheServerHasRoom) {
  auto phone = other_client(kLimit - 1);
  BackgroundTimes t = times();
  t.budget_recovery = 300ms;
  auto& f = fetch(t);
  ASSERT_TRUE(f.ensure_idle_watchers());
  ASSERT_TRUE(eventually([&] { return f.connections_for(server_->user()) == 1; })) << server_->log();
  const int inbox = idle_entries("a1-inbox");
  const int sent = idle_entries("a1-sent");
  for (auto& s : phone) EXPECT_TRUE(s.logout());
  ASSERT_TRUE(eventually([&] {
    return f.connections_for(server_->user()) == kWatchConnections && idle_entries("a1-inbox") > inbox &&
           idle_entries("a1-sent") > sent;
  })) << server_->log();
  ASSERT_TRUE(server_->deliver("INBOX", message("after the other client")));
  ASSERT_TRUE(eventually([&] { return stored_with_subject("after the other client").has_value(); }));
}

}  // namespace
}  // namespace velmora
