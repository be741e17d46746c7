// The two-way synchronisation when the server fails it half-way: between the client and a real Dovecot sits
// a proxy that answers NO, goes silent, cuts an answer in the middle of a literal or drops the connection.
// Whatever happens, the store never claims more than it holds, and the next run fetches the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "connect/imap_connect.h"
#include "database/database.h"
#include "mail/imap_mail.h"
#include "mail/local_sent_copy.h"
#include "mail/mail_sync.h"
#include "mail/sync_state.h"
#include "peers/dovecot_suite.h"
#include "support/command_fixture.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Kind = peers::ProxyFault::Kind;

std::string message(const std::string& subject) {
  return "From: Alice <alice@example.test>\r\nTo: tester@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 15 Dec 2026 06:49:35 +0100\r\nMessage-ID: <" + subject +
         "@example.test>\r\n\r\nHello.\r\n";
}

class SyncFaults : public testing::CommandTest {
 protected:
  static void SetUpTestSuite() {
    auto suite = peers::DovecotSuite::start({}, {.fault_proxy = true});
    ASSERT_TRUE(suite) << suite.error();
    suite_ = std::move(*suite);
    server_ = &suite_->server();
    proxy_ = &suite_->proxy();
  }
  static void TearDownTestSuite() {
    server_ = nullptr;
    proxy_ = nullptr;
    suite_.reset();
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    CommandTest::SetUp();
    use_user("u1");
  }

  // A user of its own (with the account) for each case: the folder is then the account's only inbox.
  void use_user(const std::string& user) {
    user_ = user;
    app_->current_user.set(user);
    AccountRecord a;
    a.id = "a1";
    a.email = server_->user();
    a.password = server_->password();
    a.server = "localhost";
    a.port = proxy_->port();
    auto db = store();
    ASSERT_TRUE(db.save_account(a));
  }

  DatabaseManager store() {
    auto db = DatabaseManager::open(app_->paths, user_);
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }

  // A folder of its own for each test, with `messages` messages (UIDs 1..n), configured as a mailbox.
  std::string add_folder(const std::string& id, int messages, const std::string& type = "inbox") {
    static int n = 0;
    std::string name = "INBOX.F" + std::to_string(++n);
    EXPECT_TRUE(server_->create_folder(name));
    for (int i = 1; i <= messages; ++i) EXPECT_TRUE(server_->deliver(name, message(name + "-" + std::to_string(i))));
    auto db = store();
    EXPECT_TRUE(db.save_mailbox(MailboxRecord{id, name, type, "a1", true, "", ""}));
    return name;
  }

  // Short limits: a silent server is given up after a second and a half, not a minute.
  static imap::ConnectOptions quick() {
    imap::ConnectOptions o;
    o.pause_after_handshake = 0ms;
    o.login_limit = 10s;
    o.timeouts.io = 1500ms;
    return o;
  }
  Result<SyncResult> sync(const std::string& mailbox_id) {
    return bidirectional_sync_mails(*app_, mailbox_id, server_->user(), quick());
  }

  std::set<std::uint32_t> stored_uids(const std::string& /*folder*/) {
    std::set<std::uint32_t> out;
    auto db = store();
    auto mails = db.get_mails("inbox", server_->user(), 100000);
    EXPECT_TRUE(mails) << mails.error();
    const std::string prefix = server_->user() + "-inbox-";
    for (const MailRecord& m : *mails)
      if (m.id.starts_with(prefix))
        if (auto uid = read_uid_text(m.id.substr(prefix.size()))) out.insert(*uid);
    return out;
  }
  std::optional<MailboxSyncState> state(const std::string& mailbox_id) {
    auto db = store();
    auto s = load_mailbox_sync_state(db, server_->user(), mailbox_id);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : std::nullopt;
  }

  // A session on the server itself, past the proxy.
  imap::ImapSession direct_session() {
    auto s = imap::connect_to_imap({server_->user(), server_->password(), "localhost", server_->port()}, quick());
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
  }
  std::optional<std::uint32_t> server_uidvalidity(const std::string& folder) {
    auto s = direct_session();
    auto selected = s.select(folder);
    EXPECT_TRUE(s.logout());
    return selected ? selected->uidvalidity : std::nullopt;
  }
  // The subjects of a folder's messages by UID, read without changing their flags.
  std::map<std::uint32_t, std::string> server_subjects(const std::string& folder) {
    auto s = direct_session();
    std::map<std::uint32_t, std::string> out;
    if (auto selected = s.select(folder); selected && selected->exists > 0) {
      auto items = s.uid_fetch(*imap::UidSet::range(1, std::nullopt), imap::kFetchUid | imap::kFetchHeaderPeek);
      for (const auto& i : items ? *items : std::vector<Result<imap::FetchData>>{})
        if (i && i->uid && i->header)
          out[*i->uid] = parse_imap_message(*i->header, *i->uid, "", "", "", std::nullopt, true, false).subject;
    }
    EXPECT_TRUE(s.logout());
    return out;
  }
  // Another client deletes the folder and makes it anew, with `messages` other messages taking the UIDs
  // 1..n. Its UIDVALIDITY comes from the clock, so it is made again until that differs.
  void rebuild(const std::string& folder, int messages) {
    const auto before = server_uidvalidity(folder);
    for (int attempt = 0; attempt < 100 && server_uidvalidity(folder) == before; ++attempt) {
      ASSERT_TRUE(server_->remove_folder(folder));
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(server_->create_folder(folder));
    }
    ASSERT_NE(server_uidvalidity(folder), before);
    for (int i = 1; i <= messages; ++i)
      ASSERT_TRUE(server_->deliver(folder, message(folder + "-rebuilt-" + std::to_string(i))));
  }

  std::string user_;
  static inline std::unique_ptr<peers::DovecotSuite> suite_;
  static inline peers::DovecotServer* server_ = nullptr;
  static inline peers::ImapFaultProxy* proxy_ = nullptr;
};

std::set<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
  std::set<std::uint32_t> out;
  for (std::uint32_t u = first; u <= last; ++u) out.insert(u);
  return out;
}

// New messages are fetched in groups of ten, kSyncFetchesAhead commands ahead of their answers; the fault
// strikes the FETCH of the group sent once the answers of the first two groups were read (the tenth,
// UIDs 91-100, of 105). What was answered before the fault is stored; answers in flight when the connection broke may
// be lost, and the state claims none of them.
TEST_F(SyncFaults, InterruptedHeaderFetchNeverAdvancesPastWhatWasStored) {
  struct Case {
    const char* name;
    Kind fault;
    bool run_fails;  // else the run answers, naming the failure in `errors`
  };
  const Case cases[] = {
      {"FETCH answered NO", Kind::answer_no, false},
      {"server goes silent", Kind::go_silent, true},
      {"connection cut mid-literal", Kind::drop_mid_literal, true},
      {"server killed", Kind::kill, true},
  };
  constexpr int kStruck = static_cast<int>(kSyncFetchesAhead) + 2;
  constexpr std::uint32_t kMessages = 10 * kStruck + 5;
  const std::uint32_t struck_first = 10 * (kStruck - 1) + 1, struck_last = 10 * kStruck;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_user("u-fault" + std::to_string(++n));
    const std::string id = "a1-fault";
    const std::string folder = add_folder(id, kMessages);
    proxy_->arm({c.fault, "BODY.PEEK[HEADER]", kStruck});
    auto first = sync(id);
    EXPECT_TRUE(proxy_->struck());
    const std::set<std::uint32_t> stored = stored_uids(folder);
    if (c.run_fails) {
      ASSERT_FALSE(first);
      EXPECT_TRUE(first.error().starts_with("Synchronizacja przerwana")) << first.error();
      // Nothing claimed, but the UIDVALIDITY the stored mails came under.
      ASSERT_TRUE(state(id));
      EXPECT_EQ(state(id), (MailboxSyncState{server_uidvalidity(folder), {}, {}, {}, {}}));
      // Whole groups from the first on, at least the two answered before the struck one was sent.
      ASSERT_GE(stored.size(), 20u);
      EXPECT_LE(stored.size(), struck_first - 1);
      EXPECT_EQ(stored.size() % 10, 0u);
      EXPECT_EQ(stored, range(1, static_cast<std::uint32_t>(stored.size())));
    } else {
      ASSERT_TRUE(first) << first.error();
      EXPECT_EQ(first->added, kMessages - 10);
      std::set<std::uint32_t> expected = range(1, struck_first - 1);
      expected.merge(range(struck_last + 1, kMessages));
      EXPECT_EQ(stored, expected);
      ASSERT_EQ(first->errors.size(), 1u);
      std::string refused_set;
      for (std::uint32_t u = struck_first; u <= struck_last; ++u)
        refused_set += (refused_set.empty() ? "" : ",") + std::to_string(u);
      EXPECT_TRUE(first->errors[0].starts_with("Błąd pobierania nagłówków UID " + refused_set + ": "))
          << first->errors[0];
      ASSERT_TRUE(state(id));
      EXPECT_EQ(state(id)->highest_uid, struck_first - 1);
    }

    // The next run, undisturbed, fetches the rest.
    auto second = sync(id);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->added, kMessages - stored.size());
    EXPECT_TRUE(second->errors.empty());
    EXPECT_EQ(stored_uids(folder), range(1, kMessages));
    EXPECT_EQ(state(id)->highest_uid, kMessages);
  }
}

// A first run cut after its first batch leaves those mails under the folder's UIDVALIDITY: when another
// client rebuilds the folder, its UIDs naming other messages, the next run stores it afresh, and deleting
// the mail a row shows removes exactly that message from the server.
TEST_F(SyncFaults, CutFirstRunThenRebuiltFolderDeletesExactlyTheMessageShown) {
  use_user("u-rebuilt");
  const std::string id = "a1-rebuilt";
  // Killed at a group sent once the first answers were read (see above): some groups are stored.
  constexpr int kStruck = static_cast<int>(kSyncFetchesAhead) + 2;
  constexpr std::uint32_t kMessages = 10 * kStruck + 5;
  const std::string folder = add_folder(id, kMessages);
  proxy_->arm({Kind::kill, "BODY.PEEK[HEADER]", kStruck});
  auto cut = sync(id);
  ASSERT_FALSE(cut);
  ASSERT_TRUE(proxy_->struck()) << cut.error();
  const std::set<std::uint32_t> stored = stored_uids(folder);
  ASSERT_GE(stored.size(), 20u);
  ASSERT_LT(stored.size(), kMessages);

  rebuild(folder, kMessages);
  auto r = sync(id);
  ASSERT_TRUE(r) << r.error();

  // Each row shows the message its UID names on the server.
  const auto before = server_subjects(folder);
  ASSERT_EQ(before.size(), kMessages);
  std::map<std::uint32_t, std::string> shown;
  auto db = store();
  auto mails = db.get_mails("inbox", server_->user(), kMessages + 10);
  ASSERT_TRUE(mails) << mails.error();
  for (const MailRecord& m : *mails)
    if (auto uid = read_uid_text(extract_uid_from_mail_id(m.id))) shown[*uid] = m.subject;
  EXPECT_EQ(shown, before);

  auto deleted = ok("delete_mail_permanently", {{"mailId", server_->user() + "-inbox-3"}, {"accountEmail", server_->user()}});
  EXPECT_EQ(deleted["syncedOnServer"], true) << deleted;
  std::map<std::uint32_t, std::string> left;
  for (const auto& [uid, subject] : before)
    if (subject != shown[3]) left[uid] = subject;
  EXPECT_EQ(server_subjects(folder), left);
}

// A silent server at the read-state step, or during the search: the run fails and keeps the old state.
TEST_F(SyncFaults, SilenceAfterTheHeadersFailsTheRunAndKeepsTheState) {
  const std::string folder = add_folder("a1-quiet", 3);
  ASSERT_TRUE(sync("a1-quiet"));
  const auto before = state("a1-quiet");
  ASSERT_TRUE(server_->deliver(folder, message("late")));
  for (const char* command : {"UID SEARCH", "(UID FLAGS)"}) {
    SCOPED_TRACE(command);
    proxy_->arm({Kind::go_silent, command, 1});
    auto r = sync("a1-quiet");
    EXPECT_TRUE(proxy_->struck());
    EXPECT_FALSE(r);
    EXPECT_EQ(state("a1-quiet"), before);
  }
  auto r = sync("a1-quiet");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(stored_uids(folder), range(1, 4));
}

// A sent mail whose Sent copy could not be filed has its local copy as its only record (its text carries
// the Message-ID the sent message had). While the server refuses the copy, the Sent folder's syncs, full
// scans among them, keep it listed and say it is only local; once the server takes the copy, the sync files
// it, read, and one row is left: the copy's, at once when the server tells its UID, else once the next run
// has stored it. A copy another client filed meanwhile is found by its Message-ID and never filed twice.
TEST_F(SyncFaults, SentMailWhoseCopyWasRefusedStaysListedUntilTheCopyIsFiled) {
  struct Case {
    const char* name;
    bool uid_told;       // the server answers APPEND with the copy's UID
    bool filed_by_other;  // another client files the copy before the server takes ours
  };
  const Case cases[] = {
      {"the server tells the copy's UID", true, false},
      {"the server does not tell it", false, false},
      {"another client filed the copy", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_user("u-sent" + std::to_string(++n));
    const std::string id = "a1-sent";
    const std::string folder = add_folder(id, 1, "sent");
    const std::string subject = "sent-" + std::to_string(n);
    const std::string sent = "From: " + server_->user() + "\r\nTo: bob@example.test\r\nSubject: " + subject +
                             "\r\nDate: Tue, 15 Dec 2026 07:00:00 +0000\r\nMessage-ID: <" + subject +
                             ".1765782000@localhost>\r\n\r\nSent from the client.\r\n";
    MailRecord local;
    local.id = local_sent_copy_id(server_->user(), 1765782000000 + n);
    local.subject = subject;
    local.from_email = server_->user();
    local.to_email = "bob@example.test";
    local.date = "2026-12-15T07:00:00+00:00";
    local.content = sent;
    local.unread = false;
    local.mailbox_type = "sent";
    local.account_email = server_->user();
    {
      auto db = store();
      ASSERT_TRUE(db.save_mail(local));
    }
    auto rows_of_mail = [&] {
      std::vector<std::string> ids;
      auto db = store();
      auto mails = db.get_mails("sent", server_->user(), 100);
      EXPECT_TRUE(mails) << mails.error();
      for (const MailRecord& m : mails ? *mails : std::vector<MailRecord>{})
        if (m.subject == subject) ids.push_back(m.id);
      return ids;
    };
    auto copies_on_server = [&] {
      const auto subjects = server_subjects(folder);
      return std::count_if(subjects.begin(), subjects.end(), [&](const auto& e) { return e.second == subject; });
    };
    auto appends = [&] {
      const auto lines = proxy_->commands();
      return std::count_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("APPEND") != std::string::npos; });
    };
    auto age_full_scan = [&] {
      auto s = state(id);
      ASSERT_TRUE(s);
      s->last_full_scan_at = "2000-01-01T00:00:00+00:00";
      auto db = store();
      ASSERT_TRUE(save_mailbox_sync_state(db, server_->user(), id, *s));
    };

    // While the task that files the Sent copy runs, the sync files none of its own.
    {
      const SentCopyTask running(local.id);
      const auto before = appends();
      auto r = sync(id);
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->errors.empty());
      EXPECT_EQ(appends(), before);
      EXPECT_EQ(rows_of_mail(), std::vector<std::string>{local.id});
    }
    // The server refuses the copy (as a full mailbox would): in an incremental run and in a full scan.
    for (bool full : {false, true}) {
      SCOPED_TRACE(full ? "full scan" : "incremental");
      if (full) age_full_scan();
      proxy_->arm({Kind::answer_no, "APPEND", 1});
      auto r = sync(id);
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(proxy_->struck());
      ASSERT_EQ(r->errors.size(), 1u);
      EXPECT_TRUE(r->errors[0].starts_with("Wysłany mail " + local.id + " jest zapisany tylko lokalnie: "))
          << r->errors[0];
      EXPECT_EQ(r->deleted, 0u);
      EXPECT_EQ(rows_of_mail(), std::vector<std::string>{local.id});
      EXPECT_EQ(copies_on_server(), 0);
    }

    if (c.filed_by_other) {
      ASSERT_TRUE(server_->deliver(folder, sent, /*seen=*/true));
    }
    proxy_->strip_response_code(c.uid_told ? "" : "APPENDUID");
    const auto before = appends();
    auto r = sync(id);
    proxy_->strip_response_code("");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->errors.empty()) << r->errors.front();
    EXPECT_EQ(appends(), before + (c.filed_by_other ? 0 : 1));
    EXPECT_EQ(copies_on_server(), 1);
    const std::string copy_id = server_->user() + "-sent-2";
    if (!c.uid_told) {
      // Not known yet: the local copy stays until the next run has stored the server's.
      EXPECT_EQ(rows_of_mail(), std::vector<std::string>{local.id});
      ASSERT_TRUE(sync(id));
    }
    EXPECT_EQ(rows_of_mail(), std::vector<std::string>{copy_id});
    for (int round = 0; round < 2; ++round) {
      if (round == 1) age_full_scan();
      auto again = sync(id);
      ASSERT_TRUE(again) << again.error();
      EXPECT_TRUE(again->errors.empty());
      EXPECT_EQ(rows_of_mail(), std::vector<std::string>{copy_id});
    }
    EXPECT_EQ(copies_on_server(), 1);
    auto db = store();
    auto copy = db.get_mail_by_id(copy_id);
    ASSERT_TRUE(copy && *copy);
    EXPECT_FALSE((*copy)->unread);
    auto s = direct_session();
    ASSERT_TRUE(s.select(folder));
    auto flags = s.uid_fetch(*imap::UidSet::range(2, 2), imap::kFetchUid | imap::kFetchFlags);
    ASSERT_TRUE(flags && flags->size() == 1 && flags->front());
    EXPECT_TRUE(imap::has_flag(*flags->front(), "\\Seen"));
    EXPECT_TRUE(s.logout());
  }
}

}  // namespace
}  // namespace velmora
