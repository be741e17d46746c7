// Where a moved mail's stored row goes, and configured mailboxes whose folder the server does not have.
// Real Dovecot whose junk folder is "Junk" (flagged \Junk) and that has no "Spam", behind a proxy that can
// take the server's APPENDUID out of its answers, as a server without UIDPLUS gives none.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "connect/imap_connect.h"
#include "database/database.h"
#include "mail/support/dovecot_account_test.h"
#include "peers/dovecot_server.h"
#include "peers/dovecot_suite.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr auto message = &testing::plain_message;

class MailMoves : public testing::DovecotAccountTest {
 protected:
  static void SetUpTestSuite() {
    peers::DovecotOptions o;
    o.folders = {"INBOX.Sent", "INBOX.Drafts", "INBOX.Archive", "Trash", "Junk"};
    o.special_use = {{"Junk", "\\Junk"}};
    auto suite = peers::DovecotSuite::start(o, {.fault_proxy = true});
    ASSERT_TRUE(suite) << suite.error();
    suite_ = std::move(*suite);
    server_ = &suite_->server();
  }

  void SetUp() override {
    DovecotAccountTest::SetUp();
    if (HasFatalFailure()) return;
    // Every session goes through the proxy, which passes everything on unless told otherwise.
    save_account(suite_->proxy().port());
    suite_->proxy().strip_response_code("");
  }
  void TearDown() override {
    if (suite_) suite_->proxy().strip_response_code("");
    DovecotAccountTest::TearDown();
  }

  // The mailboxes a new account gets on the page.
  void configure_defaults() {
    for (const auto& [type, name] : std::vector<std::pair<std::string, std::string>>{
             {"inbox", "Inbox"}, {"sent", "Sent"}, {"drafts", "Drafts"}, {"trash", "Trash"}, {"archive", "Archive"},
             {"spam", "Spam"}})
      configure("a1-" + type, name, type);
  }

  nlohmann::json sync(const std::string& mailbox_id) {
    return ok("bidirectional_sync_mails", {{"mailboxId", mailbox_id}, {"accountEmail", server_->user()}});
  }
  // The ids of the mails of that subject the page's list of a mailbox type shows.
  std::vector<std::string> listed(const std::string& type, const std::string& subj) {
    auto list = ok("get_mails_from_db", {{"mailboxType", type}, {"accountEmail", server_->user()}, {"limit", 500}});
    std::vector<std::string> ids;
    for (const auto& m : list)
      if (m["subject"] == subj) ids.push_back(m["id"]);
    return ids;
  }
  std::string stored_in_inbox(const std::string& mailbox_id, const std::string& subj) {
    EXPECT_TRUE(server_->deliver("INBOX", message(subj)));
    sync(mailbox_id);
    auto ids = listed("inbox", subj);
    if (ids.size() != 1) throw std::runtime_error("not stored once: " + subj);
    return ids[0];
  }

  // The UID and \Seen of the message of that subject in a folder, if it is there.
  struct OnServer {
    std::uint32_t uid = 0;
    bool seen = false;
  };
  std::optional<OnServer> on_server(const std::string& folder, const std::string& subj) {
    auto s = session();
    auto selected = s.select(folder);
    EXPECT_TRUE(selected) << folder;
    std::optional<OnServer> out;
    if (selected && selected->exists > 0) {
      auto items = s.uid_fetch(*imap::UidSet::range(1, std::nullopt),
                               imap::kFetchUid | imap::kFetchFlags | imap::kFetchHeaderPeek);
      for (const auto& i : items ? *items : std::vector<Result<imap::FetchData>>{}) {
        if (!i || !i->uid || !i->header || i->header->find("Subject: " + subj + "\r\n") == std::string::npos) continue;
        bool seen = false;
        for (const auto& f : i->flags ? *i->flags : std::vector<std::string>{}) seen = seen || f == "\\Seen";
        out = OnServer{*i->uid, seen};
      }
    }
    EXPECT_TRUE(s.logout());
    return out;
  }
};

struct MoveCase {
  const char* command;
  const char* folder;      // where the server files the message
  const char* mailbox_id;  // the configured mailbox of that folder
  const char* type;        // its mailbox type
  const char* scope;       // what its mails' ids carry between the address and the UID
};

const MoveCase kMoves[] = {
    {"move_mail_to_trash", "Trash", "a1-trash", "trash", "trash"},
    {"archive_mail", "INBOX.Archive", "a1-inbox_archive", "archive", "archive"},
    // The default "Spam" is not on this server: the spam goes to the configured "Junk".
    {"mark_mail_as_spam", "Junk", "a1-junk", "spam", "spam-Junk"},
};

// The row of a moved mail follows its message: under the id of the copy (from the UID the server gave it),
// or, when the server gives none, it goes and the target folder's sync stores the copy. Either way the inbox
// no longer lists it, the target lists it once, and an action on it reaches the copy.
TEST_F(MailMoves, MovedRowFollowsItsMessageWithOrWithoutTheCopysUid) {
  configure("a1-inbox", "INBOX", "inbox");
  configure("a1-trash", "Trash", "trash");
  configure("a1-spam", "Spam", "spam");
  configure("a1-inbox_archive", "INBOX.Archive", "archive");
  configure("a1-junk", "Junk", "spam");
  for (const char* box : {"a1-trash", "a1-inbox_archive", "a1-junk"}) sync(box);
  const std::string user = server_->user();

  for (bool uid_told : {true, false}) {
    for (const MoveCase& c : kMoves) {
      SCOPED_TRACE(std::string(c.command) + (uid_told ? " with APPENDUID" : " without APPENDUID"));
      suite_->proxy().strip_response_code("");
      const std::string subj = subject(c.type);
      const std::string id = stored_in_inbox("a1-inbox", subj);
      if (!uid_told) suite_->proxy().strip_response_code("APPENDUID");

      EXPECT_EQ(ok(c.command, {{"mailId", id}, {"accountEmail", user}, {"sourceMailbox", "inbox"}}), nullptr);
      suite_->proxy().strip_response_code("");
      auto copy = on_server(c.folder, subj);
      ASSERT_TRUE(copy);
      const std::string copy_id = user + "-" + c.scope + "-" + std::to_string(copy->uid);
      EXPECT_EQ(listed("inbox", subj), std::vector<std::string>{});
      auto old_row = ok("get_mail_by_id_from_db", {{"mailId", id}});
      EXPECT_TRUE(old_row.is_null()) << old_row;
      EXPECT_EQ(listed(c.type, subj), uid_told ? std::vector<std::string>{copy_id} : std::vector<std::string>{});

      // The target's sync stores the copy once, under the same id.
      auto r = sync(c.mailbox_id);
      EXPECT_EQ(r["errors"], nlohmann::json::array()) << r;
      EXPECT_EQ(r["added"], uid_told ? 0 : 1) << r;
      EXPECT_EQ(listed(c.type, subj), std::vector<std::string>{copy_id});

      // And an action on it acts on the copy.
      EXPECT_FALSE(copy->seen);
      ok("mark_mail_as_read_imap", {{"uid", copy_id}, {"accountEmail", user}, {"mailboxType", c.type}});
      EXPECT_TRUE(on_server(c.folder, subj)->seen);
    }
  }
}

// The page's six default mailboxes on a server whose junk folder is "Junk" and whose folders are named
// otherwise: a mailbox whose folder the server does not have is passed over by the sync, without an error,
// and the spam and archive moves go to the server's folders of those roles. Once discovery stored those
// folders, their syncs store the moved mails, once.
TEST_F(MailMoves, DefaultMailboxesWithoutTheirFoldersSyncWithoutError) {
  configure_defaults();
  const std::string user = server_->user();
  for (const char* box : {"a1-inbox", "a1-sent", "a1-drafts", "a1-trash", "a1-archive", "a1-spam"}) {
    SCOPED_TRACE(box);
    auto r = sync(box);
    EXPECT_EQ(r["errors"], nlohmann::json::array()) << r;
  }
  EXPECT_EQ(sync("a1-spam"), (nlohmann::json{{"total_server", 0}, {"total_local", 0}, {"added", 0}, {"deleted", 0},
                                             {"updated", 0}, {"errors", nlohmann::json::array()}}));

  const std::string spam = subject("junk");
  const std::string spam_id = stored_in_inbox("a1-inbox", spam);
  EXPECT_EQ(ok("mark_mail_as_spam", {{"mailId", spam_id}, {"accountEmail", user}, {"sourceMailbox", "inbox"}}), nullptr);
  ASSERT_TRUE(on_server("Junk", spam));
  const std::string archived = subject("archived");
  const std::string archived_id = stored_in_inbox("a1-inbox", archived);
  EXPECT_EQ(ok("archive_mail", {{"mailId", archived_id}, {"accountEmail", user}, {"sourceMailbox", "inbox"}}),
            nullptr);
  ASSERT_TRUE(on_server("INBOX.Archive", archived));
  // No configured mailbox is those folders yet: the rows go, for their syncs to store.
  EXPECT_EQ(listed("inbox", spam), std::vector<std::string>{});
  EXPECT_EQ(listed("spam", spam), std::vector<std::string>{});
  EXPECT_EQ(listed("inbox", archived), std::vector<std::string>{});
  EXPECT_EQ(listed("archive", archived), std::vector<std::string>{});

  ok("sync_mailboxes_from_imap_for_account", {{"accountId", "a1"}});
  for (const char* box : {"a1-junk", "a1-inbox_archive", "a1-spam", "a1-archive"}) {
    SCOPED_TRACE(box);
    auto r = sync(box);
    EXPECT_EQ(r["errors"], nlohmann::json::array()) << r;
  }
  EXPECT_EQ(listed("spam", spam),
            std::vector<std::string>{user + "-spam-Junk-" + std::to_string(on_server("Junk", spam)->uid)});
  EXPECT_EQ(listed("archive", archived),
            std::vector<std::string>{user + "-archive-" + std::to_string(on_server("INBOX.Archive", archived)->uid)});
}

}  // namespace
}  // namespace velmora
