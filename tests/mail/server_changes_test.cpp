// Actions against a server that changed under the store: a folder whose UIDVALIDITY changed, a move to the
// trash and the trash's own sync, a mark made while the server was away, and a server whose folders all
// live under "INBOX." with special-use flags. Real Dovecot throughout.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "connect/imap_connect.h"
#include "database/database.h"
#include "mail/mail_sync.h"
#include "mail/role_folders.h"
#include "mail/sync_state.h"
#include "peers/dovecot_server.h"
#include "peers/dovecot_suite.h"
#include "peers/test_pki.h"
#include "mail/support/dovecot_account_test.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr auto message = &testing::plain_message;

struct Held {
  bool seen = false;
  bool deleted = false;
};

class ServerChanges : public testing::DovecotAccountTest {
 protected:
  void SetUp() override {
    DovecotAccountTest::SetUp();
    if (HasFatalFailure()) return;
    configure("a1-inbox", "INBOX", "inbox");
    configure("a1-trash", "Trash", "trash");
    configure("a1-spam", "Spam", "spam");
    configure("a1-archive", "INBOX.Archive", "archive");
  }

  nlohmann::json sync(const std::string& mailbox_id) {
    return ok("bidirectional_sync_mails", {{"mailboxId", mailbox_id}, {"accountEmail", server_->user()}});
  }
  std::vector<MailRecord> stored_with(const std::string& type, const std::string& subj) {
    auto db = store();
    auto mails = db.get_mails(type, server_->user(), 100000);
    EXPECT_TRUE(mails) << mails.error();
    std::vector<MailRecord> out;
    for (const MailRecord& m : *mails)
      if (m.subject == subj) out.push_back(m);
    return out;
  }
  std::string stored_id(const std::string& type, const std::string& subj) {
    auto found = stored_with(type, subj);
    if (found.size() != 1) throw std::runtime_error("not stored once: " + subj);
    return found[0].id;
  }

  // The messages of a folder by subject, read without changing their flags.
  std::map<std::string, Held> folder(const std::string& name) {
    auto s = session();
    auto selected = s.select(name);
    EXPECT_TRUE(selected) << name;
    std::map<std::string, Held> out;
    if (!selected || selected->exists == 0) return out;
    auto items = s.uid_fetch(*imap::UidSet::range(1, std::nullopt),
                             imap::kFetchUid | imap::kFetchFlags | imap::kFetchHeaderPeek);
    EXPECT_TRUE(items);
    for (const auto& item : items ? *items : std::vector<Result<imap::FetchData>>{}) {
      if (!item || !item->header) continue;
      auto at = item->header->find("Subject: ");
      std::string subj = item->header->substr(at + 9, item->header->find("\r\n", at) - at - 9);
      auto has = [&](std::string_view f) {
        return item->flags && std::find(item->flags->begin(), item->flags->end(), f) != item->flags->end();
      };
      out[subj] = Held{has("\\Seen"), has("\\Deleted")};
    }
    EXPECT_TRUE(s.logout());
    return out;
  }
  std::optional<std::uint32_t> uidvalidity(const std::string& name) {
    auto s = session();
    auto selected = s.select(name);
    return selected ? selected->uidvalidity : std::nullopt;
  }

};

// Deleting old UID 1 must not expunge the new message 1, marking read must not flag another message, and
// the body shown must not be another mail's: each refuses, and nothing but SELECT reaches the server. So
// with a folder whose UIDVALIDITY changed, and with one whose mails were stored before any UIDVALIDITY of
// it was recorded (as an older version, or the page's listing, stored them): nothing tells which messages
// their UIDs name.
TEST_F(ServerChanges, ActionsRefuseAFolderWhoseUidvalidityChanged) {
  struct Kind {
    const char* name;
    bool recorded;
    std::string_view refusal;
  };
  for (const Kind& k : {Kind{"changed", true, kFolderChangedText}, Kind{"never recorded", false, kFolderUnverifiedText}}) {
    SCOPED_TRACE(k.name);
    const std::string name = std::string("INBOX.Renewed") + (k.recorded ? "" : "Unrecorded");
    const std::string box = std::string("a1-renewed") + (k.recorded ? "" : "-unrecorded");
    ASSERT_TRUE(server_->create_folder(name));
    configure(box, name, "inbox");
    std::vector<std::string> old_subjects;
    for (int i = 0; i < 6; ++i) {
      old_subjects.push_back(subject("old"));
      ASSERT_TRUE(server_->deliver(name, message(old_subjects.back())));
    }
    sync(box);
    if (!k.recorded) {
      ASSERT_TRUE(store().delete_config(sync_state_key(server_->user(), box)));
    }
    const auto before = uidvalidity(name);
    std::vector<std::string> ids;
    for (const std::string& s : old_subjects) ids.push_back(stored_id("inbox", s));

    // Another client deletes and recreates the folder: new messages take the old UIDs.
    for (int attempt = 0; attempt < 5 && uidvalidity(name) == before; ++attempt) {
      ASSERT_TRUE(server_->remove_folder(name));
      std::this_thread::sleep_for(1100ms);
      ASSERT_TRUE(server_->create_folder(name));
    }
    ASSERT_NE(uidvalidity(name), before);
    std::vector<std::string> new_subjects;
    for (int i = 0; i < 6; ++i) {
      new_subjects.push_back(subject("new"));
      ASSERT_TRUE(server_->deliver(name, message(new_subjects.back())));
    }

    const std::string refused_text(k.refusal);
    const std::string user = server_->user();
    struct Case {
      const char* command;
      nlohmann::json args;
    };
    const Case refused[] = {
        {"mark_mail_as_read_imap", {{"uid", ids[0]}, {"accountEmail", user}, {"mailboxType", "inbox"}}},
        {"mark_mail_as_unread_imap", {{"uid", ids[1]}, {"accountEmail", user}, {"mailboxType", "inbox"}}},
        {"move_mail_to_trash", {{"mailId", ids[2]}, {"accountEmail", user}, {"sourceMailbox", "inbox"}}},
        {"archive_mail", {{"mailId", ids[3]}, {"accountEmail", user}, {"sourceMailbox", "inbox"}}},
        {"mark_mail_as_spam", {{"mailId", ids[4]}, {"accountEmail", user}, {"sourceMailbox", "inbox"}}},
    };
    for (const Case& c : refused) {
      SCOPED_TRACE(c.command);
      const std::string e = err(c.command, c.args);
      EXPECT_NE(e.find(refused_text), std::string::npos) << e;
    }
    auto deleted = ok("delete_mail_permanently", {{"mailId", ids[5]}, {"accountEmail", user}});
    EXPECT_EQ(deleted["syncedOnServer"], false);
    EXPECT_NE(deleted["warning"].get<std::string>().find(refused_text), std::string::npos) << deleted;
    auto shown = ok("get_mail_by_id_from_db", {{"mailId", ids[0]}});
    EXPECT_EQ(shown["subject"], old_subjects[0]);
    EXPECT_EQ(shown["content"], "");

    // The new messages are untouched, and none of them went anywhere.
    auto now = folder(name);
    ASSERT_EQ(now.size(), new_subjects.size());
    for (const std::string& s : new_subjects) {
      EXPECT_FALSE(now[s].seen) << s;
      EXPECT_FALSE(now[s].deleted) << s;
    }
    for (const char* other : {"Trash", "Spam", "INBOX.Archive"})
      for (const std::string& s : new_subjects) EXPECT_FALSE(folder(other).contains(s)) << other;

    // The next sync starts the folder afresh, and actions work again.
    sync(box);
    for (const std::string& s : old_subjects) EXPECT_TRUE(stored_with("inbox", s).empty()) << s;
    const std::string fresh = stored_id("inbox", new_subjects[0]);
    ok("mark_mail_as_read_imap", {{"uid", fresh}, {"accountEmail", user}, {"mailboxType", "inbox"}});
    EXPECT_TRUE(folder(name)[new_subjects[0]].seen);
    EXPECT_EQ(ok("delete_mail_permanently", {{"mailId", stored_id("inbox", new_subjects[1])}, {"accountEmail", user}})
                  ["syncedOnServer"],
              true);
    now = folder(name);
    EXPECT_FALSE(now.contains(new_subjects[1]));
    EXPECT_EQ(now.size(), new_subjects.size() - 1);
  }
}

// The moved row takes the id of its copy in the trash, so the trash sync stores no second one, and the
// restore finds the copy.
TEST_F(ServerChanges, TrashMoveRekeysTheRowToItsCopy) {
  sync("a1-trash");
  const std::string subj = subject("trashed");
  ASSERT_TRUE(server_->deliver("INBOX", message(subj)));
  sync("a1-inbox");
  const std::string id = stored_id("inbox", subj);
  EXPECT_EQ(ok("move_mail_to_trash", {{"mailId", id}, {"accountEmail", server_->user()}, {"sourceMailbox", "inbox"}}),
            nullptr);
  const std::string moved = stored_id("trash", subj);
  EXPECT_NE(moved, id);
  EXPECT_TRUE(moved.starts_with(server_->user() + "-trash-")) << moved;

  auto r = sync("a1-trash");
  EXPECT_EQ(r["errors"], nlohmann::json::array());
  EXPECT_EQ(stored_with("trash", subj).size(), 1u);
  EXPECT_EQ(stored_id("trash", subj), moved);

  EXPECT_EQ(ok("restore_mail_from_trash", {{"mailId", moved}, {"accountEmail", server_->user()}}), nullptr);
  EXPECT_FALSE(folder("Trash").contains(subj));
  EXPECT_TRUE(folder("INBOX").contains(subj));
}

// Marked read while the server is away: the mark stays, and the next sync pushes it instead of turning it
// back.
TEST_F(ServerChanges, MarkWhileTheServerIsAwayIsPushedByTheNextSync) {
  const std::string subj = subject("offline");
  ASSERT_TRUE(server_->deliver("INBOX", message(subj)));
  sync("a1-inbox");
  const std::string id = stored_id("inbox", subj);
  auto closed = peers::free_loopback_port();
  ASSERT_TRUE(closed);
  save_account(*closed);
  const std::string e = err("mark_mail_as_read_imap", {{"uid", id}, {"accountEmail", server_->user()}, {"mailboxType", "inbox"}});
  EXPECT_TRUE(e.starts_with("Błąd oznaczania maila na serwerze: ")) << e;
  EXPECT_FALSE(stored_with("inbox", subj)[0].unread);

  save_account(server_->port());
  auto r = sync("a1-inbox");
  EXPECT_EQ(r["updated"], 0);
  EXPECT_FALSE(stored_with("inbox", subj)[0].unread);
  EXPECT_TRUE(folder("INBOX")[subj].seen);
}

// A server whose folders live under "INBOX." (with special-use flags, one trash named unlike any word we
// know): discovery types the folders by their flags, and every action, draft and listing uses them.
TEST_F(ServerChanges, FoldersUnderTheInboxAreFoundByRole) {
  peers::TempDir dir;
  peers::DovecotOptions o;
  o.namespace_prefix = "INBOX.";
  o.folders = {"INBOX.Sent", "INBOX.Drafts", "INBOX.Kosz", "INBOX.Junk", "INBOX.Old mail"};
  o.special_use = {{"INBOX.Sent", "\\Sent"}, {"INBOX.Drafts", "\\Drafts"}, {"INBOX.Kosz", "\\Trash"},
                   {"INBOX.Junk", "\\Junk"}, {"INBOX.Old mail", "\\Archive"}};
  auto cyrus = peers::DovecotServer::start(dir.path(), suite_->pki().server, o);
  ASSERT_TRUE(cyrus) << cyrus.error();
  {
    AccountRecord a;
    a.id = "a2";
    a.email = (*cyrus)->user();
    a.password = (*cyrus)->password();
    a.server = "localhost";
    a.port = (*cyrus)->port();
    auto db = DatabaseManager::open(app_->paths, std::string("u2"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->save_account(a));
    ASSERT_TRUE(db->save_mailbox(MailboxRecord{"a2-inbox", "INBOX", "inbox", "a2", true, "", ""}));
  }
  app_->current_user.set("u2");
  const std::string user = (*cyrus)->user();
  auto stored_in = [&](const std::string& type, const std::string& subj) -> std::string {
    auto db = DatabaseManager::open(app_->paths, std::string("u2"));
    auto mails = db->get_mails(type, user, 1000);
    if (!mails) return std::string();
    for (const MailRecord& m : *mails)
      if (m.subject == subj) return m.id;
    return {};
  };
  auto on = [&](const std::string& folder, const std::string& subj) {
    imap::ConnectOptions co;
    co.pause_after_handshake = 0ms;
    auto s = imap::connect_to_imap({user, (*cyrus)->password(), "localhost", (*cyrus)->port()}, co);
    if (!s || !s->select(folder)) return false;
    auto found = s->uid_search(imap::SearchCriteria::all());
    if (!found || found->empty()) return false;
    auto items = s->uid_fetch(*imap::UidSet::of(*found), imap::kFetchUid | imap::kFetchHeaderPeek);
    if (!items) return false;
    for (const auto& i : *items)
      if (i && i->header && i->header->find("Subject: " + subj + "\r\n") != std::string::npos) return true;
    return false;
  };
  auto deliver_synced = [&](const std::string& what) {
    const std::string subj = subject(what);
    EXPECT_TRUE((*cyrus)->deliver("INBOX", message(subj)));
    ok("bidirectional_sync_mails", {{"mailboxId", "a2-inbox"}, {"accountEmail", user}});
    return std::pair(subj, stored_in("inbox", subj));
  };

  // Before discovery nothing but the inbox is configured: the trash the server flags is asked for.
  auto [first, first_id] = deliver_synced("early");
  EXPECT_EQ(ok("move_mail_to_trash", {{"mailId", first_id}, {"accountEmail", user}, {"sourceMailbox", "inbox"}}),
            nullptr);
  EXPECT_TRUE(on("INBOX.Kosz", first));

  // Discovery: the flags decide the types, also for names no word test knows.
  ok("sync_mailboxes_from_imap_for_account", {{"accountId", "a2"}});
  std::map<std::string, std::string> types;
  {
    auto db = DatabaseManager::open(app_->paths, std::string("u2"));
    auto listed = db->get_mailboxes_for_account("a2");
    ASSERT_TRUE(listed);
    for (const MailboxRecord& m : *listed) types[m.name] = m.mailbox_type;
  }
  EXPECT_EQ(types["INBOX.Kosz"], "trash");
  EXPECT_EQ(types["INBOX.Old mail"], "archive");
  EXPECT_EQ(types["INBOX.Junk"], "spam");
  EXPECT_EQ(types["INBOX.Drafts"], "drafts");

  auto [a, a_id] = deliver_synced("archived");
  EXPECT_EQ(ok("archive_mail", {{"mailId", a_id}, {"accountEmail", user}, {"sourceMailbox", "inbox"}}), nullptr);
  EXPECT_TRUE(on("INBOX.Old mail", a));
  auto [j, j_id] = deliver_synced("junk");
  EXPECT_EQ(ok("mark_mail_as_spam", {{"mailId", j_id}, {"accountEmail", user}, {"sourceMailbox", "inbox"}}), nullptr);
  EXPECT_TRUE(on("INBOX.Junk", j));
  auto [t, t_id] = deliver_synced("trashed");
  EXPECT_EQ(ok("move_mail_to_trash", {{"mailId", t_id}, {"accountEmail", user}, {"sourceMailbox", "inbox"}}), nullptr);
  EXPECT_TRUE(on("INBOX.Kosz", t));
  const std::string trashed = stored_in("trash", t);
  ASSERT_FALSE(trashed.empty());
  EXPECT_EQ(ok("restore_mail_from_trash", {{"mailId", trashed}, {"accountEmail", user}}), nullptr);
  EXPECT_TRUE(on("INBOX", t));

  EXPECT_EQ(ok("save_draft_mail", {{"accountEmail", user}, {"to", "b@example.test"}, {"cc", ""},
                                   {"subject", "draft-under-inbox"}, {"body", "b"}}),
            nullptr);
  EXPECT_TRUE(on("INBOX.Drafts", "draft-under-inbox"));
  auto drafts = ok("get_drafts_mails", {{"accountEmail", user}, {"limit", 10}});
  ASSERT_EQ(drafts.size(), 1u) << drafts;
  EXPECT_EQ(drafts[0]["subject"], "draft-under-inbox");
}

}  // namespace
}  // namespace velmora
