// Fetched messages to mails and records, mail ids and their UIDs, and the folders a type maps to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock_text.h"
#include "database/mail_time.h"
#include "mail/imap_mail.h"
#include "parsermime/mime_header.h"

namespace velmora {
namespace {

Mailbox box(std::string id, std::string name, std::string type, std::string account = "a1") {
  return Mailbox{std::move(id), std::move(name), std::move(type), std::move(account), true};
}

ImapMail parse(std::string_view text, std::uint32_t uid = 7, bool keep = false,
               std::optional<std::string> original = std::nullopt) {
  return parse_imap_message(text, uid, "jan-kowalski@example.com", "a1-inbox", "inbox", original, true, keep);
}

TEST(MapMailboxTypeToImap, FixedTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sent", "INBOX.Sent"}, {"spam", "Spam"},   {"trash", "Trash"},  {"drafts", "INBOX.Drafts"},
      {"archive", "INBOX.Archive"}, {"inbox", "INBOX"}, {"Trash", "INBOX"}, {"Sent", "INBOX"},
      {"", "INBOX"},          {"other", "INBOX"}};
  for (const auto& [type, folder] : cases) EXPECT_EQ(map_mailbox_type_to_imap(type), folder) << type;
}

TEST(ParseImapMessage, HeadersThroughTheParser) {
  const std::string msg =
      "subject: =?UTF-8?B?WmHFvMOzxYLEhyBnxJnFm2zEhQ==?=\r\n"
      "FROM: Jan <jan@example.com>\r\n"
      "To: Anna <anna@example.com>,\r\n Ola <ola@example.com>\r\n"
      "Date: Tue, 15 Dec 2026 06:49:35 +0100\r\n"
      "X-Original-Mailbox: inbox\r\n"
      "X-Original-Mailbox: sent\r\n"
      "\r\n";
  ImapMail m = parse(msg);
  EXPECT_EQ(m.subject, "Zażółć gęślą");
  EXPECT_EQ(m.from, "Jan <jan@example.com>");
  EXPECT_EQ(m.to, "Anna <anna@example.com>, Ola <ola@example.com>");
  EXPECT_EQ(m.date, "Tue, 15 Dec 2026 06:49:35 +0100");
  EXPECT_EQ(m.original_mailbox, "inbox");  // the first one
  EXPECT_EQ(m.preview, build_preview_from_subject("Zażółć gęślą"));
  EXPECT_EQ(m.id, "jan-kowalski@example.com-inbox-7");
  EXPECT_TRUE(m.unread);
  EXPECT_EQ(m.content, "");
}

TEST(ParseImapMessage, Defaults) {
  ImapMail m = parse("X-Other: 1\r\n\r\nbody", 42, true, "archive");
  EXPECT_EQ(m.subject, "Brak tematu");
  EXPECT_EQ(m.preview, build_preview_from_subject("Brak tematu"));
  EXPECT_EQ(m.from, "Nieznany nadawca");
  EXPECT_EQ(m.to, "jan-kowalski@example.com");
  EXPECT_TRUE(parse_rfc3339_time(m.date).has_value()) << m.date;
  EXPECT_NE(m.date.find("+00:00"), std::string::npos);
  // The store knows it for a time of reading: fetched again, the mail keeps its first one.
  EXPECT_TRUE(is_receive_time(m.date)) << m.date;
  EXPECT_EQ(m.original_mailbox, "archive");
  EXPECT_EQ(m.content, "X-Other: 1\r\n\r\nbody");
  EXPECT_EQ(extract_uid_from_mail_id(m.id), "42");
}

TEST(ParseImapMessage, EmptyValuesDecodeToBrak) {
  ImapMail m = parse("Subject: \r\nFrom: \r\nTo: x@example.com\r\n\r\n");
  EXPECT_EQ(m.subject, "Brak");
  EXPECT_EQ(m.from, "Brak");
}

TEST(ParseImapMessage, LineScanWhenTheParserRefuses) {
  // A first line that is no header makes the parser find no header section.
  const std::string msg =
      "garbage line\r\n"
      "Subject: first\r\n"
      "SUBJECT: capitals are not seen here\r\n"
      "Subject:   second  \r\n"
      " folded continuation\r\n"
      "From: =?ISO-8859-2?Q?Pawe=B3?= <p@example.com>\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
      "X-Original-Mailbox: trash\r\n";
  ImapMail m = parse(msg);
  EXPECT_EQ(m.subject, "second");
  EXPECT_EQ(m.from, "Paweł <p@example.com>");
  EXPECT_EQ(m.to, "jan-kowalski@example.com");
  EXPECT_EQ(m.date, "Mon, 1 Jan 2024 10:00:00 +0000");
  EXPECT_EQ(m.original_mailbox, "trash");
}

TEST(ParseImapMessage, Raw8BitHeadersReadInTheMessagesCharset) {
  // Without a charset anywhere the bytes read as windows-1252, the common charset of such senders.
  EXPECT_EQ(parse(message_text("Subject: Caf\xe9 \xff\r\n\r\n")).subject, "Café ÿ");
  EXPECT_EQ(parse(message_text("Subject: \xF0\xD2\xC9\xD7\xC5\xD4\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n"))
                .subject,
            "Привет");
  // A charset that does not read ASCII as ASCII cannot apply to a header line, nor UTF-8 to bytes that
  // are no UTF-8.
  for (const char* charset : {"utf-16", "UTF-8"})
    EXPECT_EQ(parse(message_text(std::string("Subject: Caf\xe9\r\nContent-Type: text/plain; charset=") + charset +
                                 "\r\n\r\n"))
                  .subject,
              "Café")
        << charset;
  // Bytes that are no message at all are replaced.
  EXPECT_EQ(parse(message_text("garbage \xff\r\nSubject: x\xff\r\n")).subject, "x\uFFFD");
}

// Bytes handed over give the same text as bytes copied, valid UTF-8 or not.
TEST(ParseImapMessage, TakenBytesGiveTheSameText) {
  for (const std::string& raw : {std::string("Subject: Zażółć\r\n\r\ntreść\r\n"), std::string("Subject: Caf\xe9\r\n\r\nx\xff\r\n"),
                                std::string()}) {
    std::string given = raw;
    EXPECT_EQ(take_message_text(std::move(given)), message_text(raw)) << raw;
  }
}

TEST(MailIds, UidIsTheLastPiece) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"jan-kowalski@example.com-inbox-42", "42"}, {"a@b.c-sent-local-1700000000000", "1700000000000"},
      {"nohyphen", "nohyphen"},                    {"ends-with-", ""},
      {"", ""}};
  for (const auto& [id, uid] : cases) EXPECT_EQ(extract_uid_from_mail_id(id), uid) << id;
}

TEST(MailIds, UidSetText) {
  EXPECT_EQ(build_uid_set(std::vector<std::uint32_t>{12, 15, 19}), "12,15,19");
  EXPECT_EQ(build_uid_set(std::vector<std::uint32_t>{5, 5, 1}), "5,5,1");
  EXPECT_EQ(build_uid_set(std::vector<std::uint32_t>{4294967295u}), "4294967295");
  EXPECT_EQ(build_uid_set(std::vector<std::uint32_t>{}), "");
}

TEST(MailIds, StoredUidTexts) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"42", 42},         {"+42", 42},           {"0042", 42},           {"4294967295", 4294967295u},
      {"4294967296", {}}, {"0", {}},             {"", {}},               {"+", {}},
      {"-1", {}},         {"4 2", {}},           {"local", {}},          {"++1", {}}};
  for (const auto& [text, uid] : cases) EXPECT_EQ(read_uid_text(text), uid) << text;
}

// Which folder of a type keeps the plain "{address}-{type}-{uid}" ids.
TEST(MailIdScope, MainFolderKeepsThePlainForm) {
  const std::vector<Mailbox> config = {
      box("a1-inbox", "INBOX", "inbox"),          box("a1-work", "Work", "inbox"),
      box("a1-inbox_sent", "INBOX.Sent", "sent"), box("a1-sent", "Sent", "sent"),
      box("a1-drafts", "Drafts", "drafts"),       box("a1-x", "Drafts.Old", "drafts"),
      box("a1-gmail_archive", "[Gmail]/All", "archive"),
      box("a1-one", "Projekty", "spam"),          box("a1-two", "Junk", "spam"),
      box("b1-inbox", "Work", "inbox", "b1"),
  };
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "inbox"},                // the folder the type maps to
      {1, "inbox-Work"},           // another folder typed inbox
      {2, "sent"},                 // INBOX.Sent is what "sent" maps to
      {3, "sent-Sent"},
      {4, "drafts"},               // no INBOX.Drafts: the account's default mailbox id
      {5, "drafts-Drafts.Old"},
      {6, "archive"},              // the only folder of its type
      {7, "spam-Projekty"},        // two folders, neither mapped nor default: no main folder
      {8, "spam-Junk"},
      {9, "inbox"},                // another account's only inbox
  };
  for (const auto& [i, scope] : cases) EXPECT_EQ(mail_id_scope(config, config[i]), scope) << config[i].name;
}

TEST(MailIdScope, InboxIsCaseInsensitive) {
  const std::vector<Mailbox> config = {box("x", "inbox", "inbox"), box("y", "Other", "inbox")};
  EXPECT_EQ(mail_id_scope(config, config[0]), "inbox");
  EXPECT_EQ(mail_id_scope(config, config[1]), "inbox-Other");
}

TEST(FolderMembership, EachFolderOwnsOnlyItsMails) {
  const std::vector<Mailbox> config = {box("a1-inbox", "INBOX", "inbox"), box("a1-work", "Work", "inbox"),
                                       box("a1-w2", "Work-2", "inbox")};
  const std::string a = "a@x.pl";
  FolderMembership inbox(config, config[0], a), work(config, config[1], a), work2(config, config[2], a);
  struct Case {
    std::string id;
    bool inbox, work, work2;
  };
  const std::vector<Case> cases = {
      {"a@x.pl-inbox-5", true, false, false},
      {"a@x.pl-inbox-Work-5", false, true, false},
      {"a@x.pl-inbox-Work-2-5", false, false, true},  // not Work's: "2-5" is no UID
      {"a@x.pl-inbox-local-17", true, false, false},   // ids without a folder scope stay with the main folder
      {"a@x.pl-inbox-Work-", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inbox.owns(c.id), c.inbox) << c.id;
    EXPECT_EQ(work.owns(c.id), c.work) << c.id;
    EXPECT_EQ(work2.owns(c.id), c.work2) << c.id;
  }
}

TEST(FolderMembership, NoMainFolderClaimsUnscopedMail) {
  const std::vector<Mailbox> config = {box("p", "Projekty", "spam"), box("j", "Junk", "spam")};
  FolderMembership p(config, config[0], "a@x.pl");
  EXPECT_FALSE(p.owns("a@x.pl-spam-5"));
  EXPECT_TRUE(p.owns("a@x.pl-spam-Projekty-5"));
}

TEST(ConvertImapMailToRecord, EveryField) {
  const std::vector<Mailbox> config = {box("a1-inbox", "INBOX", "inbox"), box("a1-work", "Work", "inbox")};
  Account account;
  account.id = "a1";
  account.email = "a@x.pl";
  ImapMail m;
  m.id = "a@x.pl-inbox-Work-99";
  // Decoded when the message was read: an encoded word here is the sender's text.
  m.subject = "=?UTF-8?Q?Cze=C5=9B=C4=87?=";
  m.from = "=?UTF-8?Q?=C5=81ukasz?= <l@x.pl>";
  m.to = "b@x.pl";
  m.date = "Tue, 15 Dec 2026 06:49:35 +0100";
  m.content = "raw";
  m.unread = false;
  m.original_mailbox = "trash";
  MailRecord r = convert_imap_mail_to_record(m, account, config[1]);
  EXPECT_EQ(r.id, "a@x.pl-inbox-Work-99");
  EXPECT_EQ(r.subject, m.subject);
  EXPECT_EQ(r.from_email, m.from);
  EXPECT_EQ(r.to_email, "b@x.pl");
  EXPECT_EQ(r.date, m.date);
  EXPECT_EQ(r.content, "raw");
  EXPECT_EQ(r.preview, build_preview_from_subject(m.subject));
  EXPECT_FALSE(r.unread);
  EXPECT_EQ(r.mailbox_type, "inbox");
  EXPECT_EQ(r.account_email, "a@x.pl");
  EXPECT_EQ(r.original_mailbox, "Work");  // the folder's name, not the mail's marker
  EXPECT_EQ(r.sender_type, std::nullopt);
  EXPECT_FALSE(r.ai_sensitive);
  EXPECT_TRUE(parse_rfc3339_time(r.created_at).has_value());
}

TEST(ImapMailJson, KeysInOrder) {
  ImapMail m{"i", "s", "f", "t", "d", false, "p", "c", std::nullopt};
  std::string out;
  write_json(out, m);
  EXPECT_EQ(out,
            R"({"id":"i","subject":"s","from":"f","to":"t","date":"d","unread":false,"preview":"p","content":"c",)"
            R"("original_mailbox":null})");
  out.clear();
  write_json(out, ImapMailbox{"a1-inbox", "INBOX", 3});
  EXPECT_EQ(out, R"({"id":"a1-inbox","name":"INBOX","unread_count":3})");
}

}  // namespace
}  // namespace velmora
