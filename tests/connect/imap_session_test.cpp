// The client against a real Dovecot started for these tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "connect/imap_client.h"
#include "connect/imap_connect.h"
#include "peers/dovecot_suite.h"
#include "peers/dovecot_server.h"
#include "peers/test_pki.h"

namespace velmora::imap {
namespace {

using namespace std::chrono_literals;

// The subject is also the local part of the Message-ID, so different subjects give different IDs.
// Lines end in CR LF as on the wire, which lets tests compare fetched messages byte for byte.
std::string message(const std::string& subject, const std::string& body = "Hello.\r\n") {
  return "From: Alice <alice@example.test>\r\nTo: tester@example.test\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\n" + body;
}

// One Dovecot serves all tests of the suite. What a test changes therefore stays on the server,
// which is why most tests work in a folder from fresh_folder() and open their own sessions.
class ImapSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto suite = peers::DovecotSuite::start();
    ASSERT_TRUE(suite) << suite.error();
    suite_ = std::move(*suite);
    // Borrowed from suite_, and for that reason cleared before suite_ is released.
    server_ = &suite_->server();
  }
  static void TearDownTestSuite() {
    server_ = nullptr;
    suite_.reset();
  }
  // If the suite could not start, the assertion there leaves server_ null. This check then fails
  // the test before its body uses the pointer.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  ImapAccount account() const { return {server_->user(), server_->password(), "localhost", server_->port()}; }

  // No pause after the handshake keeps the many connections of the suite quick.
  static ConnectOptions quick() {
    ConnectOptions o;
    o.pause_after_handshake = 0ms;
    o.timeouts.io = 10s;
    return o;
  }

  ImapSession connect() {
    auto s = connect_to_imap(account(), quick());
    if (!s) {
      // Thrown, not aborted: the test fails and the server is still stopped.
      throw std::runtime_error(s.error() + "\n" + server_->log());
    }
    return std::move(*s);
  }

  // A folder of its own for each test, so that tests do not see each other's messages.
  std::string fresh_folder(int messages = 0) {
    // Static, so the count runs on across tests: INBOX.T1, INBOX.T2 and so on, with no name used
    // twice in a run.
    static int n = 0;
    std::string name = "INBOX.T" + std::to_string(++n);
    EXPECT_TRUE(server_->create_folder(name));
    // Messages m1, m2 and so on go into a new folder one after another, so they get the UIDs 1, 2
    // and so on, which the tests rely on. EXPECT is used because ASSERT cannot return from a
    // function that has a value to return.
    for (int i = 1; i <= messages; ++i) EXPECT_TRUE(server_->deliver(name, message("m" + std::to_string(i))));
    return name;
  }

  // Sorted here, so that tests compare sets of UIDs and do not depend on the server's order. A
  // failed search is recorded as a test failure before the empty list is returned.
  static std::vector<std::uint32_t> search(ImapSession& s, const SearchCriteria& c) {
    auto uids = s.uid_search(c);
    EXPECT_TRUE(uids) << uids.error();
    if (!uids) return {};
    std::sort(uids->begin(), uids->end());
    return *uids;
  }

  static std::vector<std::string> flags_of(ImapSession& s, std::uint32_t uid) {
    auto got = s.uid_fetch(*UidSet::range(uid, uid), kFetchUid | kFetchFlags);
    EXPECT_TRUE(got) << got.error();
    if (!got || got->size() != 1 || !got->front() || !got->front()->flags) return {"<none>"};
    return *got->front()->flags;
  }

  static bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  }

  static inline std::unique_ptr<peers::DovecotSuite> suite_;
  static inline peers::DovecotServer* server_ = nullptr;
};


TEST_F(ImapSessionTest, LoginCapabilityAndLogout) {
  auto s = connect();
  auto caps = s.capability();
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_TRUE(s.has_capability("IMAP4rev1"));
  // Asked for in lower case on purpose: capability names match without regard to case.
  EXPECT_TRUE(s.has_capability("idle"));
  EXPECT_TRUE(s.has_capability("UIDPLUS"));
  EXPECT_TRUE(s.logout());
  EXPECT_FALSE(s.is_open());
}

TEST_F(ImapSessionTest, ListShowsFoldersWithDelimiter) {
  auto s = connect();
  auto list = s.list("", "*");
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  // Entries are results of their own, so one that cannot be read shows up by itself and does not
  // spoil the whole list.
  for (const auto& e : *list) {
    ASSERT_TRUE(e) << e.error();
    names.push_back(e->name);
    EXPECT_EQ(e->delimiter, '.');
  }
  // Looks for these names in any order and allows others, such as the folders that earlier tests
  // have created.
  for (const char* want : {"INBOX", "INBOX.Sent", "INBOX.Drafts", "INBOX.Archive", "Trash", "Spam"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  EXPECT_TRUE(s.logout());
}

TEST_F(ImapSessionTest, WrongPasswordIsRefusedWithTheServersText) {
  // Builds the session step by step instead of through connect(), so that login() can be given a
  // wrong password and its error kind read from the session afterwards.
  auto socket = TlsSocket::connect_tcp("localhost", server_->port(), 0ms);
  ASSERT_TRUE(socket) << socket.error();
  ASSERT_TRUE(socket->handshake("localhost", Clock::now() + 10s));
  ImapSession s(std::move(*socket), ImapTimeouts{});
  auto ok = s.login(server_->user(), "wrong", 30s);
  ASSERT_FALSE(ok);
  EXPECT_EQ(s.last_error_kind(), ImapErrorKind::refused);
  // rfind() with position 0 finds the text only at the very start, so this is a test for a prefix.
  EXPECT_EQ(ok.error().rfind("LOGIN failed: NO ", 0), 0u) << ok.error();
  EXPECT_NE(ok.error().find("AUTHENTICATIONFAILED"), std::string::npos) << ok.error();
}

TEST_F(ImapSessionTest, SelectReportsCountsAndUidState) {
  std::string folder = fresh_folder(3);
  auto s = connect();
  auto info = s.select(folder);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->exists, 3u);
  // Three deliveries took the UIDs 1 to 3, so the next one is 4.
  EXPECT_EQ(info->uidnext, 4u);
  ASSERT_TRUE(info->uidvalidity);
  EXPECT_NE(*info->uidvalidity, 0u);
  // This is the sequence number of the first unseen message, not a count: all three messages are
  // unseen and the value is still 1.
  EXPECT_EQ(info->unseen, 1u);
  EXPECT_TRUE(has(info->flags, "\\Seen"));
  EXPECT_FALSE(info->read_only);

  // Selecting another folder needs no closing step, and the counts must be those of the new
  // folder, with nothing left from the first.
  auto empty = s.select(fresh_folder());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->exists, 0u);
  EXPECT_EQ(empty->uidnext, 1u);
  EXPECT_TRUE(s.logout());
}

TEST_F(ImapSessionTest, RefusedSelectKeepsTheSessionUsable) {
  auto s = connect();
  auto info = s.select("INBOX.DoesNotExist");
  ASSERT_FALSE(info);
  EXPECT_EQ(s.last_error_kind(), ImapErrorKind::refused);
  EXPECT_EQ(info.error().rfind("SELECT failed: NO", 0), 0u) << info.error();
  EXPECT_TRUE(s.select("INBOX")) << "session must survive a NO";
  EXPECT_TRUE(s.logout());
}

TEST_F(ImapSessionTest, LineBreaksInStringsAreRefusedBeforeSending) {
  auto s = connect();
  // The first name carries a second command after a line break, which the server would run if the
  // name were sent as it is. The others hold a lone LF and a lone CR, since either one is refused
  // by itself.
  for (const char* name : {"INBOX\r\nX1 LOGOUT", "INBOX\nX", "IN\rBOX"}) {
    auto info = s.select(name);
    ASSERT_FALSE(info);
    EXPECT_EQ(s.last_error_kind(), ImapErrorKind::invalid_argument);
    EXPECT_EQ(info.error(), "folder name contains CR, LF or NUL");
    std::vector<std::string> none;
    // APPEND takes a folder name as well and has to apply the same rule.
    EXPECT_FALSE(s.append(name, none, message("x")));
  }
  // Nothing reached the server: the session is in step and still logged in.
  EXPECT_TRUE(s.capability());
  EXPECT_TRUE(s.select("INBOX"));
  EXPECT_TRUE(s.logout());
}

TEST_F(ImapSessionTest, SearchByKeys) {
  std::string folder = fresh_folder(3);
  // Delivered as already read, so this message, UID 4, is in the search for all but not in the one
  // for unseen.
  ASSERT_TRUE(server_->deliver(folder, message("read"), true));
  auto s = connect();
  ASSERT_TRUE(s.select(folder));
  EXPECT_EQ(search(s, SearchCriteria::all()), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(search(s, SearchCriteria::unseen()), (std::vector<std::uint32_t>{1, 2, 3}));
  // An end of nullopt leaves the range open, "3:*" in IMAP terms.
  EXPECT_EQ(search(s, SearchCriteria::uids(*UidSet::range(3, std::nullopt))), (std::vector<std::uint32_t>{3, 4}));
  // "n:*" always matches the highest UID, even when n is above it.
  EXPECT_EQ(search(s, SearchCriteria::uids(*UidSet::range(90, std::nullopt))), (std::vector<std::uint32_t>{4}));
  EXPECT_TRUE(s.logout());

  auto t = connect();
  ASSERT_TRUE(t.select(fresh_folder()));
  // No match is a successful search with an empty list.
  EXPECT_TRUE(search(t, SearchCriteria::all()).empty());
  EXPECT_TRUE(t.logout());
}

TEST_F(ImapSessionTest, FetchHeadersAndBodiesPeekOrMarkSeen) {
  std::string folder = fresh_folder();
  // The body has a blank line of its own, UTF-8 bytes, and an end that looks like a literal
  // announcement followed by the close of a FETCH. It comes back whole only if the client counts
  // bytes and does not search for an end.
  std::string body = "Line one\r\n\r\nZa\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 8-bit {5}\r\n)\r\n";
  std::string raw = message("full", body);
  ASSERT_TRUE(server_->deliver(folder, raw));
  ASSERT_TRUE(server_->deliver(folder, message("second")));
  auto s = connect();
  ASSERT_TRUE(s.select(folder));

  // The answers may come in another order than the UIDs were asked for, so the loop below picks
  // the expected subject by the UID in the entry.
  std::vector<std::uint32_t> both = {2, 1};
  auto headers = s.uid_fetch(*UidSet::of(both), kFetchUid | kFetchFlags | kFetchHeaderPeek);
  ASSERT_TRUE(headers) << headers.error();
  ASSERT_EQ(headers->size(), 2u);
  for (const auto& m : *headers) {
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(m->uid);
    ASSERT_TRUE(m->header);
    EXPECT_FALSE(m->body);
    EXPECT_NE(m->header->find(*m->uid == 1 ? "Subject: full\r\n" : "Subject: second\r\n"), std::string::npos);
    // The header section includes the blank line that ends it.
    EXPECT_EQ(m->header->substr(m->header->size() - 4), "\r\n\r\n");
    EXPECT_FALSE(has(*m->flags, "\\Seen"));
  }

  auto peek = s.uid_fetch(*UidSet::range(1, 1), kFetchBodyPeek);
  ASSERT_TRUE(peek) << peek.error();
  ASSERT_EQ(peek->size(), 1u);
  ASSERT_TRUE(peek->front() && peek->front()->body);
  // The body field holds the entire message, headers included; the text section fetched next holds
  // just what follows the blank line.
  EXPECT_EQ(*peek->front()->body, raw);
  // Read back from the server after the fetch, since the peek form must leave the message unread.
  EXPECT_FALSE(has(flags_of(s, 1), "\\Seen"));

  auto text = s.uid_fetch(*UidSet::range(1, 1), kFetchTextPeek);
  ASSERT_TRUE(text && text->size() == 1 && text->front() && text->front()->text);
  EXPECT_EQ(*text->front()->text, body);

  auto full = s.uid_fetch(*UidSet::range(1, 1), kFetchRfc822);
  ASSERT_TRUE(full) << full.error();
  // This fetch marks the message as seen, and a server may report the new flag in a FETCH response
  // of its own. More than one entry is therefore allowed, and the message is taken from the first.
  ASSERT_TRUE(full->size() >= 1 && full->front() && full->front()->body);
  EXPECT_EQ(*full->front()->body, raw);
  EXPECT_TRUE(has(flags_of(s, 1), "\\Seen"));

  auto header_only = s.uid_fetch(*UidSet::range(2, 2), kFetchRfc822Header);
  ASSERT_TRUE(header_only && header_only->size() == 1 && header_only->front()->header);
  EXPECT_NE(header_only->front()->header->find("Subject: second"), std::string::npos);

  // A UID that no message has is no error for the server: the command succeeds with nothing to
  // return.
  auto missing = s.uid_fetch(*UidSet::range(77, 77), kFetchUid | kFetchFlags);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->empty());
  EXPECT_TRUE(s.logout());
}

TEST_F(ImapSessionTest, StoreAddsRemovesAndReplacesFlags) {
  std::string folder = fresh_folder(2);
  auto s = connect();
  ASSERT_TRUE(s.select(folder));
  std::vector<std::string> seen = {"\\Seen"};
  std::vector<std::string> flagged_junk = {"\\Flagged", "$Junk"};
  ASSERT_TRUE(s.uid_store(*UidSet::range(1, 2), StoreMode::add, seen));
  EXPECT_TRUE(has(flags_of(s, 1), "\\Seen"));
  EXPECT_TRUE(has(flags_of(s, 2), "\\Seen"));
  // Takes the flag from message 2 alone; message 1 is checked afterwards to show that it was left
  // as it was.
  ASSERT_TRUE(s.uid_store(*UidSet::range(2, 2), StoreMode::remove, seen));
  EXPECT_FALSE(has(flags_of(s, 2), "\\Seen"));
  EXPECT_TRUE(has(flags_of(s, 1), "\\Seen"));
  // Replace sets exactly the given flags, so \Seen, which is not among them, has to disappear.
  ASSERT_TRUE(s.uid_store(*UidSet::range(1, 1), StoreMode::replace, flagged_junk));
  auto f = flags_of(s, 1);
  EXPECT_TRUE(has(f, "\\Flagged"));
  EXPECT_TRUE(has(f, "$Junk"));
  EXPECT_FALSE(has(f, "\\Seen"));
  // A UID no message bears changes nothing and is not an error.
  EXPECT_TRUE(s.uid_store(*UidSet::range(999, 999), StoreMode::add, seen));
  // The bracket would close the flag list early and change the command. The kind invalid_argument
  // shows that the client refused it, not the server.
  std::vector<std::string> bad = {"\\Seen)"};
  EXPECT_FALSE(s.uid_store(*UidSet::range(1, 1), StoreMode::add, bad));
  EXPECT_EQ(s.last_error_kind(), ImapErrorKind::invalid_argument);
  EXPECT_TRUE(s.logout());
}

TEST_F(ImapSessionTest, AppendSendsTheMessageByteForByte) {
  std::string folder = fresh_folder();
  auto s = connect();
  // The body holds 8-bit bytes and a line that reads like an untagged response. Neither may be
  // altered on the way in or taken for a server message on the way back.
  std::string raw = "X-Original-Mailbox: inbox\r\n" + message("appended", "caf\xc3\xa9\r\n* 1 EXISTS\r\n");
  std::vector<std::string> seen = {"\\Seen"};
  // APPEND names its target folder, so it works before any folder has been selected.
  ASSERT_TRUE(s.append(folder, seen, raw)) << "append";
  std::vector<std::string> none;
  ASSERT_TRUE(s.append(folder, none, message("plain")));
  auto info = s.select(folder);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->exists, 2u);
  auto got = s.uid_fetch(*UidSet::range(1, 1), kFetchBodyPeek | kFetchFlags);
  ASSERT_TRUE(got && got->size() == 1 && got->front()->body);
  EXPECT_EQ(*got->front()->body, raw);
  EXPECT_TRUE(has(*got->front()->flags, "\\Seen"));
  // The second message was appended without flags and must not take over the \Seen of the first.
  EXPECT_FALSE(has(flags_of(s, 2), "\\Seen"));

  // A folder the server does not have: the server's NO, and the session goes on.
  auto refused = s.append("INBOX.Nowhere", none, message("lost"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(s.last_error_kind(), ImapErrorKind::refused);
  EXPECT_EQ(refused.error().rfind("APPEND failed: NO", 0), 0u) << refused.error();
  // An eight-bit folder name goes as a literal; the server refuses the name itself.
  auto eight_bit = s.append("INBOX.Wys\xc5\x82" "ane", none, message("x"));
  ASSERT_FALSE(eight_bit);
  EXPECT_EQ(s.last_error_kind(), ImapErrorKind::refused) << eight_bit.error();
  EXPECT_TRUE(s.capability());
  EXPECT_TRUE(s.logout());
}

TEST_F(ImapSessionTest, LargeMessageRoundTrips) {
  std::string folder = fresh_folder();
  std::string body;
  // Adds lines until the body reaches 6 MiB, far more than one read or write is likely to carry.
  // The running number makes the lines differ, so a piece that is lost, doubled or out of order
  // would show in the comparison.
  for (int i = 0; body.size() < 6 * 1024 * 1024; ++i) body += "line " + std::to_string(i) + std::string(70, 'x') + "\r\n";
  std::string raw = message("large", body);
  auto s = connect();
  std::vector<std::string> none;
  ASSERT_TRUE(s.append(folder, none, raw));
  ASSERT_TRUE(s.select(folder));
  auto got = s.uid_fetch(*UidSet::range(1, 1), kFetchBodyPeek);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->size() == 1 && got->front() && got->front()->body);
  // Compares inside EXPECT_TRUE, so a failure does not print both messages in full.
  EXPECT_TRUE(*got->front()->body == raw);
  EXPECT_TRUE(s.logout());
}

TEST_F(ImapSessionTest, UidExpungeRemovesOnlyTheGivenMessage) {
  std::string folder = fresh_folder(3);
  auto s = connect();
  ASSERT_TRUE(s.select(folder));
  std::vector<std::string> deleted = {"\\Deleted"};
  // Both 1 and 2 are marked as deleted, but UID EXPUNGE names 1 alone, so 2 has to survive with
  // its mark. The plain EXPUNGE further down then removes whatever is marked, which is 2; message
  // 3 never was.
  ASSERT_TRUE(s.uid_store(*UidSet::range(1, 2), StoreMode::add, deleted));
  ASSERT_TRUE(s.uid_expunge(*UidSet::range(1, 1)));
  EXPECT_EQ(search(s, SearchCriteria::all()), (std::vector<std::uint32_t>{2, 3}));
  ASSERT_TRUE(s.expunge());
  EXPECT_EQ(search(s, SearchCriteria::all()), (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(s.logout());
}

TEST_F(ImapSessionTest, StoreAndExpungeSentWithoutWaitingAreCheckedAtLogout) {
  std::string folder = fresh_folder(2);
  {
    // The scope ends the first session before a second one looks at the result, so what the second
    // sees is the state on the server.
    auto s = connect();
    ASSERT_TRUE(s.select(folder));
    std::vector<std::string> deleted = {"\\Deleted"};
    // True here means that the command was sent, not that the server agreed. The answers to this
    // and to the expunge are still outstanding until logout() reads them.
    ASSERT_TRUE(s.send_uid_store(*UidSet::range(2, 2), StoreMode::add, deleted));
    ASSERT_TRUE(s.send_expunge());
    auto out = s.logout();
    EXPECT_TRUE(out) << out.error();
  }
  auto check = connect();
  ASSERT_TRUE(check.select(folder));
  EXPECT_EQ(search(check, SearchCriteria::all()), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(check.logout());

  // Without a selected folder the server answers BAD to UID STORE; LOGOUT then fails with that answer.
  auto s = connect();
  std::vector<std::string> seen = {"\\Seen"};
  // Sending succeeds even though the server will refuse the command; the refusal can only show up
  // later, at logout().
  ASSERT_TRUE(s.send_uid_store(*UidSet::range(1, 1), StoreMode::add, seen));
  auto out = s.logout();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().rfind("UID STORE failed: BAD", 0), 0u) << out.error();
  // The session is closed even when logout() reports an error from an earlier command.
  EXPECT_FALSE(s.is_open());
}

TEST_F(ImapSessionTest, IdleWakesOnMessageFromSecondSession) {
  std::string folder = fresh_folder(1);
  auto watcher = connect();
  ASSERT_TRUE(watcher.select(folder));
  ASSERT_TRUE(watcher.idle_start());
  EXPECT_TRUE(watcher.is_idle());
  // Refused with the kind `state` and without harm to the running IDLE, as the waits that follow
  // show.
  EXPECT_FALSE(watcher.select("INBOX")) << "no command while in IDLE";
  EXPECT_EQ(watcher.last_error_kind(), ImapErrorKind::state);

  // Running out of time is the normal end of a wait: a success with `woke` false, not a timeout
  // error.
  auto quiet = watcher.idle_wait(300ms);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_FALSE(quiet->woke);

  // The sender opens its own session, because the watcher is busy in IDLE. The delay of 200 ms
  // gives the main thread time to enter its wait, so that the message arrives during it.
  std::thread sender([&] {
    std::this_thread::sleep_for(200ms);
    auto other = connect();
    std::vector<std::string> none;
    EXPECT_TRUE(other.append(folder, none, message("new")));
    EXPECT_TRUE(other.logout());
  });
  auto start = Clock::now();
  auto woke = watcher.idle_wait(20s);
  // Joined before the first assertion. A failed ASSERT returns from the test, and destroying a
  // thread that is still joinable would end the whole program.
  sender.join();
  ASSERT_TRUE(woke) << woke.error();
  EXPECT_TRUE(woke->woke);
  // Half of the 20 s allowed, so the wait must have been ended by the message and not by its
  // limit.
  EXPECT_LT(Clock::now() - start, 10s);
  // The folder held one message, so the new total that the server reports is 2. Other responses
  // may come with it, hence the search through all of them.
  bool exists = std::any_of(woke->responses.begin(), woke->responses.end(),
                            [](const Response& r) { return r.name == "EXISTS" && r.number == 2u; });
  EXPECT_TRUE(exists);

  // Still in the same IDLE: a second quiet wait, then DONE.
  auto again = watcher.idle_wait(200ms);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->woke);
  // After DONE the same session takes ordinary commands again, and the folder is still selected:
  // the search right after it finds both messages.
  ASSERT_TRUE(watcher.idle_done());
  EXPECT_FALSE(watcher.is_idle());
  EXPECT_EQ(search(watcher, SearchCriteria::all()), (std::vector<std::uint32_t>{1, 2}));

  // idle() covers start, wait and DONE in one call, so logout() can follow with no idle_done() in
  // between.
  auto whole = watcher.idle(200ms);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->woke);
  EXPECT_TRUE(watcher.logout());
}

}  // namespace
}  // namespace velmora::imap
