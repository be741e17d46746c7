// The folder commands against a real Dovecot: discovery of an account's folders, the mailbox list with its
// unread counts, the name refresh across accounts and the IMAP settings test.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <set>
#include <stdexcept>

#include "connect/imap_connect.h"
#include "support/command_fixture.h"
#include "database/database.h"
#include "peers/dovecot_suite.h"
#include "peers/dovecot_server.h"
#include "peers/test_pki.h"
#include "peers/tls_script_server.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Stored = std::map<std::string, MailboxRecord>;  // by id

// Dovecot turns a UTF-8 folder name into modified UTF-7 and lists it that way.
constexpr const char* kPolishFolder = "INBOX.Ważne";
constexpr const char* kPolishListed = "INBOX.Wa&AXw-ne";

std::string message(const std::string& subject) {
  return "From: Alice <alice@example.test>\r\nTo: tester@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 15 Dec 2026 06:49:35 +0100\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\nHello.\r\n";
}

class FolderCommands : public testing::CommandTest {
 protected:
  static void SetUpTestSuite() {
    auto suite = peers::DovecotSuite::make();
    ASSERT_TRUE(suite) << suite.error();
    suite_ = std::move(*suite);
    pki_ = &suite_->pki();
  }
  static void TearDownTestSuite() {
    pki_ = nullptr;
    suite_.reset();
  }

  // A server of its own for each test, so that the folders one test makes are not seen by the next.
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    CommandTest::SetUp();
    server_dir_ = std::make_unique<peers::TempDir>();
    auto server = peers::DovecotServer::start(server_dir_->path(), pki_->server);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    app_->current_user.set("u1");
    add_account("a1", server_->user(), server_->password());
  }
  void TearDown() override {
    CommandTest::TearDown();
    server_.reset();
    server_dir_.reset();
  }

  DatabaseManager store() {
    auto db = DatabaseManager::open(app_->paths, std::string("u1"));
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }

  void add_account(const std::string& id, const std::string& email, const std::string& password,
                   std::int32_t port = 0, bool ssl = true, bool enabled = true, std::string server = "localhost") {
    AccountRecord a;
    a.id = id;
    a.email = email;
    a.password = password;
    a.server = std::move(server);
    a.port = port ? port : server_->port();
    a.ssl = ssl;
    a.enabled = enabled;
    auto db = store();
    ASSERT_TRUE(db.save_account(a));
  }
  void add_mailbox(const std::string& id, const std::string& name, const std::string& type,
                   const std::string& account = "a1", bool enabled = true) {
    auto db = store();
    ASSERT_TRUE(db.save_mailbox(MailboxRecord{id, name, type, account, enabled, "", ""}));
  }
  // The six mailboxes the page saves with a new account.
  void add_page_defaults(const std::string& account) {
    for (const auto& [type, name] : std::vector<std::pair<std::string, std::string>>{
             {"inbox", "Inbox"}, {"sent", "Sent"}, {"drafts", "Drafts"},
             {"trash", "Trash"}, {"archive", "Archive"}, {"spam", "Spam"}})
      add_mailbox(account + "-" + type, name, type, account);
  }
  Stored stored(const std::string& account = "a1") {
    auto db = store();
    auto list = db.get_mailboxes_for_account(account);
    EXPECT_TRUE(list) << list.error();
    Stored out;
    if (list)
      for (auto& m : *list) out[m.id] = m;
    return out;
  }

  void set_seen(const std::string& folder, std::uint32_t uid, bool seen) {
    imap::ConnectOptions o;
    o.pause_after_handshake = 0ms;
    auto s = imap::connect_to_imap({server_->user(), server_->password(), "localhost", server_->port()}, o);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->select(folder));
    std::vector<std::string> flags = {"\\Seen"};
    ASSERT_TRUE(
        s->uid_store(*imap::UidSet::range(uid, uid), seen ? imap::StoreMode::add : imap::StoreMode::remove, flags));
    ASSERT_TRUE(s->logout());
  }

  nlohmann::json discover(const std::string& account = "a1") {
    return ok("sync_mailboxes_from_imap_for_account", {{"accountId", account}});
  }
  std::string refresh() {
    auto r = ok("refresh_mailbox_names_from_imap");
    return r.is_string() ? r.get<std::string>() : r.dump();
  }
  std::map<std::string, std::uint32_t> unread_counts() {
    std::map<std::string, std::uint32_t> out;
    for (const auto& m : ok("get_imap_mailboxes")) out[m["id"].get<std::string>()] = m["unread_count"];
    return out;
  }

  static inline std::unique_ptr<peers::DovecotSuite> suite_;
  static inline const peers::TestPki* pki_ = nullptr;
  std::unique_ptr<peers::TempDir> server_dir_;
  std::unique_ptr<peers::DovecotServer> server_;
};


// ---- discovery ----

TEST_F(FolderCommands, DiscoveryStoresEveryFolderUnderItsDerivedIdAndDeletesNothing) {
  ASSERT_TRUE(server_->create_folder("Sent"));
  ASSERT_TRUE(server_->create_folder(kPolishFolder));
  add_page_defaults("a1");
  add_mailbox("a1-sent", "Sent", "sent", "a1", /*enabled=*/false);  // the user had switched it off
  add_mailbox("a1-gone", "Gone", "inbox");                          // a folder no longer on the server

  auto names = discover();
  std::set<std::string> listed(names.begin(), names.end());
  EXPECT_EQ(listed, (std::set<std::string>{"INBOX", "INBOX.Sent", "INBOX.Drafts", "INBOX.Archive", "Trash", "Spam",
                                           "Sent", kPolishListed}))
      << names.dump();
  EXPECT_EQ(names.size(), listed.size());

  struct Expected {
    const char* id;
    const char* name;
    const char* type;
  };
  const Expected expected[] = {
      {"a1-inbox", "INBOX", "inbox"},                 // replaces the page's inbox
      {"a1-sent", "Sent", "sent"},                    // replaces the page's sent mailbox, enabled again
      {"a1-inbox_sent", "INBOX.Sent", "sent"},
      {"a1-inbox_drafts", "INBOX.Drafts", "drafts"},
      {"a1-inbox_archive", "INBOX.Archive", "archive"},
      {"a1-trash", "Trash", "trash"},
      {"a1-spam", "Spam", "spam"},
      {"a1-inbox_wa_axw-ne", kPolishListed, "inbox"},
      {"a1-drafts", "Drafts", "drafts"},              // no folder derives these: untouched
      {"a1-archive", "Archive", "archive"},
      {"a1-gone", "Gone", "inbox"},
  };
  Stored after = stored();
  EXPECT_EQ(after.size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    ASSERT_TRUE(after.contains(e.id));
    EXPECT_EQ(after[e.id].name, e.name);
    EXPECT_EQ(after[e.id].mailbox_type, e.type);
    EXPECT_EQ(after[e.id].account_id, "a1");
    EXPECT_TRUE(after[e.id].enabled);
  }

  // A second run derives the same ids.
  discover();
  EXPECT_EQ(stored().size(), std::size(expected));
}

TEST_F(FolderCommands, DiscoveryOfAFolderMadeLaterAddsItAlone) {
  discover();
  const std::size_t before = stored().size();
  ASSERT_TRUE(server_->create_folder("INBOX.Rachunki 2026"));
  auto names = discover();
  EXPECT_EQ(names.size(), before + 1);
  Stored after = stored();
  EXPECT_EQ(after.size(), before + 1);
  ASSERT_TRUE(after.contains("a1-inbox_rachunki_2026"));
  EXPECT_EQ(after["a1-inbox_rachunki_2026"].name, "INBOX.Rachunki 2026");
}

TEST_F(FolderCommands, DiscoveryRefusalsAndFailures) {
  add_account("off", "off@example.test", "x", 0, true, /*enabled=*/false);
  add_account("noserver", "noserver@example.test", "x", 0, true, true, /*server=*/"");
  add_account("tls993", "tls993@example.test", "x", 993, /*ssl=*/false);
  add_account("a1", server_->user(), "wrong password");
  auto closed = peers::free_loopback_port();
  ASSERT_TRUE(closed);
  add_account("closed", "closed@example.test", "x", *closed);
  add_account("badport", "badport@example.test", "x", 70000);

  const std::string hint_start = "Błąd synchronizacji skrzynek dla konta ";
  struct Case {
    std::string account;
    std::string prefix;  // the whole text when `whole`
    bool whole;
  };
  const Case cases[] = {
      {"nope", "Nie znaleziono konta o ID: nope", true},
      {"off", "Konto off@example.test jest nieaktywne", true},
      {"noserver",
       "Konto noserver@example.test nie ma serwera IMAP (serwer: ). Do pobierania skrzynek potrzebny jest serwer "
       "IMAP, nie SMTP!",
       true},
      {"tls993", hint_start + "tls993@example.test: Port 993 wymaga włączonego SSL/TLS. ", false},
      {"a1", hint_start + server_->user() + ": Błąd logowania IMAP: ", false},
      {"closed", hint_start + "closed@example.test: Błąd połączenia TCP: ", false},
      {"badport", hint_start + "badport@example.test: Nieprawidłowy port IMAP", false},
  };
  // The hint follows the lower layer's text after one full stop, whether that text ends with its own
  // (the server's "Authentication failed.") or not.
  const std::string hint_end =
      ". Upewnij się, że konfiguracja IMAP jest poprawna (np. serwer imap.example.com, port 993 i poprawne hasło "
      "aplikacji).";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    std::string e = err("sync_mailboxes_from_imap_for_account", {{"accountId", c.account}});
    if (c.whole) EXPECT_EQ(e, c.prefix);
    else EXPECT_TRUE(e.starts_with(c.prefix)) << e;
    if (!c.whole) {
      ASSERT_TRUE(e.ends_with(hint_end)) << e;
      EXPECT_FALSE(e.substr(0, e.size() - hint_end.size()).ends_with(".")) << e;
    }
    EXPECT_EQ(e.find("wrong password"), std::string::npos) << "the password is in no text";
  }
  EXPECT_NE(err("sync_mailboxes_from_imap_for_account", {{"accountId", "a1"}}).find("Authentication failed. Upewnij się"),
            std::string::npos);
  EXPECT_TRUE(stored("a1").empty());
  EXPECT_TRUE(err("sync_mailboxes_from_imap_for_account", nlohmann::json::object())
                  .starts_with("invalid args `accountId` for command `sync_mailboxes_from_imap_for_account`: "));
}

TEST_F(FolderCommands, DiscoveryKeepsWhatItSavedWhenLogoutFails) {
  auto scripted = peers::TlsScriptServer::start(
      pki_->server,
      {peers::send("* OK ready\r\n"), peers::expect("LOGIN"), peers::send("{tag} OK logged in\r\n"),
       peers::expect("LIST \"\" *"),
       peers::send("* LIST (\\Noselect \\HasChildren) \".\" Projekty\r\n* LIST (\\HasNoChildren) \".\" "
                   "Projekty.Alfa\r\n* LIST () \".\" {4}\r\nX\r\nY\r\n{tag} OK done\r\n"),
       peers::expect("SELECT"), peers::send("{tag} NO not selectable\r\n"), peers::expect("SELECT"),
       peers::send("* 0 EXISTS\r\n{tag} OK [READ-WRITE] selected\r\n"), peers::expect("LOGOUT"),
       peers::send("{tag} BAD not now\r\n")});
  ASSERT_TRUE(scripted) << scripted.error();
  add_account("s1", "s1@example.test", "x", (*scripted)->port());

  std::string e = err("sync_mailboxes_from_imap_for_account", {{"accountId", "s1"}});
  EXPECT_TRUE(e.starts_with("Błąd synchronizacji skrzynek dla konta s1@example.test: Błąd wylogowania: ")) << e;
  Stored after = stored("s1");
  ASSERT_EQ(after.size(), 3u) << "the folders that cannot be selected are stored too";
  EXPECT_EQ(after["s1-projekty"].name, "Projekty");
  EXPECT_EQ(after["s1-projekty_alfa"].name, "Projekty.Alfa");
  // A name with a line break is never sent back to the server.
  EXPECT_EQ(after["s1-x__y"].name, "X\r\nY");
  EXPECT_EQ((*scripted)->script_error(), "");
}

TEST_F(FolderCommands, DiscoveryWithoutCurrentUserFailsWithTheStoreText) {
  app_->current_user.set(std::nullopt);
  std::filesystem::remove_all(dir_);
  EXPECT_EQ(err("sync_mailboxes_from_imap_for_account", {{"accountId", "a1"}}),
            "Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy dostępnych.");
}

// ---- the mailbox list ----

TEST_F(FolderCommands, MailboxListCountsUnreadAndFollowsAnotherSessionsChanges) {
  ASSERT_TRUE(server_->create_folder("INBOX.Box"));
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(server_->deliver("INBOX.Box", message("m" + std::to_string(i)), i == 2));
  // A disabled account and a disabled mailbox are counted all the same.
  add_account("a1", server_->user(), server_->password(), 0, true, /*enabled=*/false);
  add_account("a2", "other@example.test", "x");
  add_mailbox("a1-box", "INBOX.Box", "inbox", "a1", /*enabled=*/false);
  add_mailbox("a1-missing", "INBOX.Missing", "archive");  // not on the server: SELECT refused
  add_mailbox("a2-box", "INBOX.Box", "sent", "a2");        // its login is refused

  using Counts = std::map<std::string, std::uint32_t>;
  EXPECT_EQ(unread_counts(), (Counts{{"a1-box", 3}, {"a1-missing", 0}, {"a2-box", 0}}));

  set_seen("INBOX.Box", 1, true);
  set_seen("INBOX.Box", 2, false);
  set_seen("INBOX.Box", 3, true);
  EXPECT_EQ(unread_counts()["a1-box"], 2u);

  // The list keeps the store's order (by type) and its names.
  auto list = ok("get_imap_mailboxes");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "a1-missing");
  EXPECT_EQ(list[0]["name"], "INBOX.Missing");
  EXPECT_EQ(list[2]["id"], "a2-box");
}

TEST_F(FolderCommands, MailboxListWithoutConfigurationOrMailboxes) {
  EXPECT_EQ(ok("get_imap_mailboxes"), nlohmann::json::array()) << "no mailbox: an empty list";
  app_->current_user.set(std::nullopt);
  std::filesystem::remove_all(dir_);
  EXPECT_EQ(ok("get_imap_mailboxes"), nlohmann::json::parse(R"([
      {"id":"inbox","name":"Odebrane","unread_count":0},{"id":"sent","name":"Wysłane","unread_count":0},
      {"id":"drafts","name":"Szkice","unread_count":0},{"id":"trash","name":"Kosz","unread_count":0}])"));
}

TEST_F(FolderCommands, MailboxListCountsNothingForPort993WithoutTls) {
  add_account("a3", "tls@example.test", "x", 993, /*ssl=*/false);
  add_mailbox("a3-inbox", "INBOX", "inbox", "a3");
  EXPECT_EQ(unread_counts(), (std::map<std::string, std::uint32_t>{{"a3-inbox", 0}}));
}

// ---- name refresh ----

TEST_F(FolderCommands, RefreshRenamesTheDefaultsAddsTheRestAndSumsUpFailures) {
  ASSERT_TRUE(server_->create_folder("INBOX.Notatki"));  // a name without a recognised word
  ASSERT_TRUE(server_->create_folder(kPolishFolder));
  add_page_defaults("a1");
  add_mailbox("a1-spam", "Spam", "spam", "a1", /*enabled=*/false);
  add_account("a0", "nobody@example.test", "wrong");  // sorts first; its login is refused
  add_account("a2", "off@example.test", "x", 0, true, /*enabled=*/false);
  add_account("a3", "noserver@example.test", "x", 0, true, true, /*server=*/"");

  std::string summary = refresh();
  const std::string start = "Zaktualizowano 8 skrzynek. Błędy: 1. Szczegóły: Błąd pobierania skrzynek dla konta "
                            "nobody@example.test: Błąd logowania IMAP: ";
  EXPECT_TRUE(summary.starts_with(start)) << summary;
  EXPECT_EQ(summary.find("; "), std::string::npos) << summary;

  struct Expected {
    const char* id;
    const char* name;
    const char* type;
  };
  const Expected expected[] = {
      {"a1-inbox", "INBOX", "inbox"},  // the inbox follows INBOX, whatever else the server lists
      {"a1-sent", "INBOX.Sent", "sent"},
      {"a1-drafts", "INBOX.Drafts", "drafts"},
      {"a1-archive", "INBOX.Archive", "archive"},
      {"a1-trash", "Trash", "trash"},
      {"a1-spam", "Spam", "spam"},  // enabled again
      {"a1-inbox_notatki", "INBOX.Notatki", "inbox"},
      {"a1-inbox_wa_axw-ne", kPolishListed, "inbox"},
  };
  Stored after = stored();
  EXPECT_EQ(after.size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    ASSERT_TRUE(after.contains(e.id));
    EXPECT_EQ(after[e.id].name, e.name);
    EXPECT_EQ(after[e.id].mailbox_type, e.type);
    EXPECT_TRUE(after[e.id].enabled);
  }

  // Again, without the failing account: the same rows, the success form.
  auto db = store();
  ASSERT_TRUE(db.delete_account("a0"));
  EXPECT_EQ(refresh(), "Pomyślnie zaktualizowano 8 skrzynek");
  EXPECT_EQ(stored().size(), std::size(expected));
}

TEST_F(FolderCommands, RefreshRenamesAMailboxWhoseFolderWasRenamedOnce) {
  ASSERT_TRUE(server_->create_folder("INBOX.Old"));
  discover();
  ASSERT_TRUE(server_->remove_folder("INBOX.Old"));
  ASSERT_TRUE(server_->create_folder("INBOX.New"));
  ASSERT_TRUE(server_->create_folder("INBOX.Newer"));
  EXPECT_EQ(refresh(), "Pomyślnie zaktualizowano 8 skrzynek");
  Stored after = stored();
  // One of the two new folders takes over the stale row; the other gets a row of its own.
  ASSERT_TRUE(after.contains("a1-inbox_old"));
  const std::string took = after["a1-inbox_old"].name;
  EXPECT_TRUE(took == "INBOX.New" || took == "INBOX.Newer") << took;
  const std::string other_id = took == "INBOX.New" ? "a1-inbox_newer" : "a1-inbox_new";
  ASSERT_TRUE(after.contains(other_id));
  EXPECT_NE(after[other_id].name, took);
  EXPECT_EQ(after["a1-inbox"].name, "INBOX");
}

TEST_F(FolderCommands, RefreshWithNothingToDo) {
  auto db = store();
  ASSERT_TRUE(db.delete_account("a1"));
  EXPECT_EQ(refresh(), "Pomyślnie zaktualizowano 0 skrzynek");
  add_account("a2", "off@example.test", "x", 0, true, /*enabled=*/false);
  EXPECT_EQ(refresh(), "Pomyślnie zaktualizowano 0 skrzynek");
}

TEST_F(FolderCommands, RefreshJoinsFailuresInTheOrderTheyHappened) {
  auto db = store();
  ASSERT_TRUE(db.delete_account("a1"));
  auto closed = peers::free_loopback_port();
  ASSERT_TRUE(closed);
  add_account("b", "b@example.test", "x", 993, /*ssl=*/false);
  add_account("c", "c@example.test", "x", *closed);
  EXPECT_TRUE(refresh().starts_with(
      "Zaktualizowano 0 skrzynek. Błędy: 2. Szczegóły: Błąd pobierania skrzynek dla konta b@example.test: Port 993 "
      "wymaga włączonego SSL/TLS; Błąd pobierania skrzynek dla konta c@example.test: Błąd połączenia TCP: "));
}

// ---- the IMAP settings test ----

// What the test says of a port that greets in plain text, up to the TLS library's words.
std::string head_of_plain_port(std::uint16_t port) {
  return fmt::format(
      "Błąd połączenia TLS: serwer na porcie {} wita się otwartym tekstem (IMAP bez TLS albo ze STARTTLS), a "
      "połączenie IMAP jest zawsze szyfrowane TLS od pierwszego bajtu, niezależnie od przełącznika SSL/TLS: podaj "
      "port IMAP z TLS (zwykle 993): TLS handshake failed: ",
      port);
}

TEST_F(FolderCommands, ImapTestSucceedsOverTlsWhateverTheSwitch) {
  for (bool ssl : {true, false}) {
    auto text = ok("test_imap_connection", {{"email", server_->user()},
                                            {"password", server_->password()},
                                            {"server", "localhost"},
                                            {"port", server_->port()},
                                            {"ssl", ssl}});
    EXPECT_EQ(text, "✅ Połączenie IMAP z localhost:" + std::to_string(server_->port()) + " dla " + server_->user() +
                        " - OK (znaleziono 6 skrzynek, SSL: " + (ssl ? "true" : "false") + ")");
  }
}

TEST_F(FolderCommands, ImapTestFailureTexts) {
  auto untrusted = peers::TlsScriptServer::start(pki_->untrusted, {peers::send("* OK ready\r\n"), peers::hang()});
  ASSERT_TRUE(untrusted) << untrusted.error();
  auto wrong_host = peers::TlsScriptServer::start(pki_->wrong_host, {peers::send("* OK ready\r\n"), peers::hang()});
  ASSERT_TRUE(wrong_host) << wrong_host.error();
  auto closed = peers::free_loopback_port();
  ASSERT_TRUE(closed);
  // The same server on a port that speaks IMAP in plain text (as 143 does).
  peers::TempDir plain_dir;
  peers::DovecotOptions with_plain;
  with_plain.plain_listener = true;
  auto plain = peers::DovecotServer::start(plain_dir.path(), pki_->server, with_plain);
  ASSERT_TRUE(plain) << plain.error();
  const std::string plain_port_text = head_of_plain_port((*plain)->plain_port());

  const std::string head = "❌ Błąd połączenia IMAP: ";
  struct Case {
    const char* what;
    std::string password;
    std::uint16_t port;
    bool ssl;
    std::string prefix;
  };
  const Case cases[] = {
      {"wrong password", "not the password", server_->port(), true, head + "Błąd logowania IMAP: "},
      {"closed port", server_->password(), *closed, true, head + "Błąd połączenia TCP: "},
      {"untrusted certificate", server_->password(), (*untrusted)->port(), true, head + "Błąd połączenia TLS: "},
      {"certificate for another host", server_->password(), (*wrong_host)->port(), true, head + "Błąd połączenia TLS: "},
      // Whatever the switch says: the connection is TLS from the first byte, and the port is named.
      {"plain-text port, switch on", server_->password(), (*plain)->plain_port(), true, head + plain_port_text},
      {"plain-text port, switch off", server_->password(), (*plain)->plain_port(), false, head + plain_port_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string e = err("test_imap_connection", {{"email", server_->user()},
                                                 {"password", c.password},
                                                 {"server", "localhost"},
                                                 {"port", c.port},
                                                 {"ssl", c.ssl}});
    EXPECT_TRUE(e.starts_with(c.prefix)) << e;
    EXPECT_EQ(e.find(c.password), std::string::npos) << "the password is in no text";
  }
}

TEST_F(FolderCommands, ImapTestArgumentsAreCheckedFirst) {
  nlohmann::json args = {{"email", "e"}, {"password", "p"}, {"server", "localhost"}, {"port", 70000}, {"ssl", true}};
  EXPECT_TRUE(err("test_imap_connection", args).starts_with("invalid args `port` for command `test_imap_connection`"));
  args.erase("ssl");
  args["port"] = 1;
  EXPECT_TRUE(err("test_imap_connection", args).starts_with("invalid args `ssl` for command `test_imap_connection`: "));
}

}  // namespace
}  // namespace velmora
