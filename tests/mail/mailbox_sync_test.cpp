// The mail list fetch and the two-way synchronisation against a real Dovecot: after each step the store is
// compared with what the server holds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "ai_assistant/function_calling.h"
#include "connect/imap_connect.h"
#include "mail/support/dovecot_account_test.h"
#include "support/credential_cases.h"
#include "database/database.h"
#include "mail/imap_mail.h"
#include "peers/dovecot_suite.h"
#include "peers/dovecot_server.h"
#include "peers/test_pki.h"
#include "mail/sync_state.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using UidFlags = std::map<std::uint32_t, bool>;  // UID -> unread

std::string message(const std::string& subject, const std::string& from = "Alice <alice@example.test>") {
  return "From: " + from + "\r\nTo: tester@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 15 Dec 2026 06:49:35 +0100\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\nHello.\r\n";
}

class MailboxSync : public testing::DovecotAccountTest {
 protected:
  // A folder of its own for each test, configured as a mailbox.
  std::string add_folder(const std::string& id, const std::string& type = "inbox", int messages = 0) {
    static int n = 0;
    std::string name = "INBOX.S" + std::to_string(++n);
    EXPECT_TRUE(server_->create_folder(name));
    for (int i = 1; i <= messages; ++i) deliver(name, "m" + std::to_string(i));
    configure(id, name, type);
    return name;
  }
  void deliver(const std::string& folder, const std::string& subject, bool seen = false) {
    EXPECT_TRUE(server_->deliver(folder, message(subject), seen));
  }

  imap::ImapSession session() {
    imap::ConnectOptions o;
    o.pause_after_handshake = 0ms;
    o.timeouts.io = 10s;
    auto s = imap::connect_to_imap({server_->user(), server_->password(), "localhost", server_->port()}, o);
    if (!s) throw std::runtime_error(s.error() + "\n" + server_->log());
    return std::move(*s);
  }

  // What the server holds: every UID of the folder with its read state.
  UidFlags server_flags(const std::string& folder) {
    auto s = session();
    EXPECT_TRUE(s.select(folder));
    UidFlags out;
    auto items = s.uid_fetch(*imap::UidSet::range(1, std::nullopt), imap::kFetchUid | imap::kFetchFlags);
    if (!items) return out;  // an empty folder answers "no such message" for 1:*
    for (const auto& item : *items) {
      if (!item || !item->uid) continue;
      bool seen = item->flags && std::find(item->flags->begin(), item->flags->end(), "\\Seen") != item->flags->end();
      out[*item->uid] = !seen;
    }
    EXPECT_TRUE(s.logout());
    return out;
  }

  // What the store holds for one folder's id scope.
  UidFlags local_flags(const std::string& scope, const std::string& type = "inbox") {
    UidFlags out;
    auto db = store();
    auto mails = db.get_mails(type, server_->user(), 100000);
    EXPECT_TRUE(mails) << mails.error();
    const std::string prefix = server_->user() + "-" + scope + "-";
    for (const MailRecord& m : *mails) {
      if (!m.id.starts_with(prefix)) continue;
      auto uid = read_uid_text(m.id.substr(prefix.size()));
      if (uid) out[*uid] = m.unread;
    }
    return out;
  }

  nlohmann::json sync(const std::string& mailbox_id) {
    return ok("bidirectional_sync_mails", {{"mailboxId", mailbox_id}, {"accountEmail", server_->user()}});
  }

  MailboxSyncState state(const std::string& mailbox_id) {
    auto db = store();
    auto s = load_mailbox_sync_state(db, server_->user(), mailbox_id);
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : MailboxSyncState{};
  }
  void put_state(const std::string& mailbox_id, const MailboxSyncState& s) {
    auto db = store();
    EXPECT_TRUE(save_mailbox_sync_state(db, server_->user(), mailbox_id, s));
  }
  // Makes the last full scan old enough that the next run scans in full.
  void age_full_scan(const std::string& mailbox_id) {
    auto s = state(mailbox_id);
    s.last_full_scan_at = "2000-01-01T00:00:00+00:00";
    put_state(mailbox_id, s);
  }

  void set_seen(const std::string& folder, std::uint32_t uid, bool seen) {
    auto s = session();
    ASSERT_TRUE(s.select(folder));
    std::vector<std::string> flags = {"\\Seen"};
    ASSERT_TRUE(s.uid_store(*imap::UidSet::range(uid, uid), seen ? imap::StoreMode::add : imap::StoreMode::remove,
                            flags));
    ASSERT_TRUE(s.logout());
  }
  void expunge(const std::string& folder, std::uint32_t uid) {
    auto s = session();
    ASSERT_TRUE(s.select(folder));
    std::vector<std::string> flags = {"\\Deleted"};
    ASSERT_TRUE(s.uid_store(*imap::UidSet::range(uid, uid), imap::StoreMode::add, flags));
    ASSERT_TRUE(s.uid_expunge(*imap::UidSet::range(uid, uid)));
    ASSERT_TRUE(s.logout());
  }

};

void expect_counts(const nlohmann::json& r, std::uint64_t server, std::uint64_t local, std::uint64_t added,
                   std::uint64_t deleted, std::uint64_t updated) {
  EXPECT_EQ(r["total_server"], server) << r.dump();
  EXPECT_EQ(r["total_local"], local) << r.dump();
  EXPECT_EQ(r["added"], added) << r.dump();
  EXPECT_EQ(r["deleted"], deleted) << r.dump();
  EXPECT_EQ(r["updated"], updated) << r.dump();
  EXPECT_EQ(r["errors"], nlohmann::json::array()) << r.dump();
}

TEST_F(MailboxSync, FullThenIncrementalThenReadStatesConverge) {
  const std::string folder = add_folder("a1-f");
  deliver(folder, "one");
  deliver(folder, "two", /*seen=*/true);
  deliver(folder, "three");

  auto r = sync("a1-f");
  expect_counts(r, 3, 0, 3, 0, 0);
  EXPECT_EQ(local_flags("inbox"), server_flags(folder));
  EXPECT_EQ(server_flags(folder), (UidFlags{{1, true}, {2, false}, {3, true}}));  // headers fetched with PEEK
  MailboxSyncState s = state("a1-f");
  EXPECT_EQ(s.highest_uid, 3u);
  EXPECT_EQ(s.uidnext, 4u);
  EXPECT_TRUE(s.uidvalidity.has_value());
  ASSERT_TRUE(s.last_full_scan_at.has_value());
  EXPECT_EQ(s.last_full_scan_at, s.last_sync_at);

  auto db = store();
  auto stored = db.get_mail_by_id(server_->user() + "-inbox-2");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->subject, "two");
  EXPECT_EQ((*stored)->from_email, "Alice <alice@example.test>");
  EXPECT_EQ((*stored)->original_mailbox, folder);
  EXPECT_EQ((*stored)->content, "");

  deliver(folder, "four");
  deliver(folder, "five");
  set_seen(folder, 1, true);
  set_seen(folder, 2, false);
  r = sync("a1-f");
  expect_counts(r, 5, 3, 2, 0, 2);
  EXPECT_EQ(local_flags("inbox"), server_flags(folder));
  EXPECT_EQ(state("a1-f").highest_uid, 5u);
  EXPECT_EQ(state("a1-f").last_full_scan_at, s.last_full_scan_at);  // incremental

  // Nothing new: UIDNEXT tells so, and only the read states are compared.
  r = sync("a1-f");
  expect_counts(r, 5, 5, 0, 0, 0);
}

TEST_F(MailboxSync, ExpungedMessagesGoOnlyWithAFullScan) {
  const std::string folder = add_folder("a1-f", "inbox", 3);
  expect_counts(sync("a1-f"), 3, 0, 3, 0, 0);

  // One gone and one new: EXISTS equals the local count, so the run is incremental and keeps the stale mail.
  expunge(folder, 2);
  deliver(folder, "m4");
  expect_counts(sync("a1-f"), 3, 3, 1, 0, 0);
  EXPECT_EQ(local_flags("inbox").size(), 4u);

  age_full_scan("a1-f");
  expect_counts(sync("a1-f"), 3, 4, 0, 1, 0);
  EXPECT_EQ(local_flags("inbox"), server_flags(folder));

  // Fewer on the server than stored: a full scan at once.
  expunge(folder, 1);
  expect_counts(sync("a1-f"), 2, 3, 0, 1, 0);
  EXPECT_EQ(local_flags("inbox"), server_flags(folder));
}

TEST_F(MailboxSync, RecreatedFolderIsStoredAgain) {
  const std::string folder = add_folder("a1-f", "inbox", 3);
  expect_counts(sync("a1-f"), 3, 0, 3, 0, 0);
  const auto before = state("a1-f").uidvalidity;

  ASSERT_TRUE(server_->remove_folder(folder));
  std::this_thread::sleep_for(1100ms);  // the new UIDVALIDITY is taken from the clock
  ASSERT_TRUE(server_->create_folder(folder));
  deliver(folder, "again1");
  deliver(folder, "again2");

  auto r = sync("a1-f");
  expect_counts(r, 2, 0, 2, 0, 0);
  EXPECT_NE(state("a1-f").uidvalidity, before);
  EXPECT_EQ(local_flags("inbox"), server_flags(folder));
  auto db = store();
  auto m = db.get_mail_by_id(server_->user() + "-inbox-1");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->subject, "again1");
}

TEST_F(MailboxSync, FoldersSharingATypeKeepTheirOwnMails) {
  // The account's default inbox mailbox keeps the plain ids; a second folder typed inbox gets scoped ids.
  const std::string main = add_folder("a1-inbox", "inbox", 2);
  const std::string other = add_folder("a1-other", "inbox", 3);
  expect_counts(sync("a1-inbox"), 2, 0, 2, 0, 0);
  expect_counts(sync("a1-other"), 3, 0, 3, 0, 0);
  for (int round = 0; round < 2; ++round) {
    age_full_scan("a1-inbox");
    age_full_scan("a1-other");
    expect_counts(sync("a1-inbox"), 2, 2, 0, 0, 0);
    expect_counts(sync("a1-other"), 3, 3, 0, 0, 0);
  }
  EXPECT_EQ(local_flags("inbox"), server_flags(main));
  EXPECT_EQ(local_flags("inbox-" + other), server_flags(other));
  auto db = store();
  auto count = db.get_mail_count_for_mailbox("inbox", server_->user());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 5u);

  // A changed UIDVALIDITY purges only the folder it belongs to.
  auto s = state("a1-other");
  s.uidvalidity = *s.uidvalidity + 1;
  put_state("a1-other", s);
  expect_counts(sync("a1-other"), 3, 0, 3, 0, 0);
  EXPECT_EQ(local_flags("inbox"), server_flags(main));
}

// A stored mail that names no message of the folder (here a local copy of a sent mail whose text tells
// nothing of its server copy) is the only record of that mail: no run removes it, neither a full scan nor
// the purge of mails stored under no recorded UIDVALIDITY.
TEST_F(MailboxSync, StoredMailWithoutAServerUidStays) {
  const std::string folder = add_folder("a1-f", "sent", 1);
  auto db = store();
  MailRecord local;
  local.id = server_->user() + "-sent-local-1765781375000";
  local.subject = "sent copy";
  local.mailbox_type = "sent";
  local.account_email = server_->user();
  local.date = "Tue, 15 Dec 2026 06:49:35 +0100";
  ASSERT_TRUE(db.save_mail(local));
  auto stays = [&] {
    auto row = db.get_mail_by_id(local.id);
    ASSERT_TRUE(row) << row.error();
    EXPECT_TRUE(row->has_value());
  };
  expect_counts(sync("a1-f"), 1, 1, 1, 0, 0);
  stays();
  age_full_scan("a1-f");
  expect_counts(sync("a1-f"), 1, 2, 0, 0, 0);
  stays();
  ASSERT_TRUE(db.delete_config(sync_state_key(server_->user(), "a1-f")));
  expect_counts(sync("a1-f"), 1, 1, 1, 0, 0);  // the fetched one purged and stored again
  stays();
  EXPECT_EQ(local_flags("sent", "sent"), server_flags(folder));
}

// The assistant's tools change the store alone, through the tool dispatcher: a mail it archived is still
// in the inbox on the server, and one it marked read or unread still has the server's read state. Once
// both folders are synchronised, in either order and in full scans as well, every message of the server is
// listed once, in its own folder, with the server's read state.
TEST_F(MailboxSync, AssistantChangesGiveWayToTheServerAfterTheSync) {
  using Listed = std::map<std::string, bool>;  // id -> unread
  auto listed = [&](const std::string& type) {
    Listed out;
    auto db = store();
    auto mails = db.get_mails(type, server_->user(), 100);
    EXPECT_TRUE(mails) << mails.error();
    for (const MailRecord& m : mails ? *mails : std::vector<MailRecord>{}) out[m.id] = m.unread;
    return out;
  };
  auto tool = [&](const char* name, nlohmann::json args) {
    auto db = store();
    auto conn = db.get_connection();
    auto r = ai_assistant::FunctionCallHandler(conn.get()).execute(name, std::move(args));
    EXPECT_TRUE(r.success) << name << ": " << r.error.value_or("");
  };
  const std::string in = server_->user() + "-inbox-", ar = server_->user() + "-archive-";
  for (bool inbox_first : {true, false}) {
    SCOPED_TRACE(inbox_first ? "inbox synchronised first" : "archive synchronised first");
    {
      auto db = store();
      ASSERT_TRUE(db.clear_table("mails"));
      for (const char* id : {"a1-inbox", "a1-archive"})
        ASSERT_TRUE(db.delete_config(sync_state_key(server_->user(), id)));
    }
    const std::string inbox = add_folder("a1-inbox");
    deliver(inbox, "to be archived");
    deliver(inbox, "read on the server", /*seen=*/true);
    deliver(inbox, "to be marked read");
    const std::string archive = add_folder("a1-archive", "archive", 1);
    auto both = [&] {
      for (const char* id : inbox_first ? std::array{"a1-inbox", "a1-archive"} : std::array{"a1-archive", "a1-inbox"})
        EXPECT_EQ(sync(id)["errors"], nlohmann::json::array()) << id;
    };
    both();
    const Listed inbox_rows = {{in + "1", true}, {in + "2", false}, {in + "3", true}};
    const Listed archive_rows = {{ar + "1", true}};
    ASSERT_EQ(listed("inbox"), inbox_rows);
    ASSERT_EQ(listed("archive"), archive_rows);

    tool("archive_emails", {{"email_ids", {in + "1"}}});
    tool("mark_emails_as_read", {{"email_ids", {in + "3"}}});
    tool("mark_as_read", {{"email_ids", {in + "2"}}, {"read", false}});
    EXPECT_EQ(listed("inbox"), (Listed{{in + "2", true}, {in + "3", false}}));
    EXPECT_EQ(listed("archive"), (Listed{{in + "1", false}, {ar + "1", true}}));

    both();
    EXPECT_EQ(listed("inbox"), inbox_rows);
    EXPECT_EQ(listed("archive"), archive_rows);
    EXPECT_EQ(server_flags(inbox), (UidFlags{{1, true}, {2, false}, {3, true}}));
    age_full_scan("a1-inbox");
    age_full_scan("a1-archive");
    both();
    EXPECT_EQ(listed("inbox"), inbox_rows);
    EXPECT_EQ(listed("archive"), archive_rows);
  }
}

TEST_F(MailboxSync, ManyNewMessagesInGroups) {
  const std::string folder = add_folder("a1-f", "inbox", 25);
  expect_counts(sync("a1-f"), 25, 0, 25, 0, 0);
  EXPECT_EQ(local_flags("inbox"), server_flags(folder));
  for (int i = 26; i <= 230; ++i) deliver(folder, "m" + std::to_string(i), i % 2 == 0);
  expect_counts(sync("a1-f"), 230, 25, 205, 0, 0);
  // 230 stored mails: two flag fetches of at most 200 UIDs.
  for (std::uint32_t uid = 1; uid <= 230; uid += 7) set_seen(folder, uid, uid % 3 == 0);
  sync("a1-f");
  EXPECT_EQ(local_flags("inbox"), server_flags(folder));
}

// More new mail than one store batch (200) and one flag chunk hold, fetched many commands ahead and
// stored beside the fetching: every message arrives once, as itself, with its read state.
TEST_F(MailboxSync, NewMailInSeveralBatchesIsStoredAsTheServerHoldsIt) {
  constexpr int kMessages = 650;
  const std::string folder = add_folder("a1-f");
  for (int i = 1; i <= kMessages; ++i) deliver(folder, "m" + std::to_string(i), i % 3 == 0);
  expect_counts(sync("a1-f"), kMessages, 0, kMessages, 0, 0);
  EXPECT_EQ(local_flags("inbox"), server_flags(folder));
  EXPECT_EQ(state("a1-f").highest_uid, static_cast<std::uint32_t>(kMessages));
  auto db = store();
  auto mails = db.get_mails("inbox", server_->user(), 100000);
  ASSERT_TRUE(mails) << mails.error();
  ASSERT_EQ(mails->size(), static_cast<std::size_t>(kMessages));
  const std::string prefix = server_->user() + "-inbox-";
  for (const MailRecord& m : *mails) {
    ASSERT_TRUE(m.id.starts_with(prefix)) << m.id;
    EXPECT_EQ("m" + m.id.substr(prefix.size()), m.subject) << m.id;
    EXPECT_EQ(m.original_mailbox, folder) << m.id;
  }
  // Every message has the same date, so the list (newest stored first) shows the order of storing: the
  // server's, whichever threads read and stored the answers.
  for (std::size_t i = 0; i < mails->size(); ++i)
    EXPECT_EQ((*mails)[i].subject, "m" + std::to_string(kMessages - static_cast<int>(i))) << i;

  int changed = 0;
  for (std::uint32_t uid = 2; uid <= kMessages; uid += 5, ++changed) set_seen(folder, uid, uid % 3 != 0);
  expect_counts(sync("a1-f"), kMessages, kMessages, 0, 0, static_cast<std::uint64_t>(changed));
  EXPECT_EQ(local_flags("inbox"), server_flags(folder));
}

struct FailureCase {
  std::string name;
  nlohmann::json args;
  std::string starts;
};

TEST_F(MailboxSync, Failures) {
  add_folder("a1-f", "inbox", 1);
  configure("a1-gone", "INBOX.NoSuchFolder", "inbox");
  configure("a1-crlf", "INBOX\r\nA1 DELETE INBOX", "inbox");
  configure("a1-nul", std::string("NUL\0x", 5), "inbox");
  const std::vector<FailureCase> cases = {
      {"unknown account", {{"mailboxId", "a1-f"}, {"accountEmail", "nobody@example.test"}},
       "Konto nobody@example.test nie znalezione"},
      {"account in other case", {{"mailboxId", "a1-f"}, {"accountEmail", "TESTER@example.test"}},
       "Konto TESTER@example.test nie znalezione"},
      {"unknown mailbox", {{"mailboxId", "nope"}, {"accountEmail", server_->user()}}, "Skrzynka nope nie znaleziona"},
      // The page gets a folder's name with its control characters escaped, as a log line has them.
      {"CR LF in the folder name", {{"mailboxId", "a1-crlf"}, {"accountEmail", server_->user()}},
       "Błąd wyboru skrzynki INBOX\\r\\nA1 DELETE INBOX: "},
      {"NUL in the folder name", {{"mailboxId", "a1-nul"}, {"accountEmail", server_->user()}},
       "Błąd wyboru skrzynki NUL\\x00x: "},
  };
  for (const auto& c : cases) {
    std::string e = err("bidirectional_sync_mails", c.args);
    EXPECT_EQ(e.rfind(c.starts, 0), 0u) << c.name << ": " << e;
    EXPECT_TRUE(std::none_of(e.begin(), e.end(), [](unsigned char ch) { return ch < 0x20; })) << c.name << ": " << e;
  }
  // A folder the server does not have is no failure: there is nothing to synchronise, and nothing changes.
  expect_counts(sync("a1-gone"), 0, 0, 0, 0, 0);

  // An unreadable state fails every run until the row is gone.
  {
    auto db = store();
    ASSERT_TRUE(db.save_config(ConfigRecord{"x", sync_state_key(server_->user(), "a1-f"), "{oops", "", ""}));
  }
  for (int i = 0; i < 2; ++i) {
    std::string e = err("bidirectional_sync_mails", {{"mailboxId", "a1-f"}, {"accountEmail", server_->user()}});
    EXPECT_EQ(e.rfind("Błąd parsowania stanu synchronizacji: ", 0), 0u) << e;
  }
  EXPECT_EQ(err("bidirectional_sync_mails", {{"mailboxId", "a1-f"}}),
            "invalid args `accountEmail` for command `bidirectional_sync_mails`: command bidirectional_sync_mails "
            "missing required key accountEmail");
}

TEST_F(MailboxSync, WrongPasswordFailsAfterThreeAttempts) {
  add_folder("a1-f", "inbox", 1);
  {
    auto db = store();
    auto accounts = db.get_accounts();
    ASSERT_TRUE(accounts && accounts->size() == 1);
    AccountRecord a = accounts->front();
    a.password = "wrong";
    ASSERT_TRUE(db.save_account(a));
  }
  std::string e = err("bidirectional_sync_mails", {{"mailboxId", "a1-f"}, {"accountEmail", server_->user()}});
  EXPECT_EQ(e.rfind("Błąd połączenia IMAP: Failed to connect to IMAP after 3 attempts. Last error: Błąd logowania IMAP: ",
                    0),
            0u)
      << e;
  EXPECT_EQ(e.find("wrong"), std::string::npos);
}

TEST_F(MailboxSync, MailListFetchNewestFirstInBatches) {
  const std::string folder = add_folder("a1-f", "inbox", 100);
  set_seen(folder, 99, true);
  auto list = ok("get_imap_mails", {{"mailboxId", "a1-f"}, {"accountEmail", server_->user()}, {"limit", 30}});
  ASSERT_EQ(list.size(), 30u);
  // Two FETCH commands, for UIDs 100..76 and 75..71; each answered in ascending order.
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(extract_uid_from_mail_id(m["id"].get<std::string>()));
  std::vector<std::string> want;
  for (int uid = 76; uid <= 100; ++uid) want.push_back(std::to_string(uid));
  for (int uid = 71; uid <= 75; ++uid) want.push_back(std::to_string(uid));
  EXPECT_EQ(ids, want);
  for (const auto& m : list) {
    EXPECT_EQ(m["unread"], m["id"] != server_->user() + "-inbox-99") << m.dump();
    EXPECT_EQ(m["content"], "");
    EXPECT_EQ(m["original_mailbox"], nullptr);
    EXPECT_EQ(m["to"], "tester@example.test");
  }
  std::set<std::string> subjects;
  for (const auto& m : list) subjects.insert(m["subject"].get<std::string>());
  EXPECT_EQ(subjects.size(), 30u);  // 30 different messages, headers parsed
  EXPECT_EQ(server_flags(folder).at(1), true);  // nothing was marked read by the fetch
  auto db = store();
  EXPECT_EQ(*db.get_mail_count_for_mailbox("inbox", server_->user()), 0u);  // nothing stored
}

// The page stores the listing beside the folder's stored mails: the listing records the folder's
// UIDVALIDITY first, and is empty when the stored mails came under another one or under none recorded.
TEST_F(MailboxSync, MailListFetchIsGivenOnlyWhereItMayBeStored) {
  const std::string folder = add_folder("a1-f", "inbox", 2);
  const nlohmann::json args = {{"mailboxId", "a1-f"}, {"accountEmail", server_->user()}, {"limit", 10}};
  EXPECT_EQ(ok("get_imap_mails", args).size(), 2u);
  auto s = session();
  const auto uidvalidity = s.select(folder)->uidvalidity;
  EXPECT_TRUE(s.logout());
  ASSERT_TRUE(uidvalidity);
  EXPECT_EQ(state("a1-f").uidvalidity, uidvalidity);

  put_state("a1-f", MailboxSyncState{*uidvalidity + 1, {}, {}, {}, {}});
  EXPECT_EQ(ok("get_imap_mails", args), nlohmann::json::array());

  auto db = store();
  ASSERT_TRUE(db.delete_config(sync_state_key(server_->user(), "a1-f")));
  MailRecord before;
  before.id = server_->user() + "-inbox-1";
  before.subject = "stored before any record";
  before.mailbox_type = "inbox";
  before.account_email = server_->user();
  ASSERT_TRUE(db.save_mail(before));
  EXPECT_EQ(ok("get_imap_mails", args), nlohmann::json::array());
  auto none = load_mailbox_sync_state(db, server_->user(), "a1-f");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(MailboxSync, MailListFetchAnswersEmptyOnEveryFailure) {
  add_folder("a1-f", "inbox", 2);
  add_folder("a1-empty", "inbox", 0);
  configure("a1-gone", "INBOX.NoSuchFolder", "inbox");
  const std::vector<nlohmann::json> cases = {
      {{"mailboxId", "a1-f"}, {"accountEmail", server_->user()}, {"limit", 0}},
      {{"mailboxId", "a1-empty"}, {"accountEmail", server_->user()}, {"limit", 10}},
      {{"mailboxId", "a1-gone"}, {"accountEmail", server_->user()}, {"limit", 10}},
      {{"mailboxId", "a1-f"}, {"accountEmail", "TESTER@example.test"}, {"limit", 10}},
      {{"mailboxId", "nope"}, {"accountEmail", server_->user()}, {"limit", 10}},
  };
  for (const auto& args : cases) EXPECT_EQ(ok("get_imap_mails", args), nlohmann::json::array()) << args.dump();
  EXPECT_EQ(ok("get_imap_mails", {{"mailboxId", "a1-f"}, {"accountEmail", server_->user()}, {"limit", 10}}).size(), 2u);
  EXPECT_EQ(err("get_imap_mails", {{"mailboxId", "a1-f"}, {"accountEmail", server_->user()}, {"limit", "10"}}),
            "invalid args `limit` for command `get_imap_mails`: invalid type: string \"10\", expected u32");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST_F(MailboxSync, AccountWithAPortOutOfRangeIsNotConnected) {
  add_folder("a1-f", "inbox", 1);
  {
    auto db = store();
    auto accounts = db.get_accounts();
    ASSERT_TRUE(accounts && accounts->size() == 1);
    AccountRecord a = accounts->front();
    a.port = 65536 + server_->port();  // its low 16 bits would reach the test server
    ASSERT_TRUE(db.save_account(a));
  }
  std::string e = err("bidirectional_sync_mails", {{"mailboxId", "a1-f"}, {"accountEmail", server_->user()}});
  EXPECT_EQ(e, "Błąd połączenia IMAP: Nieprawidłowy port IMAP konta " + server_->user() + ": " +
                   std::to_string(65536 + server_->port()));
  EXPECT_EQ(ok("get_imap_mails", {{"mailboxId", "a1-f"}, {"accountEmail", server_->user()}, {"limit", 5}}),
            nlohmann::json::array());
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

std::string with_attachment(const std::string& subject) {
  return "From: Bob <bob@example.test>\r\nTo: tester@example.test\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the file.\r\n"
         "--b1\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b1--\r\n";
}

class MailBody : public MailboxSync {
 protected:
  // Gets the mail through the command, with what it wrote to standard error.
  nlohmann::json open_mail(const std::string& id, std::string* errors = nullptr) {
    ::testing::internal::CaptureStderr();
    auto r = ok("get_mail_by_id_from_db", {{"mailId", id}});
    std::string e = ::testing::internal::GetCapturedStderr();
    if (errors) *errors = e;
    return r;
  }
  MailRecord stored(const std::string& id) {
    auto db = store();
    auto m = db.get_mail_by_id(id);
    if (!m || !*m) throw std::runtime_error("no stored mail " + id);
    return **m;
  }
};

TEST_F(MailBody, UnreadHeaderOnlyMailIsFetchedStoredAndMarkedSeenOnTheServer) {
  const std::string folder = add_folder("a1-f");
  ASSERT_TRUE(server_->deliver(folder, with_attachment("=?UTF-8?Q?Raport_=C5=BC?=")));
  sync("a1-f");
  const std::string id = server_->user() + "-inbox-1";
  ASSERT_EQ(stored(id).content, "");

  std::string errors;
  auto mail = open_mail(id, &errors);
  EXPECT_EQ(errors.find("Nie udało się"), std::string::npos) << errors;
  EXPECT_FALSE(mail.contains("content_error"));
  EXPECT_EQ(mail["subject"], "Raport ż");  // decoded for the page
  EXPECT_EQ(mail["unread"], true);        // the store's flag is not changed here
  EXPECT_NE(mail["content"].get<std::string>().find("report.pdf"), std::string::npos);
  MailRecord row = stored(id);
  EXPECT_EQ(row.content, mail["content"]);
  EXPECT_TRUE(row.unread);
  EXPECT_EQ(server_flags(folder).at(1), false);  // RFC822 set \Seen
  auto db = store();
  auto atts = db.get_attachments_for_mail(id);
  ASSERT_TRUE(atts) << atts.error();
  ASSERT_EQ(atts->size(), 1u);
  EXPECT_EQ(atts->front().filename, "report.pdf");
}

TEST_F(MailBody, CredentialMailIsWithheldOnceItsTextIsStored) {
  // The sync stores headers, so a code in the subject is found then; one in the body when the body is.
  const std::string folder = add_folder("a1-f");
  for (const char* name : {"en_code_in_subject_only", "en_verification_code_is", "pl_kod_sms_colon", "en_order_number"})
    ASSERT_TRUE(server_->deliver(folder, testing::credential_message(testing::credential_case(name))));
  sync("a1-f");
  auto id = [&](int uid) { return server_->user() + "-inbox-" + std::to_string(uid); };
  EXPECT_TRUE(stored(id(1)).ai_sensitive);
  for (auto [uid, blocked] : {std::pair{2, true}, {3, true}, {4, false}}) {
    open_mail(id(uid));
    MailRecord row = stored(id(uid));
    ASSERT_FALSE(row.content.empty()) << uid;
    EXPECT_EQ(row.ai_sensitive, blocked) << uid << ": " << row.content;
  }
  // A later sync of the same mails keeps what was found.
  sync("a1-f");
  EXPECT_TRUE(stored(id(2)).ai_sensitive);
}

TEST_F(MailBody, ReadMailWithoutBodyIsFetchedWithPeek) {
  const std::string folder = add_folder("a1-f", "inbox", 1);
  sync("a1-f");
  const std::string id = server_->user() + "-inbox-1";
  {
    auto db = store();
    ASSERT_TRUE(db.mark_mail_as_read(id));
    ASSERT_TRUE(db.update_mail_content(id, " \r\n\t "));
  }
  auto mail = open_mail(id);
  EXPECT_NE(mail["content"].get<std::string>().find("Hello."), std::string::npos);
  EXPECT_EQ(server_flags(folder).at(1), true);  // still unseen on the server
}

TEST_F(MailBody, ReadMailWithBodyNeedsNoServer) {
  add_folder("a1-f");
  MailRecord m;
  m.id = server_->user() + "-inbox-9";
  m.subject = "Żółw";
  m.content = "Subject: x\r\n\r\nstored body";
  m.unread = false;
  m.mailbox_type = "inbox";
  m.account_email = server_->user();
  m.date = "Tue, 15 Dec 2026 06:49:35 +0100";
  auto db = store();
  ASSERT_TRUE(db.save_mail(m));
  ASSERT_TRUE(db.delete_account("a1"));  // a server contact would fail and say so
  std::string errors;
  auto mail = open_mail(m.id, &errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(mail["content"], m.content);
  EXPECT_EQ(mail["subject"], "Żółw");
}

TEST_F(MailBody, FailuresReturnTheStoredMail) {
  const std::string folder = add_folder("a1-f", "inbox", 1);
  sync("a1-f");
  auto db = store();
  auto put = [&](const std::string& id, const std::string& type, const std::string& account,
                 const std::string& content = "") {
    MailRecord m;
    m.id = id;
    m.subject = "s";
    m.content = content;
    m.mailbox_type = type;
    m.account_email = account;
    m.date = "Tue, 15 Dec 2026 06:49:35 +0100";
    EXPECT_TRUE(db.save_mail(m));
  };
  put("nohyphen", "inbox", server_->user());
  put("x@y.z-inbox-1", "inbox", "x@y.z");
  put(server_->user() + "-archive-1", "archive", server_->user());
  put(server_->user() + "-inbox-77", "inbox", server_->user());
  // Unread, so fetched again; its stored text is still there to show.
  put("x@y.z-inbox-2", "inbox", "x@y.z", "Subject: s\r\n\r\nthe stored text");
  struct Case {
    std::string id;
    std::string logged;
    std::string content = "";
  };
  const std::vector<Case> cases = {
      {"nohyphen", "Błąd pobierania treści maila: invalid UID"},
      {"x@y.z-inbox-1", "Konto x@y.z nie znalezione"},
      {server_->user() + "-archive-1", "Nie znaleziono skrzynki dla typu archive"},
      {server_->user() + "-inbox-77", "Nie udało się pobrać treści maila z IMAP"},
      {"x@y.z-inbox-2", "Konto x@y.z nie znalezione", "Subject: s\r\n\r\nthe stored text"},
  };
  for (const auto& c : cases) {
    std::string errors;
    auto mail = open_mail(c.id, &errors);
    EXPECT_EQ(mail["id"], c.id);
    EXPECT_EQ(mail["content"], c.content);
    EXPECT_NE(errors.find("[get_mail_by_id_from_db] Nie udało się pobrać pełnej treści maila: " + c.logged),
              std::string::npos)
        << c.id << ": " << errors;
    // The answer says why it has no text; a mail with its text has nothing to explain.
    if (c.content.empty()) {
      EXPECT_EQ(mail.value("content_error", ""), c.logged) << c.id;
    } else {
      EXPECT_FALSE(mail.contains("content_error")) << c.id;
    }
  }
  EXPECT_EQ(open_mail("unknown-id-5"), nullptr);
}

TEST_F(MailBody, EachFolderOfATypeServesItsOwnMails) {
  const std::string main = add_folder("a1-inbox");
  const std::string other = add_folder("a1-other");
  deliver(main, "in the main folder");
  deliver(other, "in the other folder");
  sync("a1-inbox");
  sync("a1-other");
  auto a = open_mail(server_->user() + "-inbox-1");
  auto b = open_mail(server_->user() + "-inbox-" + other + "-1");
  EXPECT_NE(a["content"].get<std::string>().find("in the main folder"), std::string::npos);
  EXPECT_NE(b["content"].get<std::string>().find("in the other folder"), std::string::npos);
}

}  // namespace
}  // namespace velmora
