// The mailbox counters counted in the store: each mail in the folder its id names, and per kind.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "database/kept_connections.h"
#include "database/sql.h"
#include "mail/mail_counters.h"

namespace velmora {
namespace {

Mailbox box(std::string id, std::string name, std::string type) {
  return Mailbox{std::move(id), std::move(name), std::move(type), "acc", true};
}

MailCountKey mail(std::string id, std::string type, bool unread, std::string email = "o@e.pl") {
  return MailCountKey{std::move(id), std::move(type), std::move(email), unread};
}

// The page's own counting gives the same numbers for this store (its tree test holds the twin case).
TEST(MailCounters, EachMailCountsInTheFolderItsIdNamesUnderADotSeparatedServer) {
  Config config;
  Account account;
  account.id = "acc";
  account.email = "o@e.pl";
  config.accounts.push_back(account);
  config.mailboxes = {
      box("acc-archive", "Archive", "archive"),  box("acc-drafts", "Drafts", "drafts"),
      box("acc-inbox", "INBOX", "inbox"),        box("acc-sent", "Sent", "sent"),
      box("acc-inbox_archive", "INBOX.Archive", "archive"), box("acc-inbox_work", "INBOX.Work", "inbox"),
      box("acc-inbox_work_projects", "INBOX.Work.Projects", "inbox"),
  };
  const std::vector<MailCountKey> mails = {
      mail("o@e.pl-inbox-1", "inbox", true),
      mail("o@e.pl-inbox-INBOX.Work-7", "inbox", true),
      mail("o@e.pl-inbox-INBOX.Work.Projects-3", "inbox", false),
      mail("o@e.pl-inbox-INBOX.Work-x", "inbox", false),  // no UID after the scope: the main folder's
      mail("o@e.pl-archive-2", "archive", false),
      mail("o@e.pl-sent-local-1", "sent", false),
      mail("p@e.pl-inbox-1", "inbox", true, "p@e.pl"),  // an address no account has: its kind only
  };
  const MailCounters c = count_mails(count_kinds(mails), mails, config);
  EXPECT_EQ(c.folders, (std::vector<FolderCount>{{"acc-archive", 0, 0},
                                                 {"acc-drafts", 0, 0},
                                                 {"acc-inbox", 2, 1},
                                                 {"acc-sent", 1, 0},
                                                 {"acc-inbox_archive", 1, 0},
                                                 {"acc-inbox_work", 1, 1},
                                                 {"acc-inbox_work_projects", 1, 0}}));
  EXPECT_EQ(c.kinds, (std::vector<KindCount>{{"archive", "o@e.pl", 1, 0},
                                             {"inbox", "o@e.pl", 4, 2},
                                             {"inbox", "p@e.pl", 1, 1},
                                             {"sent", "o@e.pl", 1, 0}}));
  // Only the kinds that several folders share need their mails one by one.
  using Kinds = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(kinds_of_several_folders(config), (Kinds{{"archive", "o@e.pl"}, {"inbox", "o@e.pl"}}));
  std::vector<MailCountKey> shared;
  for (const auto& m : mails)
    if (m.mailbox_type != "sent" && m.account_email == "o@e.pl") shared.push_back(m);
  const MailCounters from_shared = count_mails(count_kinds(mails), shared, config);
  EXPECT_EQ(from_shared.folders, c.folders);
  EXPECT_EQ(from_shared.kinds, c.kinds);
}

TEST(MailCounters, AFolderWhoseAccountIsGoneCountsNothingAndTheReplyKeepsItsKeys) {
  Config config;
  config.mailboxes = {box("acc-inbox", "INBOX", "inbox")};
  const std::vector<MailCountKey> mails = {mail("o@e.pl-inbox-1", "inbox", true)};
  const MailCounters c = count_mails(count_kinds(mails), mails, config);
  EXPECT_EQ(c.folders, (std::vector<FolderCount>{{"acc-inbox", 0, 0}}));
  std::string json;
  write_json(json, c);
  EXPECT_EQ(json, R"({"folders":[{"mailbox_id":"acc-inbox","total":0,"unread":0}],)"
                  R"("kinds":[{"mailbox_type":"inbox","account_email":"o@e.pl","total":1,"unread":1}]})");
}

// The store's counters against counting every stored mail one by one, after each kind of change the
// store makes to a mail: saving (new, and again with another read state), the read flags, a move to
// another type, a re-key into another folder, deleting one, a folder's and all mails.
class StoredCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-counters-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    app_.config_dir_override = dir_;
    open();
    AccountRecord a;
    a.id = "acc";
    a.email = "o@e.pl";
    a.password = "x";
    a.server = "imap.e.pl";
    a.port = 993;
    ASSERT_TRUE(db_->save_account(a));
    for (auto [id, name, type] : {std::tuple{"acc-inbox", "INBOX", "inbox"}, {"acc-inbox_work", "INBOX.Work", "inbox"},
                                  {"acc-archive", "Archive", "archive"}, {"acc-sent", "Sent", "sent"}}) {
      MailboxRecord m;
      m.id = id;
      m.name = name;
      m.mailbox_type = type;
      m.account_id = "acc";
      ASSERT_TRUE(db_->save_mailbox(m));
    }
  }
  void TearDown() override {
    db_.reset();
    kept_connections::close_idle(dir_ / "velmora_counters.db");
    std::filesystem::remove_all(dir_);
  }
  // A first opening: the connection of the manager before is closed, not kept for the next one.
  void open() {
    db_.reset();
    kept_connections::close_idle(dir_ / "velmora_counters.db");
    auto db = DatabaseManager::open(app_, std::string("counters"));
    ASSERT_TRUE(db) << db.error();
    db_.emplace(std::move(*db));
  }
  void save(const std::string& id, const std::string& type, bool unread, const std::string& email = "o@e.pl") {
    MailRecord m;
    m.id = id;
    m.subject = "s " + id;
    m.from_email = "f@e.pl";
    m.to_email = email;
    m.date = "Tue, 05 Mar 2024 14:07:00 +0000";
    m.content = "Content-Type: text/plain\r\n\r\nx";
    m.preview = "p";
    m.unread = unread;
    m.mailbox_type = type;
    m.account_email = email;
    auto r = db_->save_mail(m);
    ASSERT_TRUE(r) << id << ": " << r.error();
  }
  // What counting the stored mails one by one gives.
  MailCounters expected() {
    auto mails = db_->get_all_mails(false);
    EXPECT_TRUE(mails) << mails.error();
    std::vector<MailCountKey> keys;
    for (const auto& m : *mails) keys.push_back({m.id, m.mailbox_type, m.account_email, m.unread});
    Config config;
    Account account;
    account.id = "acc";
    account.email = "o@e.pl";
    config.accounts.push_back(account);
    auto boxes = db_->get_mailboxes();
    EXPECT_TRUE(boxes) << boxes.error();
    for (const auto& m : *boxes) config.mailboxes.push_back(Mailbox{m.id, m.name, m.mailbox_type, m.account_id, m.enabled});
    return count_mails(count_kinds(keys), keys, config);
  }
  void expect_counted(const std::string& after) {
    auto got = count_stored_mails(*db_);
    ASSERT_TRUE(got) << got.error();
    const MailCounters want = expected();
    EXPECT_EQ(got->folders, want.folders) << after;
    EXPECT_EQ(got->kinds, want.kinds) << after;
  }

  std::filesystem::path dir_;
  AppHandle app_;
  std::optional<DatabaseManager> db_;
};

TEST_F(StoredCounters, FollowEveryChangeOfTheStore) {
  save("o@e.pl-inbox-1", "inbox", true);
  save("o@e.pl-inbox-2", "inbox", false);
  save("o@e.pl-inbox-INBOX.Work-7", "inbox", true);
  save("o@e.pl-inbox-INBOX.Work-x", "inbox", false);  // no UID after the scope: the main folder's
  save("12345", "inbox", true);                       // digits only: no folder's scope
  save("o@e.pl-archive-3", "archive", false);
  save("o@e.pl-sent-local-1700000000000", "sent", false);
  save("p@e.pl-inbox-1", "inbox", true, "p@e.pl");    // an address no account has
  expect_counted("saved");
  EXPECT_EQ(count_stored_mails(*db_)->kinds, (std::vector<KindCount>{{"archive", "o@e.pl", 1, 0},
                                                                    {"inbox", "o@e.pl", 5, 3},
                                                                    {"inbox", "p@e.pl", 1, 1},
                                                                    {"sent", "o@e.pl", 1, 0}}));

  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"saved again with another read state", [&] { save("o@e.pl-inbox-2", "inbox", true); }},
      {"marked read", [&] { ASSERT_TRUE(db_->mark_mail_as_read("o@e.pl-inbox-INBOX.Work-7")); }},
      {"marked unread", [&] { ASSERT_TRUE(db_->mark_mail_as_unread("o@e.pl-archive-3")); }},
      {"moved to another type", [&] { ASSERT_TRUE(db_->update_mailbox_type("o@e.pl-inbox-1", "archive")); }},
      {"re-keyed into another folder", [&] { ASSERT_TRUE(db_->rekey_mail("o@e.pl-inbox-2", "o@e.pl-inbox-INBOX.Work-9", "inbox")); }},
      {"re-keyed onto a stored mail", [&] { ASSERT_TRUE(db_->rekey_mail("12345", "o@e.pl-inbox-INBOX.Work-9", "inbox")); }},
      {"deleted", [&] { ASSERT_TRUE(db_->delete_mail("o@e.pl-inbox-INBOX.Work-x")); }},
      {"a folder emptied", [&] { ASSERT_TRUE(db_->delete_mails_for_mailbox("inbox", "p@e.pl")); }},
      {"opened again", [&] { open(); }},
  };
  for (const auto& [what, step] : steps) {
    step();
    expect_counted(what);
  }
  ASSERT_TRUE(db_->clear_table("mails"));
  auto empty = count_stored_mails(*db_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->kinds.empty());
  for (const auto& f : empty->folders) EXPECT_EQ(f.total, 0u) << f.mailbox_id;
}

// A store written by a version that kept no counters (no table, no triggers, another schema mark) is
// counted once at its opening, and kept from then on.
TEST_F(StoredCounters, AStoreWithoutThemIsCountedAtItsOpening) {
  save("o@e.pl-inbox-1", "inbox", true);
  save("o@e.pl-inbox-INBOX.Work-7", "inbox", false);
  {
    auto conn = db_->get_connection();
    for (const char* sql : {"DROP TRIGGER mail_counts_insert", "DROP TRIGGER mail_counts_delete", "DROP TRIGGER mail_counts_update",
                            "DROP TABLE mail_counts", "PRAGMA user_version = 0"})
      ASSERT_TRUE(sql::exec(conn.get(), sql)) << sql;
  }
  open();
  expect_counted("opened");
  save("o@e.pl-inbox-INBOX.Work-8", "inbox", true);
  expect_counted("saved after the opening");
  auto counted = count_stored_mails(*db_);
  ASSERT_TRUE(counted);
  EXPECT_NE(std::find(counted->folders.begin(), counted->folders.end(), FolderCount{"acc-inbox_work", 2, 1}), counted->folders.end());
}

}  // namespace
}  // namespace velmora
