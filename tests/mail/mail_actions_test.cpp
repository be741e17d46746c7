// The actions on one mail against a real Dovecot: flags, permanent deletion, the three moves and the restore
// from the trash. After each action the server's folders and the store are read back.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "connect/imap_connect.h"
#include "mail/support/dovecot_account_test.h"
#include "database/database.h"
#include "mail/mail_actions.h"
#include "peers/dovecot_suite.h"
#include "peers/dovecot_server.h"
#include "peers/test_pki.h"
#include "peers/tls_script_server.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::string message(const std::string& subject, const std::string& head = "") {
  return head + "From: Alice <alice@example.test>\r\nTo: tester@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 15 Dec 2026 06:49:35 +0100\r\nMessage-ID: <" + subject +
         "@example.test>\r\n\r\nHello.\r\n";
}

// One message of a folder as the server holds it.
struct ServerMessage {
  std::uint32_t uid = 0;
  bool seen = false;
  bool deleted = false;
  std::string bytes;
  std::vector<std::string> flags;  // sorted, but \Recent, which is the server's own
};

std::string subject_of(const std::string& bytes) {
  auto at = bytes.find("\r\nSubject: ");
  if (at == std::string::npos) return {};
  at += 11;
  return bytes.substr(at, bytes.find("\r\n", at) - at);
}

// One test CA for the scripted servers of this program, trusted through SSL_CERT_FILE.
struct SharedPki {
  peers::TempDir dir;
  std::optional<peers::TestPki> pki;
  SharedPki() {
    auto made = peers::make_test_pki(dir.path());
    if (!made) throw std::runtime_error(made.error());
    pki = *made;
    ::setenv("SSL_CERT_FILE", pki->ca_cert.c_str(), 1);
  }
};
const peers::TestPki& shared_pki() {
  static SharedPki shared;
  // Another suite of this program may have pointed the trust elsewhere since.
  ::setenv("SSL_CERT_FILE", shared.pki->ca_cert.c_str(), 1);
  return *shared.pki;
}

class MailActions : public testing::DovecotAccountTest {
 protected:
  void SetUp() override {
    DovecotAccountTest::SetUp();
    if (HasFatalFailure()) return;
    configure("a1-inbox", "INBOX", "inbox");
    configure("a1-trash", "Trash", "trash");
    configure("a1-spam", "Spam", "spam");
  }

  // A folder of its own, configured as a second mailbox of the type.
  std::string add_folder(const std::string& id, const std::string& type = "inbox") {
    static int n = 0;
    std::string name = "INBOX.A" + std::to_string(++n);
    EXPECT_TRUE(server_->create_folder(name));
    configure(id, name, type);
    return name;
  }

  // Every message of a folder by subject, read without changing its flags.
  std::map<std::string, ServerMessage> folder(const std::string& name) {
    auto s = session();
    EXPECT_TRUE(s.select(name)) << name;
    std::map<std::string, ServerMessage> out;
    auto items = s.uid_fetch(*imap::UidSet::range(1, std::nullopt),
                             imap::kFetchUid | imap::kFetchFlags | imap::kFetchBodyPeek);
    if (items) {  // an empty folder answers "no such message" for 1:*
      for (const auto& item : *items) {
        if (!item || !item->uid || !item->body) continue;
        std::vector<std::string> flags;
        for (const std::string& f : item->flags ? *item->flags : std::vector<std::string>{})
          if (f != "\\Recent") flags.push_back(f);
        std::sort(flags.begin(), flags.end());
        out[subject_of(*item->body)] = ServerMessage{*item->uid, has_flag(*item, "\\Seen"),
                                                     has_flag(*item, "\\Deleted"), *item->body, std::move(flags)};
      }
    }
    EXPECT_TRUE(s.logout());
    return out;
  }
  std::optional<ServerMessage> on_server(const std::string& folder_name, const std::string& subj) {
    auto all = folder(folder_name);
    auto it = all.find(subj);
    if (it == all.end()) return std::nullopt;
    return it->second;
  }

  void deliver(const std::string& folder_name, const std::string& subj, bool seen = false,
               const std::string& head = "") {
    ASSERT_TRUE(server_->deliver(folder_name, message(subj, head), seen));
  }
  void sync(const std::string& mailbox_id) {
    ok("bidirectional_sync_mails", {{"mailboxId", mailbox_id}, {"accountEmail", server_->user()}});
  }
  // The stored mail of that subject; its id is the one the sync gave it.
  std::optional<MailRecord> stored(const std::string& type, const std::string& subj) {
    auto db = store();
    auto mails = db.get_mails(type, server_->user(), 100000);
    EXPECT_TRUE(mails) << mails.error();
    for (const MailRecord& m : *mails)
      if (m.subject == subj) {
        auto full = db.get_mail_by_id(m.id);
        return full && *full ? **full : m;
      }
    return std::nullopt;
  }
  std::optional<MailRecord> by_id(const std::string& id) {
    auto db = store();
    auto m = db.get_mail_by_id(id);
    EXPECT_TRUE(m) << m.error();
    return m ? *m : std::nullopt;
  }
  // Delivers, synchronises the mailbox and gives the stored mail's id.
  std::string stored_mail(const std::string& mailbox_id, const std::string& folder_name, const std::string& type,
                          const std::string& subj, bool seen = false, const std::string& head = "") {
    deliver(folder_name, subj, seen, head);
    sync(mailbox_id);
    auto m = stored(type, subj);
    if (!m) throw std::runtime_error("not stored: " + subj);
    return m->id;
  }
  // Changes a message's flags, as another client may.
  void set_flags(const std::string& folder_name, std::uint32_t uid, imap::StoreMode mode,
                 const std::vector<std::string>& flags) {
    auto s = session();
    ASSERT_TRUE(s.select(folder_name));
    ASSERT_TRUE(s.uid_store(*imap::UidSet::range(uid, uid), mode, flags));
    ASSERT_TRUE(s.logout());
  }
  // Flags a message \Deleted without expunging it, as another client may.
  void flag_deleted(const std::string& folder_name, std::uint32_t uid) {
    set_flags(folder_name, uid, imap::StoreMode::add, {"\\Deleted"});
  }

  nlohmann::json move_args(const std::string& id, const std::string& source) {
    return {{"mailId", id}, {"accountEmail", server_->user()}, {"sourceMailbox", source}};
  }
  nlohmann::json id_args(const std::string& id) { return {{"mailId", id}, {"accountEmail", server_->user()}}; }

};

TEST_F(MailActions, ReadAndUnreadReachServerAndStore) {
  struct Case {
    const char* command;
    bool seen_before;
    bool seen_after;
    const char* text;
  };
  for (const Case& c : {Case{"mark_mail_as_read_imap", false, true, "Mail UID {} oznaczony jako przeczytany"},
                        Case{"mark_mail_as_unread_imap", true, false, "Mail UID {} oznaczony jako nieprzeczytany"}}) {
    SCOPED_TRACE(c.command);
    const std::string subj = subject("flag");
    const std::string id = stored_mail("a1-inbox", "INBOX", "inbox", subj, c.seen_before);
    ASSERT_EQ(by_id(id)->unread, !c.seen_before);

    auto r = ok(c.command, {{"uid", id}, {"accountEmail", server_->user()}, {"mailboxType", "inbox"}});
    EXPECT_EQ(r, fmt::format(fmt::runtime(c.text), id));
    EXPECT_EQ(by_id(id)->unread, !c.seen_after);
    EXPECT_EQ(on_server("INBOX", subj)->seen, c.seen_after);
  }
}

TEST_F(MailActions, PermanentDeletionRemovesExactlyThatMessage) {
  const std::string subj = subject("del");
  const std::string id = stored_mail("a1-inbox", "INBOX", "inbox", subj);
  // Another client's message flagged \Deleted but not expunged: with UIDPLUS it is not ours to remove.
  const std::string other = subject("flagged-by-others");
  deliver("INBOX", other);
  flag_deleted("INBOX", on_server("INBOX", other)->uid);

  auto r = ok("delete_mail_permanently", id_args(id));
  EXPECT_EQ(r.dump(), R"({"success":true,"syncedOnServer":true,"warning":null})");
  EXPECT_FALSE(on_server("INBOX", subj));
  EXPECT_TRUE(on_server("INBOX", other));
  EXPECT_FALSE(by_id(id));
}

TEST_F(MailActions, MovesFileTheMarkedMessageAndRemoveTheSource) {
  configure("a1-archive", "INBOX.Archive", "archive");
  struct Case {
    const char* command;
    const char* target;
    const char* stored_type;  // the store row's type afterwards
  };
  for (const Case& c : {Case{"move_mail_to_trash", "Trash", "trash"}, Case{"archive_mail", "INBOX.Archive", "archive"},
                        Case{"mark_mail_as_spam", "Spam", "spam"}}) {
    SCOPED_TRACE(c.command);
    const std::string subj = subject("move");
    // A header line of its own and a non-UTF-8 byte show that the message is filed byte for byte.
    const std::string id = stored_mail("a1-inbox", "INBOX", "inbox", subj, /*seen=*/false, "X-Extra: caf\xe9\r\n");
    const std::string original = on_server("INBOX", subj)->bytes;

    EXPECT_EQ(ok(c.command, move_args(id, "inbox")), nullptr);
    EXPECT_FALSE(on_server("INBOX", subj));
    auto filed = on_server(c.target, subj);
    ASSERT_TRUE(filed);
    EXPECT_EQ(filed->bytes, "X-Original-Mailbox: inbox\r\n" + original);
    // Each move re-keys the row to the id of its copy there (the UID the server gave it).
    const std::string kept = server_->user() + "-" + c.stored_type + "-" + std::to_string(filed->uid);
    EXPECT_FALSE(by_id(id));
    auto row = by_id(kept);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->mailbox_type, c.stored_type);
  }
}

// A move files the copy with the flags the message has on the server (read or not, flagged, answered; never
// \Deleted), also when another client changed them since the sync; the row that follows it holds the read
// state the copy has. The restore from the trash keeps them as well.
TEST_F(MailActions, MovesAndRestoreKeepWhatTheUserHasRead) {
  configure("a1-archive", "INBOX.Archive", "archive");
  struct Case {
    const char* command;
    const char* target;
    const char* type;
  };
  for (const Case& c : {Case{"move_mail_to_trash", "Trash", "trash"}, Case{"archive_mail", "INBOX.Archive", "archive"},
                        Case{"mark_mail_as_spam", "Spam", "spam"}}) {
    for (bool seen : {true, false}) {
      SCOPED_TRACE(std::string(c.command) + (seen ? " read" : " unread"));
      const std::string subj = subject("kept");
      // Stored the other way round; then another client reads it (and flags it) or marks it unread (and
      // answers it).
      const std::string id = stored_mail("a1-inbox", "INBOX", "inbox", subj, !seen);
      const std::uint32_t uid = on_server("INBOX", subj)->uid;
      set_flags("INBOX", uid, seen ? imap::StoreMode::add : imap::StoreMode::remove, {"\\Seen"});
      set_flags("INBOX", uid, imap::StoreMode::add, {seen ? "\\Flagged" : "\\Answered"});
      const std::vector<std::string> kept =
          seen ? std::vector<std::string>{"\\Flagged", "\\Seen"} : std::vector<std::string>{"\\Answered"};

      EXPECT_EQ(ok(c.command, move_args(id, "inbox")), nullptr);
      auto filed = on_server(c.target, subj);
      ASSERT_TRUE(filed);
      EXPECT_EQ(filed->flags, kept);
      auto row = by_id(server_->user() + "-" + c.type + "-" + std::to_string(filed->uid));
      ASSERT_TRUE(row);
      EXPECT_EQ(row->unread, !seen);

      if (std::string_view(c.type) != "trash") continue;
      EXPECT_EQ(ok("restore_mail_from_trash", id_args(row->id)), nullptr);
      auto back = on_server("INBOX", subj);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->flags, kept);
    }
  }
}

// A read mark the server did not get (it was away) is what the user has read: the move files the copy so,
// and nothing is left to push for the message that went.
TEST_F(MailActions, AMarkNotYetOnTheServerGoesWithTheMovedMail) {
  const std::string subj = subject("held");
  const std::string id = stored_mail("a1-inbox", "INBOX", "inbox", subj);
  auto closed = peers::free_loopback_port();
  ASSERT_TRUE(closed);
  save_account(*closed);
  err("mark_mail_as_read_imap", {{"uid", id}, {"accountEmail", server_->user()}, {"mailboxType", "inbox"}});
  save_account(server_->port());
  ASSERT_FALSE(on_server("INBOX", subj)->seen);

  EXPECT_EQ(ok("move_mail_to_trash", move_args(id, "inbox")), nullptr);
  auto filed = on_server("Trash", subj);
  ASSERT_TRUE(filed);
  EXPECT_TRUE(filed->seen);
  auto row = by_id(server_->user() + "-trash-" + std::to_string(filed->uid));
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->unread);
  auto held = store().get_config("pending_marks:" + server_->user() + ":a1-inbox");
  ASSERT_TRUE(held) << held.error();
  EXPECT_FALSE(*held);
}

TEST_F(MailActions, ArchiveGoesToTheConfiguredArchiveFolder) {
  const std::string archive = add_folder("a1-archive-own", "archive");
  const std::string subj = subject("arch");
  const std::string id = stored_mail("a1-inbox", "INBOX", "inbox", subj);
  EXPECT_EQ(ok("archive_mail", move_args(id, "inbox")), nullptr);
  EXPECT_TRUE(on_server(archive, subj));
  EXPECT_FALSE(on_server("INBOX.Archive", subj));
}

TEST_F(MailActions, RestoreGoesToTheMarkedFolderAndDropsTheRow) {
  configure("a1-archive", "INBOX.Archive", "archive");
  struct Case {
    const char* head;    // lines in front of the message in the trash
    const char* target;  // where the restore files it
  };
  for (const Case& c : {Case{"X-Original-Mailbox: archive\r\nX-Original-Mailbox: inbox\r\n", "INBOX.Archive"},
                        Case{"", "INBOX"}, Case{"X-Original-Mailbox:   spam \r\n", "Spam"},
                        Case{"X-Original-Mailbox: Sent\r\n", "INBOX"}}) {
    SCOPED_TRACE(c.head);
    const std::string subj = subject("restore");
    const std::string id = stored_mail("a1-trash", "Trash", "trash", subj, false, c.head);
    const std::string original = on_server("Trash", subj)->bytes;

    EXPECT_EQ(ok("restore_mail_from_trash", id_args(id)), nullptr);
    EXPECT_FALSE(on_server("Trash", subj));
    auto back = on_server(c.target, subj);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes, original);
    EXPECT_FALSE(by_id(id));
  }
}

TEST_F(MailActions, MovedThenRestoredComesBackToItsFolder) {
  const std::string subj = subject("round");
  const std::string id = stored_mail("a1-inbox", "INBOX", "inbox", subj);
  ok("move_mail_to_trash", move_args(id, "inbox"));
  // The moved row keeps its inbox UID, which in the trash names the copy only by chance: refused.
  EXPECT_EQ(err("restore_mail_from_trash", id_args(id)), fmt::format("Mail {} nie pochodzi ze skrzynki 'Trash'", id));
  EXPECT_TRUE(on_server("Trash", subj));

  // The copy is restored under the id that names it in the trash.
  const std::string trash_id = fmt::format("{}-trash-{}", server_->user(), on_server("Trash", subj)->uid);
  EXPECT_EQ(ok("restore_mail_from_trash", id_args(trash_id)), nullptr);
  auto back = on_server("INBOX", subj);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->bytes.starts_with("X-Original-Mailbox: inbox\r\nFrom: Alice")) << back->bytes;
  EXPECT_FALSE(on_server("Trash", subj));
}

// Two folders of the type "inbox" hold different messages under the same UID: each action on the second
// folder's mail acts there and leaves the first folder's message alone.
TEST_F(MailActions, MailOfASecondFolderOfTheTypeActsOnThatFolder) {
  configure("a1-archive", "INBOX.Archive", "archive");
  struct Case {
    const char* command;
    bool gone;  // the message leaves the folder
    const char* target;
  };
  for (const Case& c : {Case{"mark_mail_as_read_imap", false, nullptr}, Case{"delete_mail_permanently", true, nullptr},
                        Case{"move_mail_to_trash", true, "Trash"}, Case{"archive_mail", true, "INBOX.Archive"},
                        Case{"mark_mail_as_spam", true, "Spam"}}) {
    SCOPED_TRACE(c.command);
    const std::string first = add_folder("a1-first-" + std::string(c.command));
    const std::string second = add_folder("a1-second-" + std::string(c.command));
    const std::string s1 = subject("first");
    const std::string s2 = subject("second");
    stored_mail("a1-first-" + std::string(c.command), first, "inbox", s1);
    const std::string id = stored_mail("a1-second-" + std::string(c.command), second, "inbox", s2);
    ASSERT_EQ(on_server(first, s1)->uid, on_server(second, s2)->uid);
    ASSERT_EQ(id, fmt::format("{}-inbox-{}-{}", server_->user(), second, on_server(second, s2)->uid));

    if (std::string_view(c.command) == "mark_mail_as_read_imap")
      ok(c.command, {{"uid", id}, {"accountEmail", server_->user()}, {"mailboxType", "inbox"}});
    else if (std::string_view(c.command) == "delete_mail_permanently")
      EXPECT_EQ(ok(c.command, id_args(id))["syncedOnServer"], true);
    else
      ok(c.command, move_args(id, "inbox"));

    auto untouched = on_server(first, s1);
    ASSERT_TRUE(untouched);
    EXPECT_FALSE(untouched->seen);
    EXPECT_FALSE(untouched->deleted);
    auto acted = on_server(second, s2);
    if (c.gone) {
      EXPECT_FALSE(acted);
    } else {
      ASSERT_TRUE(acted);
      EXPECT_TRUE(acted->seen);
    }
    if (c.target) {
      EXPECT_TRUE(on_server(c.target, s2));
    }
  }
}

TEST_F(MailActions, FailuresAreReportedWithTheirTexts) {
  const std::string subj = subject("fail");
  const std::string id = stored_mail("a1-inbox", "INBOX", "inbox", subj);
  const std::string user = server_->user();
  const std::string no_uid = user + "-inbox-x";
  const std::string no_message = user + "-inbox-4000000000";
  const std::string stranger = "nobody@example.test";
  auto mark = [&](const std::string& mail, const std::string& account) {
    return nlohmann::json{{"uid", mail}, {"accountEmail", account}, {"mailboxType", "inbox"}};
  };
  auto move = [&](const std::string& mail, const std::string& account) {
    return nlohmann::json{{"mailId", mail}, {"accountEmail", account}, {"sourceMailbox", "inbox"}};
  };
  auto ids = [&](const std::string& mail, const std::string& account) {
    return nlohmann::json{{"mailId", mail}, {"accountEmail", account}};
  };
  const std::string bad_uid = fmt::format("Nieprawidłowy UID maila {}: invalid UID", no_uid);
  struct Case {
    const char* what;
    const char* command;
    nlohmann::json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"account gone", "mark_mail_as_read_imap", mark(id, stranger), "Konto nie znalezione: " + stranger},
      {"account gone", "move_mail_to_trash", move(id, stranger),
       "Błąd przenoszenia na serwerze: Konto nie znalezione: " + stranger},
      {"account gone", "archive_mail", move(id, stranger), "Konto nie znalezione: " + stranger},
      {"account gone", "mark_mail_as_spam", move(id, stranger), "Konto nie znalezione: " + stranger},
      {"account gone", "restore_mail_from_trash", ids(id, stranger), "Konto nie znalezione: " + stranger},
      {"no UID", "mark_mail_as_unread_imap", mark(no_uid, user), bad_uid},
      {"no UID", "move_mail_to_trash", move(no_uid, user), "Błąd przenoszenia na serwerze: " + bad_uid},
      {"no UID", "archive_mail", move(no_uid, user), "Błąd archiwizacji maila: " + bad_uid},
      {"no UID", "mark_mail_as_spam", move(no_uid, user), "Błąd oznaczania maila jako spam: " + bad_uid},
      {"no UID", "restore_mail_from_trash", ids(user + "-trash-0", user),
       fmt::format("Nieprawidłowy UID maila {}-trash-0: invalid UID", user)},
      {"no such message", "move_mail_to_trash", move(no_message, user),
       "Błąd przenoszenia na serwerze: Nie można pobrać wiadomości"},
      {"no such message", "archive_mail", move(no_message, user), "Błąd archiwizacji maila: Nie można pobrać wiadomości"},
      {"no such message", "restore_mail_from_trash", ids(user + "-trash-4000000000", user),
       "Błąd przywracania maila: Nie można pobrać wiadomości"},
      {"another account's id", "mark_mail_as_read_imap", mark(stranger + "-inbox-1", user),
       fmt::format("Mail {}-inbox-1 nie pochodzi ze skrzynki 'INBOX'", stranger)},
      {"a header line in the type", "move_mail_to_trash",
       nlohmann::json{{"mailId", id}, {"accountEmail", user}, {"sourceMailbox", "inbox\r\nBcc: x@example.test"}},
       "Błąd przenoszenia na serwerze: Typ skrzynki zawiera znak CR, LF lub NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " / " + c.command);
    EXPECT_EQ(err(c.command, c.args), c.text);
  }
  // Nothing above touched the mail.
  auto left = on_server("INBOX", subj);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->seen);
  EXPECT_TRUE(by_id(id));
}

TEST_F(MailActions, DeletionWarnsAndStillDeletesLocally) {
  const std::string user = server_->user();
  struct Case {
    const char* what;
    std::string account;
    bool unknown_mail;
    std::string warning;  // "{}" is the mail id
  };
  const std::vector<Case> cases = {
      {"unknown mail", user, true, "Nie udalo sie usunac z serwera IMAP: Mail {} nie znaleziony w bazie danych"},
      {"account gone", "nobody@example.test", false,
       "Nie udalo sie usunac z serwera IMAP: Konto nie znalezione: nobody@example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string subj = subject("delwarn");
    const std::string id = c.unknown_mail ? user + "-inbox-4000000000" : stored_mail("a1-inbox", "INBOX", "inbox", subj);
    auto r = ok("delete_mail_permanently", {{"mailId", id}, {"accountEmail", c.account}});
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["syncedOnServer"], false);
    EXPECT_EQ(r["warning"], fmt::format(fmt::runtime(c.warning), id));
    EXPECT_FALSE(by_id(id));
    if (!c.unknown_mail) {
      EXPECT_TRUE(on_server("INBOX", subj));
    }
  }
}

TEST_F(MailActions, MovedRowIsDeletedOnTheServerByItsTrashUid) {
  // The moved row carries the id of its copy in the trash: deleting it deletes that copy and no other
  // message that happens to have the old UID there.
  const std::string subj = subject("moved");
  const std::string id = stored_mail("a1-inbox", "INBOX", "inbox", subj);
  ok("move_mail_to_trash", move_args(id, "inbox"));
  EXPECT_FALSE(by_id(id));
  auto copy = on_server("Trash", subj);
  ASSERT_TRUE(copy);
  const std::string moved = server_->user() + "-trash-" + std::to_string(copy->uid);
  auto row = by_id(moved);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->mailbox_type, "trash");
  const auto trash_before = folder("Trash");

  auto r = ok("delete_mail_permanently", id_args(moved));
  EXPECT_EQ(r["syncedOnServer"], true) << r;
  EXPECT_FALSE(on_server("Trash", subj));
  EXPECT_EQ(folder("Trash").size(), trash_before.size() - 1);
  EXPECT_FALSE(by_id(moved));
}

TEST_F(MailActions, ServerRefusalsAreReported) {
  const std::string subj = subject("refused");
  const std::string id = stored_mail("a1-inbox", "INBOX", "inbox", subj);

  // A configured folder the server no longer has.
  const std::string gone = add_folder("a1-gone");
  const std::string gone_subj = subject("gone");
  const std::string gone_id = stored_mail("a1-gone", gone, "inbox", gone_subj);
  ASSERT_TRUE(server_->remove_folder(gone));
  EXPECT_TRUE(err("mark_mail_as_read_imap", {{"uid", gone_id}, {"accountEmail", server_->user()}, {"mailboxType", "inbox"}})
                  .starts_with(fmt::format("Błąd oznaczania maila na serwerze: Błąd wyboru skrzynki {}: ", gone)));
  EXPECT_EQ(by_id(gone_id)->unread, false);  // the store keeps its change
  EXPECT_TRUE(err("archive_mail", move_args(gone_id, "inbox"))
                  .starts_with(fmt::format("Błąd archiwizacji maila: Błąd wyboru skrzynki '{}': ", gone)));
  auto del = ok("delete_mail_permanently", id_args(gone_id));
  EXPECT_TRUE(del["warning"].get<std::string>().starts_with(
      fmt::format("Nie udalo sie usunac z serwera IMAP: Błąd wyboru skrzynki '{}': ", gone)));
  EXPECT_FALSE(by_id(gone_id));

  // A configured archive folder the server does not have: the mail goes to the server's archive folder,
  // which no configured mailbox is yet, so the row goes for that folder's sync to store.
  configure("a1-archive", "INBOX.NoSuchArchive", "archive");
  const std::string archived = subject("no-such-archive");
  const std::string archived_id = stored_mail("a1-inbox", "INBOX", "inbox", archived);
  EXPECT_EQ(ok("archive_mail", move_args(archived_id, "inbox")), nullptr);
  EXPECT_FALSE(on_server("INBOX", archived));
  EXPECT_TRUE(on_server("INBOX.Archive", archived));
  EXPECT_FALSE(by_id(archived_id));

  // A refused LOGIN.
  {
    auto db = store();
    AccountRecord a;
    a.id = "a1";
    a.email = server_->user();
    a.password = "wrong";
    a.server = "localhost";
    a.port = server_->port();
    ASSERT_TRUE(db.save_account(a));
  }
  EXPECT_TRUE(err("mark_mail_as_unread_imap", {{"uid", id}, {"accountEmail", server_->user()}, {"mailboxType", "inbox"}})
                  .starts_with("Błąd oznaczania maila na serwerze: Błąd logowania IMAP: "));
  EXPECT_TRUE(err("restore_mail_from_trash", id_args(server_->user() + "-trash-1"))
                  .starts_with("Błąd przywracania maila: Błąd logowania IMAP: "));
  EXPECT_TRUE(err("move_mail_to_trash", move_args(id, "inbox"))
                  .starts_with("Błąd przenoszenia na serwerze: Failed to connect to IMAP after 3 attempts. Last error: "
                               "Błąd logowania IMAP: "));
  EXPECT_EQ(by_id(id)->mailbox_type, "inbox");
}

// Servers that answer as scripted, for refusals a real server does not make on demand and for the exact
// commands on the wire.
class ScriptedActions : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    app_->current_user.set("u1");
  }
  // The account on the scripted server, its INBOX and one stored mail with UID 5 there.
  void use(const peers::TlsScriptServer& server) {
    auto db = DatabaseManager::open(app_->paths, std::string("u1"));
    ASSERT_TRUE(db) << db.error();
    AccountRecord a;
    a.id = "s1";
    a.email = "s1@example.test";
    a.password = "pw";
    a.server = "localhost";
    a.port = server.port();
    ASSERT_TRUE(db->save_account(a));
    ASSERT_TRUE(db->save_mailbox(MailboxRecord{"s1-inbox", "INBOX", "inbox", "s1", true, "", ""}));
    MailRecord m;
    m.id = kMailId;
    m.subject = "s";
    m.mailbox_type = "inbox";
    m.account_email = "s1@example.test";
    ASSERT_TRUE(db->save_mail(m));
  }
  std::optional<MailRecord> mail() {
    auto db = DatabaseManager::open(app_->paths, std::string("u1"));
    auto m = db->get_mail_by_id(kMailId);
    return m ? *m : std::nullopt;
  }
  static bool sent(const peers::TlsScriptServer& server, std::string_view line) {
    for (const std::string& l : server.received())
      if (l.ends_with(line)) return true;
    return false;
  }
  // A refusal ends the client's wait for LOGOUT at once, so the server's last lines may find the
  // connection closed.
  static void expect_script_played(const peers::TlsScriptServer& server, bool refused) {
    const std::string e = server.script_error();
    EXPECT_TRUE(e.empty() || (refused && e == "write failed")) << e << ::testing::PrintToString(server.received());
  }
  static constexpr const char* kMailId = "s1@example.test-inbox-5";
};

std::vector<peers::ScriptStep> script(const std::string& capabilities, std::vector<peers::ScriptStep> after_select) {
  std::vector<peers::ScriptStep> steps = {
      peers::send("* OK [CAPABILITY " + capabilities + "] ready\r\n"), peers::expect("LOGIN"),
      peers::send("{tag} OK logged in\r\n"), peers::expect("SELECT"),
      peers::send("* 1 EXISTS\r\n{tag} OK [READ-WRITE] selected\r\n")};
  steps.insert(steps.end(), after_select.begin(), after_select.end());
  return steps;
}

TEST_F(ScriptedActions, RefusedFlagChangeFailsAtLogoutAndKeepsTheStoreChange) {
  auto server = peers::TlsScriptServer::start(
      shared_pki().server,
      script("IMAP4rev1", {peers::expect("UID STORE"), peers::send("{tag} NO [CANNOT] flags are read-only\r\n"),
                           peers::expect("LOGOUT"), peers::send("* BYE bye\r\n{tag} OK done\r\n")}));
  ASSERT_TRUE(server) << server.error();
  use(**server);
  std::string e = err("mark_mail_as_read_imap", {{"uid", kMailId}, {"accountEmail", "s1@example.test"}, {"mailboxType", "inbox"}});
  EXPECT_TRUE(e.starts_with("Błąd oznaczania maila na serwerze: Błąd wylogowania: ")) << e;
  EXPECT_NE(e.find("flags are read-only"), std::string::npos) << e;
  EXPECT_TRUE(sent(**server, "UID STORE 5 +FLAGS (\\Seen)"));
  EXPECT_FALSE(mail()->unread);
  expect_script_played(**server, true);
}

// Only with UIDPLUS can the expunge name our message alone; without it, plain EXPUNGE. A refused UID STORE
// fails the server step at LOGOUT, and the mail still leaves the store.
TEST_F(ScriptedActions, DeletionExpungesByUidWhereTheServerCan) {
  struct Case {
    const char* capabilities;
    const char* expunge;
    bool refuse_store;
  };
  for (const Case& c : {Case{"IMAP4rev1 UIDPLUS", "UID EXPUNGE 5", false}, Case{"IMAP4rev1", "EXPUNGE", false},
                        Case{"IMAP4rev1 UIDPLUS", "UID EXPUNGE 5", true}, Case{"IMAP4rev1", "EXPUNGE", true}}) {
    SCOPED_TRACE(std::string(c.capabilities) + (c.refuse_store ? " refused" : ""));
    auto server = peers::TlsScriptServer::start(
        shared_pki().server,
        script(c.capabilities,
               {peers::expect("UID STORE"),
                peers::send(c.refuse_store ? "{tag} NO not allowed\r\n" : "* 1 FETCH (UID 5 FLAGS (\\Deleted))\r\n{tag} OK\r\n"),
                peers::expect(c.expunge), peers::send("* 1 EXPUNGE\r\n{tag} OK\r\n"), peers::expect("LOGOUT"),
                peers::send("* BYE bye\r\n{tag} OK done\r\n")}));
    ASSERT_TRUE(server) << server.error();
    use(**server);
    auto r = ok("delete_mail_permanently", {{"mailId", kMailId}, {"accountEmail", "s1@example.test"}});
    EXPECT_EQ(r["syncedOnServer"], !c.refuse_store) << r.dump();
    if (c.refuse_store) {
      EXPECT_TRUE(r["warning"].get<std::string>().starts_with("Nie udalo sie usunac z serwera IMAP: Błąd wylogowania: "))
          << r.dump();
    }
    EXPECT_TRUE(sent(**server, "UID STORE 5 +FLAGS (\\Deleted)"));
    EXPECT_TRUE(sent(**server, std::string(" ") + c.expunge));
    EXPECT_FALSE(mail());
    expect_script_played(**server, c.refuse_store);
  }
}

// The spam folder is the first candidate the server lets us select, tried in a fixed order.
TEST_F(ScriptedActions, SpamFolderSearchTakesTheFirstSelectableCandidate) {
  struct Case {
    int refused;  // candidates refused before one is accepted (8: none is)
    Result<std::string> found;
  };
  for (const Case& c : {Case{6, std::string("Junk")}, Case{2, std::string("Spam")},
                        Case{8, fail("Nie znaleziono skrzynki spam na serwerze")}}) {
    SCOPED_TRACE(c.refused);
    std::vector<peers::ScriptStep> steps = {peers::send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), peers::expect("LOGIN"),
                                            peers::send("{tag} OK logged in\r\n")};
    for (int i = 0; i < c.refused; ++i) {
      steps.push_back(peers::expect("SELECT"));
      steps.push_back(peers::send("{tag} NO no such folder\r\n"));
    }
    if (c.refused < 8) {
      steps.push_back(peers::expect("SELECT"));
      steps.push_back(peers::send("* 0 EXISTS\r\n{tag} OK [READ-WRITE] selected\r\n"));
    }
    steps.push_back(peers::expect("LOGOUT"));
    steps.push_back(peers::send("* BYE bye\r\n{tag} OK done\r\n"));
    auto server = peers::TlsScriptServer::start(shared_pki().server, steps);
    ASSERT_TRUE(server) << server.error();
    imap::ConnectOptions o;
    o.pause_after_handshake = 0ms;
    auto session = imap::connect_to_imap({"s1@example.test", "pw", "localhost", (*server)->port()}, o);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(find_spam_mailbox(*session), c.found);
    EXPECT_TRUE(session->logout());
    std::vector<std::string> selected;
    for (const std::string& line : (*server)->received())
      if (auto at = line.find(" SELECT "); at != std::string::npos) selected.push_back(line.substr(at + 8));
    const std::vector<std::string> order = {"\"INBOX.spam\"", "\"INBOX.Spam\"", "\"Spam\"", "\"spam\"",
                                            "\"INBOX.Junk\"", "\"INBOX.junk\"", "\"Junk\"", "\"junk\""};
    EXPECT_EQ(selected, std::vector<std::string>(order.begin(), order.begin() + std::min(c.refused + 1, 8)));
    EXPECT_EQ((*server)->script_error(), "");
  }
}

TEST(RestoreTargetType, FirstMarkerLineOfTheWholeText) {
  struct Case {
    std::string text;
    std::string type;
  };
  for (const Case& c : std::vector<Case>{
           {"X-Original-Mailbox: archive\r\nX-Original-Mailbox: inbox\r\nSubject: a\r\n\r\nb", "archive"},
           {"Subject: a\r\n\r\nbody\r\nX-Original-Mailbox: spam\r\n", "spam"},  // only in the body
           {"Subject: a\r\n\r\nb", "inbox"},
           {"X-Original-Mailbox:\r\n", ""},
           {"X-Original-Mailbox: \xc2\xa0sent\xe3\x80\x80 \r\n", "sent"},  // Unicode white space trimmed
           {"x-original-mailbox: spam\r\n", "inbox"},                      // exact case only
           {"X-Original-Mailbox: trash", "trash"},                         // a last line without LF
       }) {
    EXPECT_EQ(restore_target_type(c.text), c.type) << c.text;
  }
}

}  // namespace
}  // namespace velmora
