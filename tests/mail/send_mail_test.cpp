// Sending against a real SMTP server (aiosmtpd) and a real Dovecot: what arrives and with which envelope,
// the local copy, the Sent copy, the TLS and login rules, the settings test and drafts.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "common/base64.h"
#include "common/clock_text.h"
#include "connect/imap_connect.h"
#include "support/command_fixture.h"
#include "support/credential_cases.h"
#include "database/database.h"
#include "mail/imap_mail.h"
#include "parsermime/attachments.h"
#include "parsermime/header_fields.h"
#include "peers/dovecot_suite.h"
#include "peers/dovecot_server.h"
#include "peers/mail_reader.h"
#include "peers/smtp_server.h"
#include "peers/test_pki.h"
#include "mail/local_sent_copy.h"
#include "mail/send_mail.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using peers::SmtpMode;

// Sends mails, tests SMTP settings and files drafts through the commands, then compares what each
// end holds: the bytes and envelope an SMTP server received, the row in the local store and the
// message filed on the IMAP server. The servers run for the whole suite, so their messages pile up
// from test to test; tests take a count beforehand or search by subject or Message-ID. A send
// leaves a background task that files the Sent copy, so tests wait for the pool to go idle before
// they read the Sent folder.
bool all_7bit(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The value of a message's first header of that name, unfolded ("" when it has none).
std::string header_of(std::string_view message, std::string_view name) {
  // One name is asked for, so the result has one slot. A message without the header and a message
  // whose headers could not be read both give "", which matters where a test expects "": it cannot
  // tell the two apart.
  auto values = first_header_values(message, std::array<std::string_view, 1>{name});
  return values && values->at(0) ? *values->at(0) : "";
}

class SendMail : public testing::CommandTest {
 protected:
  // The suite has to stand first, because the SMTP servers take their directory, certificates and
  // login from it. The same login therefore works for IMAP and SMTP, which lets one account record
  // serve both.
  static void SetUpTestSuite() {
    // The proxy in front of Dovecot can play a server that does not tell the UIDs it gives (no UIDPLUS).
    auto suite = peers::DovecotSuite::start({}, {.fault_proxy = true});
    // A failed assertion returns from here with the server pointers still null; SetUp looks at
    // them, so each test then stops with a failure and does not use a null pointer.
    ASSERT_TRUE(suite) << suite.error();
    suite_ = std::move(*suite);
    pki_ = &suite_->pki();
    imap_ = &suite_->server();
    // Throws where a fatal assertion cannot be used, since the lambda returns a value. release()
    // hands the server over as a raw pointer, owned by the static member until TearDownTestSuite
    // deletes it.
    auto start = [](SmtpMode mode, const peers::CertAndKey& cert) {
      auto s = peers::SmtpServer::start(suite_->dir(), cert, mode, imap_->user(), imap_->password());
      if (!s) throw std::runtime_error(s.error());
      return s->release();
    };
    starttls_ = start(SmtpMode::kStartTls, pki_->server);
    implicit_ = start(SmtpMode::kImplicit, pki_->server);
    plain_ = start(SmtpMode::kNoStartTls, pki_->server);
    noauth_ = start(SmtpMode::kNoAuth, pki_->server);
    // Started last, so when this pointer is set the four before it are set as well; SetUp relies
    // on that and checks this one alone. A server added later belongs above this line, or the
    // check has to move.
    untrusted_ = start(SmtpMode::kStartTls, pki_->untrusted);
  }
  static void TearDownTestSuite() {
    // The SMTP servers go before the suite whose directory they were started in. Deleting a null
    // pointer does nothing, so this also works after a start that broke off halfway. imap_ and
    // pki_ point into the suite and are cleared before it is destroyed.
    for (auto* s : {starttls_, implicit_, plain_, noauth_, untrusted_}) delete s;
    imap_ = nullptr;
    pki_ = nullptr;
    suite_.reset();
  }

  void SetUp() override {
    ASSERT_NE(imap_, nullptr);
    ASSERT_NE(untrusted_, nullptr);
    CommandTest::SetUp();
    // Has to be the user whose store store() opens: the tests write the account there, and the
    // commands must find it there. The account saved next is the default one, STARTTLS on the
    // server with the trusted certificate.
    app_->current_user.set("u1");
    use_smtp(starttls_->port(), false);
  }

  // Opens the database anew on each call, so a test reads what the commands have written without
  // sharing a handle with them. It throws on failure because it returns a value and cannot use a
  // fatal assertion.
  DatabaseManager store() {
    auto db = DatabaseManager::open(app_->paths, std::string("u1"));
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }

  // The account "a1": Dovecot for IMAP (or what stands at `imap_port`), the given SMTP port; the same login
  // for both.
  void use_smtp(std::optional<std::int32_t> port, bool ssl, std::string password = "", std::uint16_t imap_port = 0) {
    AccountRecord a;
    a.id = "a1";
    a.email = imap_->user();
    // An empty password stands for the server's real one. A given one replaces it for IMAP as well
    // as SMTP, since the account has a single password.
    a.password = password.empty() ? imap_->password() : password;
    a.server = "localhost";
    a.port = imap_port ? imap_port : imap_->port();
    // Without a port the SMTP server name stays unset too, which makes an account with no SMTP
    // settings; RequestFaultsSendAndStoreNothing uses that. The port is 32 bits wide here, so a
    // value such as 70000 can be stored.
    if (port) {
      a.smtp_server = "localhost";
      a.smtp_port = *port;
    }
    a.smtp_ssl = ssl;
    auto db = store();
    // The id is "a1" each time, so a later call changes the account that SetUp has saved and does
    // not add a second one. Tests switch servers this way in the middle of a run.
    ASSERT_TRUE(db.save_account(a));
  }
  // The id is what commands take as `mailboxId`, the name is the folder on the server, and the
  // type is the role, such as "sent" or "drafts". The folder itself is not created here, so a name
  // the server lacks can be configured on purpose.
  void configure(const std::string& id, const std::string& name, const std::string& type) {
    auto db = store();
    ASSERT_TRUE(db.save_mailbox(MailboxRecord{id, name, type, "a1", true, "", ""}));
  }

  // The refresh of a mailbox after sending, as the page makes it: the server's listing, each mail stored
  // with what the store already knows of it (its verdict and credential mark; the store keeps its content).
  void refresh_as_the_page(const std::string& mailbox_id, const std::string& type) {
    auto listed = ok("get_imap_mails", {{"mailboxId", mailbox_id}, {"accountEmail", imap_->user()}, {"limit", 50}});
    for (const auto& m : listed) {
      auto db = store();
      auto known = db.get_mail_by_id(m["id"]);
      ASSERT_TRUE(known) << known.error();
      // Two levels of optional: the outer one is empty when the mail is not stored yet, the inner
      // one when it is stored without a verdict. Both give null, and a mail that is not stored
      // goes in with ai_sensitive false.
      nlohmann::json verdict = *known && (*known)->sender_type ? nlohmann::json(*(*known)->sender_type) : nullptr;
      ok("save_mail_to_db", {{"mail", {{"id", m["id"]}, {"subject", m["subject"]}, {"from_email", m["from"]},
                                       {"to_email", m["to"]}, {"date", m["date"]}, {"content", m["content"]},
                                       {"preview", m["preview"]}, {"unread", m["unread"]}, {"mailbox_type", type},
                                       {"account_email", imap_->user()}, {"original_mailbox", nullptr},
                                       {"sender_type", verdict}, {"ai_sensitive", *known && (*known)->ai_sensitive},
                                       {"created_at", ""}, {"updated_at", ""}}}});
    }
  }
  // sent_locally() returns a vector by value that lives as long as the loop, so the matching rows
  // can be moved out of it.
  std::vector<MailRecord> sent_with(const std::string& subject) {
    std::vector<MailRecord> out;
    for (MailRecord& m : sent_locally())
      if (m.subject == subject) out.push_back(std::move(m));
    return out;
  }
  // The UIDs and flags of the Sent folder's messages of that subject.
  std::map<std::uint32_t, std::vector<std::string>> copies_of(const std::string& subject) {
    // Connects to Dovecot directly and not to the account's configured port, so the folder can be
    // read even while the account points at a closed port or at the proxy.
    imap::ConnectOptions o;
    o.pause_after_handshake = 0ms;
    auto s = imap::connect_to_imap({imap_->user(), imap_->password(), "localhost", imap_->port()}, o);
    if (!s) throw std::runtime_error(s.error());
    std::map<std::uint32_t, std::vector<std::string>> out;
    EXPECT_TRUE(s->select("INBOX.Sent"));
    // The range from 1 with an open end covers the whole folder. The header is fetched with a
    // peek, because a plain fetch would set \Seen on the message and spoil the very flag the tests
    // look at.
    auto items = s->uid_fetch(*imap::UidSet::range(1, std::nullopt),
                              imap::kFetchUid | imap::kFetchFlags | imap::kFetchHeaderPeek);
    for (const auto& i : items ? *items : std::vector<Result<imap::FetchData>>{}) {
      // Matches the raw header line with its line ends on both sides, so "Sent once" would not
      // match "Sent once, told". It works for subjects that go out as plain ASCII; one with Polish
      // letters is encoded in the header and would not be found.
      if (!i || !i->uid || !i->header || i->header->find("\r\nSubject: " + subject + "\r\n") == std::string::npos)
        continue;
      // Makes the entry before any flag is added, so a copy without flags still counts as a copy.
      // The map is ordered by UID, so begin() is the oldest match.
      auto& flags = out[*i->uid];
      // \Recent is set by the server for the session and says nothing about how the message was
      // filed, so it is left out and the rest can be compared with exactly {"\\Seen"}.
      for (const std::string& f : i->flags ? *i->flags : std::vector<std::string>{})
        if (f != "\\Recent") flags.push_back(f);
    }
    EXPECT_TRUE(s->logout());
    return out;
  }

  // Lists at most 100 rows of the type "sent", enough for the largest test here with its 20 sends.
  // A failed read marks the test as failed and gives an empty list, so the caller can go on.
  std::vector<MailRecord> sent_locally() {
    auto db = store();
    auto mails = db.get_mails("sent", imap_->user(), 100);
    EXPECT_TRUE(mails) << mails.error();
    return mails ? *mails : std::vector<MailRecord>{};
  }

  // Every message of a folder, whole.
  std::vector<std::string> folder_messages(const std::string& folder) {
    imap::ConnectOptions o;
    o.pause_after_handshake = 0ms;
    auto s = imap::connect_to_imap({imap_->user(), imap_->password(), "localhost", imap_->port()}, o);
    if (!s) throw std::runtime_error(s.error());
    std::vector<std::string> out;
    // A folder that cannot be selected gives an empty list and no failure. That is how a test can
    // ask about "INBOX.Missing", but it also means that a count of 0 does not prove the folder
    // exists.
    if (!s->select(folder)) return out;
    // Reads with a peek so that looking at a folder does not mark its mails as read. Tests take
    // the last element as the newest message, the one with the highest UID.
    auto items = s->uid_fetch(*imap::UidSet::range(1, std::nullopt), imap::kFetchUid | imap::kFetchBodyPeek);
    if (items)
      for (const auto& item : *items)
        if (item && item->body) out.push_back(*item->body);
    EXPECT_TRUE(s->logout());
    return out;
  }

  // Fills in a valid request and lets the overrides replace whole fields by name. "cc" and
  // "attachments" are not among the defaults, so a plain request() also tests that both may be
  // left out.
  nlohmann::json request(nlohmann::json overrides = nlohmann::json::object()) {
    nlohmann::json r = {{"to", "bob@example.test"}, {"subject", "Hello"}, {"body", "Body."}, {"account_id", "a1"}};
    if (overrides.is_object()) r.update(overrides);
    return r;
  }

  // Owns the IMAP server, the certificates and the proxy; pki_ and imap_ are borrowed from it. The
  // SMTP servers below are owned by their raw pointers and deleted in TearDownTestSuite.
  static inline std::unique_ptr<peers::DovecotSuite> suite_;
  static inline const peers::TestPki* pki_ = nullptr;
  static inline peers::DovecotServer* imap_ = nullptr;
  static peers::SmtpServer *starttls_, *implicit_, *plain_, *noauth_, *untrusted_;
};

peers::SmtpServer* SendMail::starttls_ = nullptr;
peers::SmtpServer* SendMail::implicit_ = nullptr;
peers::SmtpServer* SendMail::plain_ = nullptr;
peers::SmtpServer* SendMail::noauth_ = nullptr;
peers::SmtpServer* SendMail::untrusted_ = nullptr;

// Two mails sent in one millisecond get local copies of their own (the second replaced the first).
TEST(LocalSentCopyId, EachSendGetsItsOwnMillisecond) {
  // The cases depend on their order, as the function remembers the last value it gave. Asked three
  // times for base it gives base, base + 1 and base + 2; base - 10 lies behind that and gets base
  // + 3; base + 10 lies ahead and is given as asked, and asking again gives base + 11.
  const std::int64_t base = 4102444800000;  // beyond any clock this test meets
  struct Case {
    std::int64_t asked, given;
  } cases[] = {{base, base}, {base, base + 1}, {base, base + 2}, {base - 10, base + 3}, {base + 10, base + 10},
               {base + 10, base + 11}};
  for (const Case& c : cases) {
    const std::int64_t got = unique_local_copy_ms(c.asked);
    EXPECT_EQ(got, c.given) << c.asked;
    EXPECT_TRUE(is_local_sent_copy_id("me@x.test", local_sent_copy_id("me@x.test", got)));
  }
}

TEST_F(SendMail, MailWithAttachmentsArrivesWithItsEnvelopeAndBothCopies) {
  // A configured Sent folder the server does not have comes first; the copy goes to the next candidate.
  configure("a1-sent-missing", "INBOX.Missing", "sent");
  // Holds a control byte and 0xFF, which is not valid UTF-8, so the file survives only if it is
  // carried as bytes and encoded for the way.
  const std::string pdf = "%PDF-1.4 \x01\x02\xff binary";
  // A line with a lone dot ends the message in SMTP unless the client doubles it on the way (RFC
  // 5321). If that went wrong, the text after it would be missing from the received message.
  const std::string body = "Zażółć gęślą jaźń.\nSecond line.\n.\nAfter a lone dot.";
  const std::size_t before = starttls_->received().size();
  const std::size_t sent_before = folder_messages("INBOX.Sent").size();
  // The recipients mix both separators and end in a comma: the empty piece after it must be
  // dropped and not refused as a bad address. The cc has blanks around it and a name with Polish
  // letters.
  auto reply = ok("send_mail",
                  {{"mailData",
                    request({{"to", "Bob Nowak <bob@example.test>; carol@example.test,"},
                             {"cc", " Dąbrowski Łukasz <dave@example.test> "},
                             {"subject", "Raport: żółw"},
                             {"body", body},
                             {"attachments",
                              {{{"filename", "raport ł.pdf"}, {"content_type", "application/pdf"},
                                {"content", base64_encode(pdf)}},
                               {{"filename", "notes.txt"}, {"content_type", ""}, {"content", "QQ=="}}}}})}});
  ASSERT_TRUE(reply.is_string());
  EXPECT_TRUE(std::regex_match(reply.get<std::string>(), std::regex("message-[0-9]{10,}"))) << reply;

  auto received = starttls_->received();
  ASSERT_EQ(received.size(), before + 1);
  const auto& got = received.back();
  EXPECT_EQ(got.envelope["mail_from"], imap_->user());
  // The envelope takes bare addresses without names, those of To first and then those of Cc, in
  // the order typed.
  EXPECT_EQ(got.envelope["rcpt_tos"],
            nlohmann::json::array({"bob@example.test", "carol@example.test", "dave@example.test"}));
  EXPECT_EQ(got.envelope["authenticated"], true);
  // Polish text and binary files included, the message on the wire is 7-bit, so it does not depend
  // on a server that accepts 8-bit mail.
  EXPECT_TRUE(all_7bit(got.bytes)) << got.bytes;
  EXPECT_EQ(got.bytes.find("Bcc"), std::string::npos);
  ImapMail parsed = parse_imap_message(got.bytes, 1, imap_->user(), "x", "x", std::nullopt, true, false);
  EXPECT_EQ(parsed.subject, "Raport: żółw");
  EXPECT_NE(parsed.to.find("Bob Nowak"), std::string::npos) << parsed.to;
  EXPECT_NE(got.bytes.find("Cc:"), std::string::npos);
  EXPECT_NE(got.bytes.find("dave@example.test"), std::string::npos);
  EXPECT_NE(got.bytes.find("multipart/mixed"), std::string::npos);
  EXPECT_NE(got.bytes.find("Content-Type: application/pdf; name"), std::string::npos) << got.bytes;
  EXPECT_NE(got.bytes.find("filename*="), std::string::npos) << "non-ASCII file name encoded by RFC 2231";
  // Both files arrive byte for byte.
  const auto files = parse_attachments_from_mime(got.bytes);
  ASSERT_EQ(files.size(), 2u) << got.bytes;
  EXPECT_EQ(std::string(files[0].data.begin(), files[0].data.end()), pdf);
  // "QQ==" is base64 for the single byte "A". The empty content type of this file is expected
  // below as application/octet-stream.
  EXPECT_EQ(std::string(files[1].data.begin(), files[1].data.end()), "A");
  EXPECT_NE(got.bytes.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << got.bytes;
  EXPECT_NE(got.bytes.find("filename=notes.txt"), std::string::npos) << got.bytes;
  EXPECT_NE(got.bytes.find("Date: "), std::string::npos);

  auto local = sent_locally();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_TRUE(local[0].id.starts_with(imap_->user() + "-sent-local-")) << local[0].id;
  // The local row keeps the recipients as they were typed, trailing comma included, while the
  // headers sent and filed have them joined by commas in their proper form.
  EXPECT_EQ(local[0].to_email, "Bob Nowak <bob@example.test>; carol@example.test,");
  EXPECT_EQ(local[0].from_email, imap_->user());
  EXPECT_EQ(local[0].sender_type, "human");
  EXPECT_FALSE(local[0].unread);
  auto db = store();
  auto full = db.get_mail_by_id(local[0].id);
  ASSERT_TRUE(full && *full);
  // The local row is a message of its own text, with the Message-ID the server received.
  const std::string message_id = header_of(got.bytes, "Message-ID");
  // 32 hex digits and the domain of the sender's address. The value is then looked for in the
  // local row and the Sent copy, so it ties the three together.
  EXPECT_TRUE(std::regex_match(message_id, std::regex("<[0-9a-f]{32}@example\\.test>"))) << got.bytes;
  EXPECT_EQ(header_of((*full)->content, "Message-ID"), message_id) << (*full)->content;
  // The body was typed with LF line ends and is stored with CRLF. ends_with below also shows that
  // no line end is added after the last line.
  const std::string crlf_body = "Zażółć gęślą jaźń.\r\nSecond line.\r\n.\r\nAfter a lone dot.";
  EXPECT_NE((*full)->content.find("\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                                  crlf_body),
            std::string::npos);
  EXPECT_TRUE((*full)->content.ends_with("\r\n\r\n" + crlf_body));

  app_->pool().wait_idle();  // the Sent-copy task
  auto copies = folder_messages("INBOX.Sent");
  // Exactly one more: the folder the server lacks was tried first and refused, and the copy then
  // went to INBOX.Sent although no mailbox record names it.
  ASSERT_EQ(copies.size(), sent_before + 1);
  const std::string& copy = copies.back();
  // The Sent copy lists the recipients with a comma where a semicolon was typed and without the
  // empty last piece. The Cc name has Polish letters, so its header has to start with an encoded
  // word.
  EXPECT_TRUE(copy.starts_with("From: " + imap_->user() + "\r\nTo: Bob Nowak <bob@example.test>, carol@example.test"
                               "\r\nCc: =?"))
      << copy;
  // Just the header block is 7-bit here: unlike the message sent over SMTP, the filed copy has its
  // body in raw 8-bit UTF-8.
  EXPECT_TRUE(all_7bit(copy.substr(0, copy.find("\r\n\r\n"))));
  // Dovecot stores lines with LF and hands them back with CRLF.
  EXPECT_TRUE(copy.ends_with("\r\n\r\nZażółć gęślą jaźń.\r\nSecond line.\r\n.\r\nAfter a lone dot.")) << copy;
  // The copy says its body is UTF-8: without a charset other clients of the account show it garbled.
  EXPECT_NE(copy.find("\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nZażółć"),
            std::string::npos)
      << copy;
  EXPECT_EQ(header_of(copy, "Message-ID"), message_id);
  EXPECT_EQ(parse_imap_message(copy, 1, "", "", "", std::nullopt, true, false).subject, "Raport: żółw");
  EXPECT_TRUE(folder_messages("INBOX.Missing").empty());
}

// The Sent copy is filed read, and the local copy gives way to it once it is filed: the refresh after sending
// and the Sent folder's sync list one read row for the mail, the copy's. A server that does not tell the
// copy's UID has it found by its header. While no copy is filed, the local copy stays.
TEST_F(SendMail, OneReadRowPerSentMail) {
  configure("a1-sent", "INBOX.Sent", "sent");
  for (bool uid_told : {true, false}) {
    SCOPED_TRACE(uid_told ? "with APPENDUID" : "without APPENDUID");
    // The account's IMAP traffic goes through the proxy, which can take the APPENDUID code out of
    // the server's answers; an empty string takes nothing out. The test's own look at the folder
    // goes to Dovecot directly.
    use_smtp(starttls_->port(), false, "", suite_->proxy().port());
    suite_->proxy().strip_response_code(uid_told ? "" : "APPENDUID");
    // The subjects differ between the two rounds because both copies stay in the same folder, and
    // each round has to count its own alone.
    const std::string subj = uid_told ? "Sent once, told" : "Sent once, found";
    ok("send_mail", {{"mailData", request({{"subject", subj}})}});
    app_->pool().wait_idle();  // the Sent-copy task
    suite_->proxy().strip_response_code("");

    auto copies = copies_of(subj);
    ASSERT_EQ(copies.size(), 1u);
    const auto& [uid, flags] = *copies.begin();
    EXPECT_EQ(flags, std::vector<std::string>{"\\Seen"});
    // The id of a filed copy is made of account, type and UID, the same form the listing and the
    // sync give it. Because the ids agree, both passes meet the existing row and do not add a
    // second one.
    const std::string copy_id = imap_->user() + "-sent-" + std::to_string(uid);
    // Pass 0 does what the page does after a send, pass 1 runs the folder's sync over the same
    // store. Both have to leave one row, read, under the copy's id.
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 0) refresh_as_the_page("a1-sent", "sent");
      if (pass == 1) {
        auto r = ok("bidirectional_sync_mails", {{"mailboxId", "a1-sent"}, {"accountEmail", imap_->user()}});
        EXPECT_EQ(r["errors"], nlohmann::json::array()) << r;
      }
      auto rows = sent_with(subj);
      ASSERT_EQ(rows.size(), 1u) << pass;
      EXPECT_EQ(rows[0].id, copy_id);
      EXPECT_FALSE(rows[0].unread);
    }
  }

  // No copy can be filed (the IMAP server is gone): the local copy is the mail's one row.
  auto closed = peers::free_loopback_port();
  ASSERT_TRUE(closed);
  use_smtp(starttls_->port(), false, "", *closed);
  ok("send_mail", {{"mailData", request({{"subject", "Sent, no copy"}})}});
  app_->pool().wait_idle();
  // The refresh has to succeed with the IMAP server away, and it must not remove the local row or
  // mark it unread.
  refresh_as_the_page("a1-sent", "sent");
  auto rows = sent_with("Sent, no copy");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].id.starts_with(imap_->user() + "-sent-local-")) << rows[0].id;
  EXPECT_FALSE(rows[0].unread);

  // The server is back: the Sent folder's sync files the copy, read, with the Message-ID the mail was sent
  // with, and the copy's row is the mail's one row, also after the next sync.
  use_smtp(starttls_->port(), false);
  std::string message_id;
  {
    auto db = store();
    auto local = db.get_mail_by_id(rows[0].id);
    ASSERT_TRUE(local && *local);
    // Remembered before the sync, because the local row gives way to the copy's row there and its
    // id is gone afterwards. An empty value would make the final count meaningless, hence the
    // fatal check.
    message_id = header_of((*local)->content, "Message-ID");
    ASSERT_FALSE(message_id.empty()) << (*local)->content;
  }
  // The first pass files the missing copy, the second must recognise it and file nothing more.
  // Both expect one message on the server and one row, named by the UID that message got.
  for (int pass = 0; pass < 2; ++pass) {
    auto r = ok("bidirectional_sync_mails", {{"mailboxId", "a1-sent"}, {"accountEmail", imap_->user()}});
    EXPECT_EQ(r["errors"], nlohmann::json::array()) << r;
    auto copies = copies_of("Sent, no copy");
    ASSERT_EQ(copies.size(), 1u) << pass;
    EXPECT_EQ(copies.begin()->second, std::vector<std::string>{"\\Seen"});
    auto now = sent_with("Sent, no copy");
    ASSERT_EQ(now.size(), 1u) << pass;
    EXPECT_EQ(now[0].id, imap_->user() + "-sent-" + std::to_string(copies.begin()->first));
    EXPECT_FALSE(now[0].unread);
  }
  // Counts by Message-ID over the whole folder, so a second copy would be noticed even if its
  // subject differed.
  auto filed = folder_messages("INBOX.Sent");
  EXPECT_EQ(std::count_if(filed.begin(), filed.end(),
                          [&](const std::string& m) { return header_of(m, "Message-ID") == message_id; }),
            1);
}

// One Message-ID per message, made once: what the SMTP server receives, the copy in the Sent folder and the
// local row carry the same one, and no two messages share it (mail, the settings test's message, drafts).
TEST_F(SendMail, EveryCopyOfAMessageCarriesItsOneMessageId) {
  configure("a1-sent", "INBOX.Sent", "sent");
  constexpr int kSends = 20;
  // Collects the Message-IDs of the mails, then of the settings test and the drafts.
  // insert().second is false when the id is already there, so a repeat between any two of them
  // fails the test.
  std::set<std::string> ids;
  const std::size_t before = starttls_->received().size();
  for (int i = 0; i < kSends; ++i) {
    const std::string subject = fmt::format("Numbered {}", i);
    ok("send_mail", {{"mailData", request({{"subject", subject}})}});
    // The Sent-copy task may or may not have run by now, so the row can still be the local one or
    // already the copy's. Looking it up by subject finds it in both states, and the Message-ID has
    // to be there in both.
    auto rows = sent_with(subject);
    ASSERT_EQ(rows.size(), 1u);
    auto db = store();
    auto row = db.get_mail_by_id(rows[0].id);
    ASSERT_TRUE(row && *row);
    const std::string id = header_of((*row)->content, "Message-ID");
    EXPECT_TRUE(ids.insert(id).second) << id;
  }
  app_->pool().wait_idle();  // the Sent-copy tasks
  auto received = starttls_->received();
  ASSERT_EQ(received.size(), before + kSends);
  std::map<std::string, std::string> sent_copies;  // subject -> Message-ID of the Sent folder's copy
  // Messages of earlier tests are in this folder as well; they land under other subjects and do no
  // harm. The "Numbered" subjects are plain ASCII, so the raw header value can serve as the key.
  for (const std::string& m : folder_messages("INBOX.Sent")) sent_copies[header_of(m, "Subject")] = header_of(m, "Message-ID");
  for (int i = 0; i < kSends; ++i) {
    SCOPED_TRACE(i);
    // The sends ran one after another, so message number `before + i` on the server belongs to
    // subject i.
    const std::string& got = received[before + i].bytes;
    const std::string id = header_of(got, "Message-ID");
    EXPECT_EQ(ids.count(id), 1u) << got;
    // For a subject with no copy, operator[] gives "", which cannot equal the id just found in the
    // set; a missing copy therefore fails here.
    EXPECT_EQ(sent_copies[fmt::format("Numbered {}", i)], id);
    // The local row gave way to the copy and kept its text: still the same id.
    auto rows = sent_with(fmt::format("Numbered {}", i));
    ASSERT_EQ(rows.size(), 1u);
    auto db = store();
    auto row = db.get_mail_by_id(rows[0].id);
    ASSERT_TRUE(row && *row);
    EXPECT_FALSE(rows[0].id.starts_with(imap_->user() + "-sent-local-")) << rows[0].id;
    EXPECT_EQ(header_of((*row)->content, "Message-ID"), id);
  }

  // The settings test really sends a message, and it is the last one this server received.
  ok("test_smtp_connection", {{"email", imap_->user()}, {"password", imap_->password()}, {"server", "localhost"},
                              {"port", starttls_->port()}, {"ssl", false}});
  const std::string test_id = header_of(starttls_->received().back().bytes, "Message-ID");
  EXPECT_TRUE(std::regex_match(test_id, std::regex("<[0-9a-f]{32}@example\\.test>"))) << test_id;
  EXPECT_TRUE(ids.insert(test_id).second);

  configure("a1-drafts", "INBOX.Drafts", "drafts");
  for (int i = 0; i < 2; ++i)  // in the same second, each its own
    ok("save_draft_mail", {{"accountEmail", imap_->user()}, {"to", "bob@example.test"}, {"cc", ""},
                           {"subject", "Draft id"}, {"body", "b"}});
  // Counted because a loop that finds no matching draft would pass without having compared
  // anything.
  int drafts = 0;
  for (const std::string& m : folder_messages("INBOX.Drafts")) {
    if (header_of(m, "Subject") != "Draft id") continue;
    ++drafts;
    const std::string id = header_of(m, "Message-ID");
    EXPECT_TRUE(std::regex_match(id, std::regex("<[0-9a-f]{32}@example\\.test>"))) << m;
    EXPECT_TRUE(ids.insert(id).second) << id;
  }
  EXPECT_EQ(drafts, 2);
}

// A reply carries In-Reply-To and References of the stored mail it answers, in every copy of it; without
// the original's Message-ID in the store it goes out as a mail of its own.
TEST_F(SendMail, ReplyNamesTheMailItAnswers) {
  // Stores an inbox mail straight into the database, so the reply finds its original there without
  // IMAP. The given headers come first and have to end in CRLF, because From follows them
  // directly.
  auto keep = [this](const std::string& id, const std::string& headers) {
    MailRecord m;
    m.id = id;
    m.subject = "Question";
    m.from_email = "bob@example.test";
    m.to_email = imap_->user();
    m.date = "Mon, 01 Dec 2025 10:00:00 +0000";
    m.content = headers + "From: bob@example.test\r\nSubject: Question\r\n\r\nWhat now?\r\n";
    m.mailbox_type = "inbox";
    m.account_email = imap_->user();
    auto db = store();
    ASSERT_TRUE(db.save_mail(m));
  };
  const std::string inbox = imap_->user() + "-inbox-";
  // References is folded over two lines here. The reply has to unfold it and join the ids with
  // single spaces.
  keep(inbox + "7", "Message-ID: <q2@example.test>\r\nReferences: <q0@example.test>\r\n <q1@example.test>\r\n");
  keep(inbox + "8", "X-No-Id: yes\r\n");
  struct Case {
    const char* name;
    nlohmann::json answered;  // the command's inReplyToMailId, null: left out
    std::string in_reply_to, references;
  };
  // A reply's References are those of the original followed by the original's own Message-ID: q0
  // and q1 from its header, then q2. In-Reply-To is q2 alone. Where the id cannot be found, both
  // headers are absent, which header_of gives as "".
  const Case cases[] = {
      {"reply to a mail with its thread", inbox + "7", "<q2@example.test>",
       "<q0@example.test> <q1@example.test> <q2@example.test>"},
      {"original without a Message-ID", inbox + "8", "", ""},
      {"original not in the store", inbox + "99", "", ""},
      {"no original named", nullptr, "", ""},
  };
  configure("a1-sent", "INBOX.Sent", "sent");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string subject = std::string("Re: ") + c.name;
    nlohmann::json args = {{"mailData", request({{"subject", subject}})}};
    // For the null case the argument is left out altogether, so it also shows that the command
    // takes `inReplyToMailId` as optional.
    if (!c.answered.is_null()) args["inReplyToMailId"] = c.answered;
    const std::size_t before = starttls_->received().size();
    ok("send_mail", args);
    auto received = starttls_->received();
    ASSERT_EQ(received.size(), before + 1);
    const std::string& got = received.back().bytes;
    EXPECT_EQ(header_of(got, "In-Reply-To"), c.in_reply_to) << got;
    EXPECT_EQ(header_of(got, "References"), c.references) << got;
    app_->pool().wait_idle();  // the Sent-copy task
    // Set once the copy is found in the folder; without it, a copy that was never filed would skip
    // the comparisons in the loop unnoticed.
    bool filed = false;
    for (const std::string& m : folder_messages("INBOX.Sent")) {
      if (header_of(m, "Subject") != subject) continue;
      filed = true;
      EXPECT_EQ(header_of(m, "Message-ID"), header_of(got, "Message-ID"));
      EXPECT_EQ(header_of(m, "In-Reply-To"), c.in_reply_to) << m;
      EXPECT_EQ(header_of(m, "References"), c.references) << m;
    }
    EXPECT_TRUE(filed);
    auto rows = sent_with(subject);
    ASSERT_EQ(rows.size(), 1u);
    auto db = store();
    auto row = db.get_mail_by_id(rows[0].id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(header_of((*row)->content, "In-Reply-To"), c.in_reply_to);
  }
  // A number in place of the id is refused as an invalid argument and not taken for a mail that is
  // not in the store.
  EXPECT_TRUE(err("send_mail", {{"mailData", request()}, {"inReplyToMailId", 7}})
                  .starts_with("invalid args `inReplyToMailId` for command `send_mail`"));
}

// What a recipient's mail reader (not ours) finds in each copy of mails people write: the message the SMTP
// server received, the copy filed in the Sent folder, the local row, a draft. None has a fault that reader
// sees (a defect, a bare CR or LF, a line longer than mail allows, 8-bit text labelled 7bit, no
// MIME-Version); each names every recipient typed, and its text is what was written, in CR LF lines.
TEST_F(SendMail, WhatRecipientsRead) {
  configure("a1-sent", "INBOX.Sent", "sent");
  configure("a1-drafts", "INBOX.Drafts", "drafts");
  // Longer than the 998 characters a mail line may have (RFC 5322), so it can only arrive whole if
  // the body is encoded for transport. The expected text has it in one piece again.
  const std::string long_line(1500, 'x');
  // One unbroken word of 157 characters with "=" and "%" in it. It goes past the 76 characters of
  // a quoted-printable line, and "=" is that encoding's escape sign, so a fault in either would
  // break the link.
  const std::string link = "https://example.test/path?q=%C4%85&x=" + std::string(120, 'a');
  // Has bare LF line ends on purpose, since an attached file may come that way. The reader must
  // still find no bare LF in the message sent.
  const std::string message = "From: ola@example.test\nSubject: inner\n\nInner text.\n";
  const std::string message_8bit = "From: ola@example.test\r\nSubject: Zażółć\r\n\r\nTekst.\r\n";
  std::string long_polish, many_recipients;
  std::vector<std::string> recipients;
  // 400 letters of two bytes each: 800 bytes that have to be split over several encoded words
  // without cutting a letter in half.
  for (int i = 0; i < 400; ++i) long_polish += "ż";
  // Builds two forms of the same list: the text as typed, with names and semicolons, and the bare
  // addresses a reader and the envelope should show.
  for (int i = 0; i < 10; ++i) {
    recipients.push_back(fmt::format("osoba.z.dluzszym.adresem.{}@example.test", i));
    many_recipients += fmt::format("{}Łucja Żak {} <{}>", i ? "; " : "", i, recipients.back());
  }
  struct Part {
    std::string type, filename;
  };
  struct Case {
    const char* name;
    bool draft;
    nlohmann::json fields;  // to, cc, subject, body and attachments of the request
    std::string text;       // the text a reader shows
    std::vector<std::string> to, cc;
    std::vector<Part> attached;  // after the text, in order
  };
  // Takes the file as raw bytes and encodes it the way the command expects its attachments.
  auto file = [](std::string name, std::string type, std::string bytes) {
    return nlohmann::json{{"filename", name}, {"content_type", type}, {"content", base64_encode(bytes)}};
  };
  // The text expected has CRLF for each line end typed, a lone CR included, and the domain of
  // Polish letters is expected in its ASCII form. The attached message with 8-bit text arrives as
  // application/octet-stream, the ASCII one as message/rfc822: RFC 2046 does not allow base64 for
  // message/rfc822, so 8-bit content could not be made 7-bit under that type.
  const Case cases[] = {
      {"Polish letters, LF lines, recipients separated by semicolons", false,
       {{"to", "Łukasz Żółkiewski <bob@example.test>; carol@example.test"},
        {"cc", "dave@example.test; erin@example.test"},
        {"subject", "Zażółć gęślą jaźń — raport"},
        {"body", "Cześć,\n\nw załączniku raport.\n\nPozdrawiam\nŁukasz"}},
       "Cześć,\r\n\r\nw załączniku raport.\r\n\r\nPozdrawiam\r\nŁukasz",
       {"bob@example.test", "carol@example.test"},
       {"dave@example.test", "erin@example.test"},
       {}},
      {"lines starting with From and a dot, a line longer than mail allows", false,
       {{"subject", "Długa linia"}, {"body", "From the team\n.\n..\n" + long_line + "\nkoniec"}},
       "From the team\r\n.\r\n..\r\n" + long_line + "\r\nkoniec",
       {"bob@example.test"},
       {},
       {}},
      {"a lone CR between lines", false,
       {{"subject", "CR"}, {"body", "one\rtwo\r\nthree"}},
       "one\r\ntwo\r\nthree",
       {"bob@example.test"},
       {},
       {}},
      {"only a link", false, {{"subject", "Link"}, {"body", link}}, link, {"bob@example.test"}, {}, {}},
      {"quoted names with quotes and an at sign, a domain of Polish letters", false,
       {{"to", "\"Jan \\\"JJ\\\" Nowak\" <jan@example.test>; \"jan@firma.pl\" <jan2@example.test>; kontakt@żabka.pl"},
        {"subject", "Names"},
        {"body", "Hi."}},
       "Hi.",
       {"jan@example.test", "jan2@example.test", "kontakt@xn--abka-99a.pl"},
       {},
       {}},
      {"an attached message, one with 8-bit text, a PDF and a text file", false,
       {{"subject", "Załączniki"},
        {"body", "W załączeniu."},
        {"attachments",
         {file("wiadomość.eml", "message/rfc822", message), file("zażółć.eml", "message/rfc822", message_8bit),
          file("raport.pdf", "application/pdf", "%PDF-1.4 \x01\x02\xff"),
          file("notatki.txt", "text/plain", "Zażółć gęślą jaźń.\n")}}},
       "W załączeniu.",
       {"bob@example.test"},
       {},
       {{"message/rfc822", "wiadomość.eml"},
        {"application/octet-stream", "zażółć.eml"},
        {"application/pdf", "raport.pdf"},
        {"text/plain", "notatki.txt"}}},
      {"a subject of 400 Polish letters and ten recipients", false,
       {{"to", many_recipients}, {"subject", "Raport " + long_polish}, {"body", "Treść."}},
       "Treść.",
       recipients,
       {},
       {}},
      {"a draft with Polish letters, a semicolon and a long line", true,
       {{"to", "bob@example.test; carol@example.test"},
        {"cc", "dave@example.test"},
        {"subject", "Szkic: zażółć"},
        {"body", "Treść szkicu ż\n" + long_line}},
       "Treść szkicu ż\r\n" + long_line,
       {"bob@example.test", "carol@example.test"},
       {"dave@example.test"},
       {}},
  };
  // The reader's faults, addresses, text and attached parts of one copy.
  auto check = [](const std::string& what, const std::string& bytes, const Case& c) {
    SCOPED_TRACE(what);
    auto read = peers::read_as_recipient(bytes);
    // A fatal check inside the lambda leaves the lambda alone; the loop around it goes on with the
    // next copy or case.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["faults"], nlohmann::json::array()) << bytes;
    EXPECT_EQ((*read)["subject"], c.fields["subject"]);
    EXPECT_EQ((*read)["to"], nlohmann::json(c.to)) << bytes;
    EXPECT_EQ((*read)["cc"], nlohmann::json(c.cc)) << bytes;
    const auto& parts = (*read)["parts"];
    ASSERT_FALSE(parts.empty()) << bytes;
    EXPECT_EQ(parts[0]["type"], "text/plain");
    std::string text = parts[0].value("text", "");
    while (text.ends_with("\r\n")) text.resize(text.size() - 2);  // the builder ends its last line
    EXPECT_EQ(text, c.text);
    if (!what.starts_with("received")) return;  // the copies carry the text alone
    // Part 0 is the text, so the attached files start at index 1 and the number of parts is one
    // more than the number of files. This catches a file that was dropped as well as an extra
    // part.
    ASSERT_EQ(parts.size(), c.attached.size() + 1) << bytes;
    for (std::size_t i = 0; i < c.attached.size(); ++i) {
      EXPECT_EQ(parts[i + 1]["type"], c.attached[i].type) << bytes;
      EXPECT_EQ(parts[i + 1]["filename"], c.attached[i].filename);
      // Looks inside an attached message only where the type stayed message/rfc822. The one sent
      // as octet-stream is compared by type and name.
      if (c.attached[i].type == "message/rfc822") {
        EXPECT_NE(parts[i + 1].value("text", "").find("Inner text."), std::string::npos) << bytes;
      }
      // A text file of UTF-8 reads as its letters.
      if (c.attached[i].type == "text/plain") {
        EXPECT_EQ(parts[i + 1]["text"], "Zażółć gęślą jaźń.\n") << bytes;
      }
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.draft) {
      ok("save_draft_mail", {{"accountEmail", imap_->user()}, {"to", c.fields["to"]}, {"cc", c.fields["cc"]},
                             {"subject", c.fields["subject"]}, {"body", c.fields["body"]}});
      // Found by decoded subject, since the subject has Polish letters and its raw header is
      // encoded. The count has to be 1, so a draft filed twice fails as well as one not found.
      int drafts = 0;
      for (const std::string& m : folder_messages("INBOX.Drafts"))
        if (parse_imap_message(m, 1, "", "", "", std::nullopt, true, false).subject == c.fields["subject"])
          ++drafts, check("draft", m, c);
      EXPECT_EQ(drafts, 1);
      continue;
    }
    const std::size_t before = starttls_->received().size();
    ok("send_mail", {{"mailData", request(c.fields)}});
    auto received = starttls_->received();
    ASSERT_EQ(received.size(), before + 1);
    const std::string& got = received.back().bytes;
    check("received", got, c);
    // The envelope is expected to hold the To addresses followed by the Cc addresses, the same
    // bare forms the reader finds in the headers.
    std::vector<std::string> envelope = c.to;
    envelope.insert(envelope.end(), c.cc.begin(), c.cc.end());
    EXPECT_EQ(received.back().envelope["rcpt_tos"], nlohmann::json(envelope));
    const std::string id = header_of(got, "Message-ID");
    app_->pool().wait_idle();  // the Sent-copy task, which gives the local row the copy's id
    {
      auto db = store();
      auto rows = db.get_mails("sent", imap_->user(), 100);
      ASSERT_TRUE(rows) << rows.error();
      int rows_found = 0;
      for (const MailRecord& r : *rows) {
        auto row = db.get_mail_by_id(r.id);
        ASSERT_TRUE(row && *row);
        // The Message-ID links the row to the message received, which works for encoded subjects
        // too. One row has to match whichever form it has by now, the local one or the copy's.
        if (header_of((*row)->content, "Message-ID") == id) ++rows_found, check("local row", (*row)->content, c);
      }
      EXPECT_EQ(rows_found, 1);
    }
    int copies = 0;
    for (const std::string& m : folder_messages("INBOX.Sent"))
      if (header_of(m, "Message-ID") == id) ++copies, check("Sent copy", m, c);
    EXPECT_EQ(copies, 1);
  }
}

// A reply to a mail listed but not opened yet (stored without its text, as the folder's listing stores it)
// names it all the same, its ids read from the server without marking it read; with the server away the
// reply goes out as a mail of its own.
TEST_F(SendMail, ReplyToAMailNotYetOpenedNamesIt) {
  configure("a1-inbox", "INBOX", "inbox");
  // Delivered on the server and not written to the store, so the app gets to know the mail through
  // its sync alone.
  ASSERT_TRUE(imap_->deliver("INBOX", "From: ola@example.test\r\nTo: " + imap_->user() +
                                          "\r\nSubject: Pytanie bez treści\r\nMessage-ID: <p1@example.test>\r\n"
                                          "References: <p0@example.test>\r\n\r\nCo dalej?\r\n"));
  auto synced = ok("bidirectional_sync_mails", {{"mailboxId", "a1-inbox"}, {"accountEmail", imap_->user()}});
  EXPECT_EQ(synced["errors"], nlohmann::json::array()) << synced;
  std::string id;
  {
    auto db = store();
    auto rows = db.get_mails("inbox", imap_->user(), 100);
    ASSERT_TRUE(rows) << rows.error();
    for (const MailRecord& r : *rows)
      if (r.subject == "Pytanie bez treści") id = r.id;
    ASSERT_FALSE(id.empty());
    auto row = db.get_mail_by_id(id);
    ASSERT_TRUE(row && *row);
    // Checked before the replies, so that the look at the flags at the end has a mail that was
    // unread to begin with.
    EXPECT_TRUE((*row)->unread);
  }
  struct Case {
    const char* name;
    bool server_away;
    std::string in_reply_to, references;
  };
  // The order matters: both cases answer the same stored mail. With the server there the ids are
  // read from it; with it away there are none, which also shows that the first lookup did not
  // leave them in the stored row.
  const Case cases[] = {
      {"server there", false, "<p1@example.test>", "<p0@example.test> <p1@example.test>"},
      {"server away", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.server_away) {
      auto closed = peers::free_loopback_port();
      ASSERT_TRUE(closed);
      use_smtp(starttls_->port(), false, "", *closed);
    }
    const std::size_t before = starttls_->received().size();
    ok("send_mail", {{"mailData", request({{"to", "ola@example.test"}, {"subject", "Re: Pytanie bez treści"}})},
                     {"inReplyToMailId", id}});
    auto received = starttls_->received();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(header_of(received.back().bytes, "In-Reply-To"), c.in_reply_to) << received.back().bytes;
    EXPECT_EQ(header_of(received.back().bytes, "References"), c.references);
    // Lets the Sent-copy task of this case finish before the next one points the account at a
    // closed port.
    app_->pool().wait_idle();
  }
  // The mail answered is still unread on the server: reading its ids opened nothing.
  imap::ConnectOptions o;
  o.pause_after_handshake = 0ms;
  auto s = imap::connect_to_imap({imap_->user(), imap_->password(), "localhost", imap_->port()}, o);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->select("INBOX"));
  // The UID is the part of the stored id after its last "-".
  auto uid = imap::parse_uid(id.substr(id.rfind('-') + 1));
  ASSERT_TRUE(uid);
  auto items = s->uid_fetch(*imap::UidSet::of(std::span<const std::uint32_t>(&*uid, 1)), imap::kFetchUid | imap::kFetchFlags);
  // Each condition guards the dereference after it: the fetch worked, it gave one item, that item
  // was readable, and it told its flags.
  ASSERT_TRUE(items && items->size() == 1 && items->front() && items->front()->flags);
  const auto& flags = *items->front()->flags;
  EXPECT_EQ(std::find(flags.begin(), flags.end(), "\\Seen"), flags.end());
  EXPECT_TRUE(s->logout());
}

// The MAIL FROM commands a server has seen.
std::size_t mail_commands(const peers::SmtpServer& server) {
  const auto events = server.events();
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const std::string& e) {
    return e.starts_with("MAIL ");
  }));
}

// What the SMTP server sees of a send, and what the user is told when it fails. A failed send never gets as
// far as MAIL FROM. A TLS mode the port does not speak is named with the one it does, at the first bytes: the
// text is that one, not the time-out's.
TEST_F(SendMail, TransportRules) {
  // Ends where the connection's own error detail begins, as the texts are compared by their start.
  // The port is filled in because the message names it to the user.
  const std::string plain_greeting = fmt::format(
      "Błąd wysyłania: serwer na porcie {} wita się otwartym tekstem (SMTP ze STARTTLS albo bez TLS), a połączenie "
      "zaczęło się od TLS (implicit TLS); formularz konta ustawia implicit TLS dla portu 465, a STARTTLS dla każdego "
      "innego: podaj port STARTTLS serwera (zwykle 587): SSL connect error (35): ",
      starttls_->port());
  const std::string tls_port = fmt::format(
      "Błąd wysyłania: serwer na porcie {} oczekuje TLS od pierwszego bajtu (implicit TLS), a połączenie czekało na "
      "powitanie otwartym tekstem, żeby przejść na STARTTLS; formularz konta ustawia implicit TLS dla portu 465, a "
      "STARTTLS dla każdego innego: podaj port 465 albo port STARTTLS serwera (zwykle 587)",
      implicit_->port());
  struct Case {
    const char* name;
    peers::SmtpServer* server;
    bool ssl;
    std::string password;
    std::string error;  // the start of it; empty: delivered
  };
  // The refused cases differ in where they stop: at the first bytes, at STARTTLS, at the
  // certificate or at the login. They have in common that no MAIL command is sent, so the server
  // cannot have accepted anything.
  const Case cases[] = {
      {"STARTTLS", starttls_, false, "", ""},
      {"implicit TLS", implicit_, true, "", ""},
      {"server without STARTTLS refused", plain_, false, "", "Błąd wysyłania: "},
      {"implicit TLS to a STARTTLS port", starttls_, true, "", plain_greeting},
      {"STARTTLS to an implicit-TLS port", implicit_, false, "", tls_port},
      {"untrusted certificate refused", untrusted_, false, "", "Błąd wysyłania: "},
      {"wrong password", starttls_, false, "wrong", "Błąd wysyłania: "},
      {"server offering no AUTH refused", noauth_, false, "",
       "Błąd wysyłania: the server offers no authentication (AUTH); the message was not sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_smtp(c.server->port(), c.ssl, c.password);
    // The three counts are taken per case on that case's own server: several cases share one
    // server, and it still holds the messages of earlier tests.
    const std::size_t before = c.server->received().size();
    const std::size_t mails_before = mail_commands(*c.server);
    const std::size_t local_before = sent_locally().size();
    auto r = call("send_mail", {{"mailData", request()}});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(c.server->received().size(), before + 1);
      EXPECT_EQ(mail_commands(*c.server), mails_before + 1);
      EXPECT_EQ(sent_locally().size(), local_before + 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      // The error text goes to the user, so the account's password must not show up in it.
      EXPECT_EQ(r.error().find(imap_->password()), std::string::npos);
      EXPECT_EQ(c.server->received().size(), before);
      EXPECT_EQ(mail_commands(*c.server), mails_before);
      // A failed send leaves no local row either; otherwise the Sent list would show a mail nobody
      // received.
      EXPECT_EQ(sent_locally().size(), local_before);
    }
    // The Sent-copy task of a delivered mail should be done before the next case saves the account
    // with other settings.
    app_->pool().wait_idle();
  }
}

TEST_F(SendMail, RequestFaultsSendAndStoreNothing) {
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string error;  // the start of the rejection
  };
  auto req = [this](nlohmann::json o) { return nlohmann::json{{"mailData", request(std::move(o))}}; };
  // A line break in the subject or between recipients would start a header line of its own, here a
  // Bcc, so it is refused. A comma splits recipients even inside quotes, which leaves '"Doe' as
  // the first piece. The "bad" account comes with a bad address as well and shows that the account
  // is looked up first. "QQ" lacks the "==" that base64 needs for one byte.
  const Case cases[] = {
      {"CR/LF in the subject", req({{"subject", "Hi\r\nBcc: eve@example.test"}}),
       "Błąd tworzenia wiadomości: Subject contains CR, LF or NUL"},
      {"CR/LF between recipients", req({{"to", "bob@example.test,\r\nBcc: eve@example.test"}}),
       "Błąd parsowania adresu '"},
      {"display name split at its comma", req({{"to", "\"Doe, John\" <john@example.test>"}}),
       "Błąd parsowania adresu '\"Doe': "},
      {"no recipient at all", req({{"to", " ;, "}, {"cc", ""}}), "Błąd tworzenia wiadomości: no recipient"},
      {"bad sender first", req({{"to", "not an address"}, {"account_id", "bad"}}), "Konto nie znalezione: bad"},
      {"attachment without padding",
       req({{"attachments", {{{"filename", "a.bin"}, {"content_type", "x/y"}, {"content", "QQ"}}}}}),
       "Błąd dekodowania załącznika a.bin: "},
      {"missing mailData", nlohmann::json::object(), "invalid args `mailData` for command `send_mail`: "},
      {"mistyped cc", req({{"cc", 5}}),
       "invalid args `mailData` for command `send_mail`: invalid type: integer `5`, expected a string"},
      {"missing field", {{"mailData", {{"to", "a@b.test"}}}},
       "invalid args `mailData` for command `send_mail`: missing field `subject`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = starttls_->received().size();
    // The second call stands in the failure message and runs only when the check fails, so in the
    // normal case the command is called once.
    EXPECT_TRUE(err("send_mail", c.args).starts_with(c.error)) << err("send_mail", c.args);
    EXPECT_EQ(starttls_->received().size(), before);
  }
  // Two faults of the account and not of the request: no SMTP settings at all, then a port above
  // 65535. The second fits the stored 32-bit number and is noticed when the connection is set up.
  use_smtp(std::nullopt, false);
  EXPECT_EQ(err("send_mail", req({})), "Brak konfiguracji SMTP dla konta");
  use_smtp(70000, false);
  EXPECT_EQ(err("send_mail", req({})),
            "Błąd tworzenia transportu SMTP: Nieprawidłowy port SMTP konta " + imap_->user() + ": 70000");
  EXPECT_TRUE(sent_locally().empty());
}

TEST_F(SendMail, LocalCopyPreviewIsCutByCharacters) {
  // Each letter takes two bytes in UTF-8: 300 letters are 600 bytes, and the preview of 220
  // characters is the first 440 of them. A cut at 220 bytes would keep 110 letters, and an odd
  // byte count would split one.
  std::string body;
  for (int i = 0; i < 300; ++i) body += "ż";
  ok("send_mail", {{"mailData", request({{"body", body}})}});
  auto local = sent_locally();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].preview, body.substr(0, 220 * 2));
  auto db = store();
  auto full = db.get_mail_by_id(local[0].id);
  ASSERT_TRUE(full && *full);
  EXPECT_TRUE((*full)->content.ends_with("\r\n\r\n" + body));
  // The id's milliseconds and the date are one instant.
  auto date = parse_rfc3339_time(local[0].date);
  ASSERT_TRUE(date) << local[0].date;
  // The date has to keep its milliseconds for this to match: the id is built from the same number.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
  EXPECT_EQ(local[0].id, imap_->user() + "-sent-local-" + std::to_string(ms));
}

TEST_F(SendMail, SilentServerTimesOutWithinTheLimit) {
  // Listens but never accepts: the connection is made and no greeting ever comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is 0 in the zeroed address, so the system picks a free one, and getsockname below
  // reads which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a backlog the system completes connections by itself, without accept being called. The
  // client is therefore connected and waits for a greeting, which is not the same as a refused
  // connection.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  use_smtp(ntohs(addr.sin_port), false);
  // The command's own limit is 30 s; the same operation with a shorter one shows that it holds.
  auto mail = compose::read_mail_data(request());
  ASSERT_TRUE(mail) << mail.error();
  SendTimes times;
  times.smtp_limit = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto sent = send_mail(*app_, *mail, times);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent);
  // The text names the normal limit of 30 seconds even though this run was given one second. The
  // bounds that follow measure the limit itself: not before about 1 s, and far below 30 s.
  EXPECT_EQ(sent.error(), "Timeout wysyłania maila - serwer nie odpowiedział w ciągu 30 sekund");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(SendTimes{}.smtp_limit, 30s);
  EXPECT_TRUE(sent_locally().empty());
  ::close(fd);
}

TEST_F(SendMail, SentCandidates) {
  Config config;
  Account a;
  a.id = "a1";
  // "Sent" and "sent" both count as the role, so its case does not matter. m2 is taken although
  // its last member is false, and m3 is left out because it belongs to the account a2.
  config.mailboxes = {{"m1", "Sent", "Sent", "a1", true},
                      {"m2", "Sent Items", "sent", "a1", false},
                      {"m3", "Other", "sent", "a2", true}};
  // Configured folders come first in their order, then the usual names that are not in the list
  // yet: "Sent" and "Sent Items" are there already, which leaves "INBOX.Sent" and "INBOX.Sent
  // Items". With nothing configured, "INBOX.Sent" leads.
  EXPECT_EQ(sent_candidates(config, a), (std::vector<std::string>{"Sent", "Sent Items", "INBOX.Sent", "INBOX.Sent Items"}));
  config.mailboxes.clear();
  EXPECT_EQ(sent_candidates(config, a), (std::vector<std::string>{"INBOX.Sent", "Sent", "Sent Items", "INBOX.Sent Items"}));
}

TEST_F(SendMail, SentCopyFailures) {
  auto config = load_config_from_db(*app_);
  ASSERT_TRUE(config) << config.error();
  // The account SetUp has saved, read back through the config as the send does, with the real
  // server's port and password.
  Account account = config->accounts.at(0);
  compose::MailData mail{"bob@example.test", "", "S", "B", "a1", {}};
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::string password;
    std::string error;
  };
  // With several refused folders the error names the last one tried, which shows that the second
  // was tried after the first failed. An empty list has a text of its own, since there is no
  // folder to name.
  const Case cases[] = {
      {"every candidate refused", {"INBOX.Nope1", "INBOX.Nope2"}, "", "Błąd zapisywania maila do 'INBOX.Nope2': "},
      {"no candidate", {}, "", "Nie udało się zapisać maila do żadnego folderu Sent"},
      {"wrong password", {"INBOX.Sent"}, "wrong", "Błąd logowania IMAP: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account a = account;
    if (!c.password.empty()) a.password = c.password;
    auto r = save_mail_to_sent_folder(a, mail, c.candidates, std::chrono::steady_clock::now() + 35s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // A limit already reached abandons the work.
  auto r = save_mail_to_sent_folder(account, mail, {"INBOX.Sent"}, std::chrono::steady_clock::now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Timeout zapisywania maila do skrzynki 'Sent' - operacja trwała dłużej niż 35 sekund");
}

TEST_F(SendMail, SmtpSettingsTest) {
  struct Case {
    const char* name;
    std::string email;
    std::string password;
    std::uint16_t port;
    bool ssl;
    std::string answer;  // the start of the reply or of the rejection
  };
  const std::string user = imap_->user(), pass = imap_->password();
  const Case cases[] = {
      {"STARTTLS", user, pass, starttls_->port(), false, "✅ Połączenie SMTP z localhost:"},
      {"implicit TLS", user, pass, implicit_->port(), true, "✅ Połączenie SMTP z localhost:"},
      {"wrong password", user, "wrong", starttls_->port(), false,
       "❌ Błąd połączenia SMTP: Błąd połączenia/wysyłania: "},
      {"not an address", "not-an-address", pass, starttls_->port(), false,
       "❌ Błąd połączenia SMTP: Błąd parsowania from: "},
      {"no STARTTLS", user, pass, plain_->port(), false, "❌ Błąd połączenia SMTP: Błąd połączenia/wysyłania: "},
      {"no AUTH", user, pass, noauth_->port(), false,
       "❌ Błąd połączenia SMTP: Błąd połączenia/wysyłania: the server offers no authentication (AUTH)"},
      {"implicit TLS to a STARTTLS port", user, pass, starttls_->port(), true,
       fmt::format("❌ Błąd połączenia SMTP: Błąd połączenia/wysyłania: serwer na porcie {} wita się otwartym tekstem",
                   starttls_->port())},
      {"STARTTLS to an implicit-TLS port", user, pass, implicit_->port(), false,
       fmt::format("❌ Błąd połączenia SMTP: Błąd połączenia/wysyłania: serwer na porcie {} oczekuje TLS od pierwszego "
                   "bajtu (implicit TLS)",
                   implicit_->port())},
  };
  // A failed test gets as far as MAIL FROM on no server.
  const auto all_mail_commands = [&] {
    std::size_t n = 0;
    for (const auto* s : {starttls_, implicit_, plain_, noauth_, untrusted_}) n += mail_commands(*s);
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mails_before = all_mail_commands();
    auto r = call("test_smtp_connection",
                  {{"email", c.email}, {"password", c.password}, {"server", "localhost"}, {"port", c.port}, {"ssl", c.ssl}});
    // The expected text itself tells which outcome a case wants. A good answer is compared in
    // full, an error by its start, since its end depends on the connection.
    if (c.answer.starts_with("✅")) {
      ASSERT_TRUE(r) << r.error();
      // call() gives the reply as JSON text, so the string has to be parsed before it can be
      // compared.
      EXPECT_EQ(nlohmann::json::parse(*r),
                fmt::format("✅ Połączenie SMTP z localhost:{} dla {} - OK (test wysłany)", c.port, c.email));
      EXPECT_EQ(all_mail_commands(), mails_before + 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.answer)) << r.error();
      EXPECT_EQ(r.error().find(c.password), std::string::npos);
      EXPECT_EQ(all_mail_commands(), mails_before);
    }
  }
  // The one good case for this server was its last delivery. It shows where the test message goes:
  // to the account's own address and to nobody else.
  auto last = implicit_->received().back();
  EXPECT_EQ(last.envelope["rcpt_tos"], nlohmann::json::array({user}));
  EXPECT_EQ(parse_imap_message(last.bytes, 1, "", "", "", std::nullopt, true, false).subject, "Test połączenia SMTP");
  // A port above 65535 is refused here as an argument, before any connection; in send_mail the
  // port comes from the stored account and is refused later.
  EXPECT_TRUE(err("test_smtp_connection", {{"email", user}, {"password", pass}, {"server", "localhost"},
                                           {"port", 70000}, {"ssl", true}})
                  .starts_with("invalid args `port` for command `test_smtp_connection`"));
}

TEST_F(SendMail, DraftFiledAndListed) {
  configure("a1-drafts", "INBOX.Drafts", "drafts");
  const std::size_t before = folder_messages("INBOX.Drafts").size();
  // The default cc is two blanks, which has to count as no cc: no Cc header may appear. The blank
  // before the To address has to be trimmed as well.
  auto draft = [&](std::string subject, std::string cc = "  ") {
    return nlohmann::json{{"accountEmail", imap_->user()}, {"to", " bob@example.test"}, {"cc", cc},
                          {"subject", subject}, {"body", "Draft body ż\n"}};
  };
  EXPECT_TRUE(ok("save_draft_mail", draft("Szkic żółw")).is_null());
  auto filed = folder_messages("INBOX.Drafts");
  ASSERT_EQ(filed.size(), before + 1);
  // Just the word with Polish letters is encoded; "Szkic" stays readable in the raw header.
  EXPECT_TRUE(filed.back().starts_with("From: " + imap_->user() + "\r\nTo: bob@example.test\r\nSubject: Szkic =?"))
      << filed.back();
  EXPECT_EQ(filed.back().find("\r\nCc:"), std::string::npos);
  EXPECT_NE(filed.back().find("\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                              "Draft body ż\r\n"),
            std::string::npos);

  auto listed = ok("get_drafts_mails", {{"accountEmail", imap_->user()}, {"limit", 100}});
  ASSERT_EQ(listed.size(), before + 1);
  bool found = false;
  for (const auto& m : listed) {
    EXPECT_TRUE(m["id"].get<std::string>().starts_with(imap_->user() + "-drafts-")) << m;
    // Drafts are filed without \Seen, unlike the Sent copy, so the listing gives them as unread.
    EXPECT_EQ(m["unread"], true);
    if (m["subject"] == "Szkic żółw") {
      found = true;
      EXPECT_NE(m["content"].get<std::string>().find("Draft body"), std::string::npos);
    }
  }
  EXPECT_TRUE(found) << listed;
  // A limit of 0 means no mails, not "no limit". An unknown account gives an empty list here,
  // while saving a draft for one is an error, as the last check shows.
  EXPECT_EQ(ok("get_drafts_mails", {{"accountEmail", imap_->user()}, {"limit", 0}}), nlohmann::json::array());
  EXPECT_EQ(ok("get_drafts_mails", {{"accountEmail", "nobody@example.test"}, {"limit", 5}}), nlohmann::json::array());

  EXPECT_EQ(err("save_draft_mail", draft("Hi\r\nBcc: eve@example.test")),
            "Błąd tworzenia szkicu: header Subject contains CR, LF or NUL");
  EXPECT_EQ(folder_messages("INBOX.Drafts").size(), before + 1);
  auto other = draft("x");
  other["accountEmail"] = "nobody@example.test";
  EXPECT_EQ(err("save_draft_mail", other), "Konto nie znalezione: nobody@example.test");
}

TEST_F(SendMail, SentCopyAndDraftsWithACodeAreWithheldFromTheStart) {
  const auto code = testing::credential_case("en_verification_code_is");
  // Takes the body of the prepared mail, which starts four characters after the start of the blank
  // line (CRLF CRLF).
  const std::string text = code.mail.content.substr(code.mail.content.find("\r\n\r\n") + 4);
  ok("send_mail", {{"mailData", request({{"subject", "Kod"}, {"body", text}})}});
  // The counterpart: an order number of six digits looks much like a code, but the mail must not
  // be marked.
  ok("send_mail", {{"mailData", request({{"subject", "Order"}, {"body", "Your order #592637 has shipped."}})}});
  auto local = sent_locally();
  ASSERT_EQ(local.size(), 2u);
  for (const MailRecord& m : local) EXPECT_EQ(m.ai_sensitive, m.subject == "Kod") << m.subject;
  app_->pool().wait_idle();  // the Sent-copy tasks

  // A draft reaches the store from the server: listed and stored as the page does, or synchronised.
  configure("a1-drafts", "INBOX.Drafts", "drafts");
  ok("save_draft_mail", {{"accountEmail", imap_->user()}, {"to", "bob@example.test"}, {"cc", ""},
                         {"subject", "Szkic"}, {"body", text}});
  auto listed = ok("get_drafts_mails", {{"accountEmail", imap_->user()}, {"limit", 100}});
  std::string draft_id;
  for (const auto& m : listed) {
    if (m["subject"] != "Szkic") continue;
    draft_id = m["id"];
    // Sent without `ai_sensitive`, so the mark found below has to come from the store's own look
    // at the text and not from the caller.
    ok("save_mail_to_db", {{"mail", {{"id", m["id"]}, {"subject", m["subject"]}, {"from_email", m["from"]},
                                     {"to_email", m["to"]}, {"date", m["date"]}, {"content", m["content"]},
                                     {"preview", m["preview"]}, {"unread", m["unread"]}, {"mailbox_type", "drafts"},
                                     {"account_email", imap_->user()}, {"original_mailbox", nullptr},
                                     {"sender_type", nullptr}, {"created_at", ""}, {"updated_at", ""}}}});
  }
  ASSERT_FALSE(draft_id.empty()) << listed;
  auto db = store();
  auto row = db.get_mail_by_id(draft_id);
  ASSERT_TRUE(row && *row) << draft_id;
  EXPECT_TRUE((*row)->ai_sensitive);

  // The row is removed so that the sync has to bring the mail in anew; otherwise the mark set
  // above would still be there and prove nothing about this way in.
  ASSERT_TRUE(db.delete_mail(draft_id));
  ok("bidirectional_sync_mails", {{"mailboxId", "a1-drafts"}, {"accountEmail", imap_->user()}});
  ok("get_mail_by_id_from_db", {{"mailId", draft_id}});  // the body on demand
  row = db.get_mail_by_id(draft_id);
  ASSERT_TRUE(row && *row) << draft_id;
  EXPECT_TRUE((*row)->ai_sensitive);
}

TEST_F(SendMail, DraftWithoutConfiguredFolderGoesToTheServersDraftsFolder) {
  // Dovecot here has no "Drafts" but an "INBOX.Drafts": with no folder configured for the role, the draft
  // goes where the server keeps drafts, never to a name it does not have.
  const std::size_t before = folder_messages("INBOX.Drafts").size();
  // No mailbox record of the type "drafts" is configured in this test. The draft has to turn up in
  // INBOX.Drafts, one more than before, and the reply is null as it is with a configured folder.
  EXPECT_EQ(ok("save_draft_mail", {{"accountEmail", imap_->user()}, {"to", "a@b.test"}, {"cc", ""},
                                   {"subject", "s"}, {"body", "b"}}),
            nullptr);
  EXPECT_EQ(folder_messages("INBOX.Drafts").size(), before + 1);
}

}  // namespace
}  // namespace velmora
