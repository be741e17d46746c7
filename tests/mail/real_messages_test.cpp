// Messages as real senders write them, put on a real Dovecot with APPEND and read back through the commands
// the page uses: legacy-charset 8-bit bodies, raw 8-bit subjects, 8-bit binary attachments, attached
// messages, names in adjacent encoded words, text that looks like encoded words or markup, and header
// blocks without the blank line before the body.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/utf8.h"
#include "connect/imap_connect.h"
#include "database/database.h"
#include "peers/dovecot_server.h"
#include "peers/dovecot_suite.h"
#include "peers/test_pki.h"
#include "mail/support/dovecot_account_test.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Bytes 0x80..0xFF between printable ASCII. The server keeps line ends its own way and refuses NUL, so the
// binary part leaves out CR, LF and NUL; every other byte value is in it.
std::string binary_payload() {
  std::string out = "BIN";
  for (int i = 1; i < 256; ++i)
    if (i != '\r' && i != '\n') out.push_back(static_cast<char>(i));
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Legacy {
  const char* charset;
  std::string encoded;
  std::string text;
};

const Legacy kLegacy[] = {
    {"windows-1250", "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1", "Zażółć gęślą jaźń"},
    {"iso-8859-2", "\xA3\xF3" "d\xBC, Krak\xF3w", "Łódź, Kraków"},
    {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4, \xCD\xC9\xD2", "Привет, мир"},
    {"shift_jis", "\x93\xFA\x96{\x8C\xEA\x82\xCC\x83" "e\x83L\x83X\x83g", "日本語のテキスト"},
    {"gb2312", "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7", "你好世界"},
    {"big5", "\xC1" "c\xC5\xE9\xA4\xA4\xA4\xE5", "繁體中文"},
    {"euc-kr", "\xC7\xD1\xB1\xB9\xBE\xEE \xC5\xD8\xBD\xBA\xC6\xAE", "한국어 텍스트"},
};

// A plain mail of an old client: the subject and the body in raw 8-bit, one charset for both.
std::string plain_legacy(const Legacy& c) {
  return std::string("From: Old Client <old@example.test>\r\nTo: tester@example.test\r\nSubject: ") + c.encoded +
         "\r\nDate: Tue, 15 Dec 2026 06:49:35 +0100\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=" + c.charset + "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
         c.encoded + "\r\n";
}

// The same text beside an 8-bit binary attachment whose name is split over two encoded words.
std::string with_binary(const Legacy& c) {
  return std::string("From: bob@example.test\r\nTo: tester@example.test\r\nSubject: binary ") + c.charset +
         "\r\nDate: Tue, 15 Dec 2026 06:49:35 +0100\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=\"" + c.charset + "\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
         c.encoded + "\r\n--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n"
         "Content-Disposition: attachment;\r\n filename=\"=?UTF-8?B?ZGFuZSAy?= =?UTF-8?B?MDI0LmJpbg==?=\"\r\n\r\n" +
         binary_payload() + "\r\n--b1--\r\n";
}

const std::string kForward =
    "From: ola@example.test\r\nTo: tester@example.test\r\nSubject: Fwd: plan\r\n"
    "Date: Tue, 15 Dec 2026 06:49:35 +0100\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"f\"\r\n\r\n"
    "--f\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nForwarded below.\r\n"
    "--f\r\nContent-Type: message/rfc822\r\nContent-Disposition: inline\r\n\r\n"
    "From: jan@example.test\r\nSubject: =?UTF-8?B?UGxhbiBuYSA=?= =?UTF-8?B?cGnEhXRlaw==?=\r\n\r\nThe plan.\r\n"
    "--f--\r\n";

const std::string kBareText =
    "From: list@example.test\r\nTo: tester@example.test\r\nSubject: =?UTF-8?B?YWJjIA==?= =?UTF-8?B?ZGVmIA==?=\r\n"
    "Date: Tue, 15 Dec 2026 06:49:35 +0100\r\nMIME-Version: 1.0\r\nContent-Type: text; charset=us-ascii\r\n\r\n"
    "Plain words.\r\n";

class RealMessages : public testing::DovecotAccountTest {
 protected:
  void SetUp() override {
    DovecotAccountTest::SetUp();
    if (HasFatalFailure()) return;
    static int n = 0;
    folder_ = "INBOX.R" + std::to_string(++n);
    ASSERT_TRUE(server_->create_folder(folder_));
    configure("a1-f", folder_, "inbox");
  }

  // Puts the messages on the server in order (UIDs 1, 2, ...) with the client's own APPEND.
  void append(const std::vector<std::string>& messages) {
    imap::ConnectOptions o;
    o.pause_after_handshake = 0ms;
    o.timeouts.io = 10s;
    auto s = imap::connect_to_imap({server_->user(), server_->password(), "localhost", server_->port()}, o);
    ASSERT_TRUE(s) << s.error();
    for (const std::string& m : messages) {
      auto added = s->append(folder_, {}, m);
      ASSERT_TRUE(added) << added.error() << "\n" << server_->log();
    }
    ASSERT_TRUE(s->logout());
  }

  void sync() {
    auto r = ok("bidirectional_sync_mails", {{"mailboxId", "a1-f"}, {"accountEmail", server_->user()}});
    ASSERT_EQ(r["errors"], nlohmann::json::array()) << r.dump();
  }

  std::string id(int uid) const { return server_->user() + "-inbox-" + std::to_string(uid); }

  // Opens the mail as the preview does: the body fetched and stored, then its readable text.
  std::string open_text(const std::string& mail_id, nlohmann::json* mail = nullptr) {
    auto got = ok("get_mail_by_id_from_db", {{"mailId", mail_id}});
    if (mail) *mail = got;
    const std::string content = got["content"].get<std::string>();
    EXPECT_TRUE(is_valid_utf8(content));
    return ok("extract_readable_content_from_mime", {{"mimeContent", content}}).get<std::string>();
  }

  nlohmann::json attachments(const std::string& mail_id) {
    return ok("get_attachments_for_mail_from_db", {{"mailId", mail_id}});
  }

  std::string subject_listed(const std::string& mail_id) {
    auto db = store();
    auto m = db.get_mail_by_id(mail_id);
    if (!m || !*m) return "(no mail)";
    return (*m)->subject;
  }

  std::string folder_;
};

TEST_F(RealMessages, LegacyCharsetsDecodeAsSent) {
  std::vector<std::string> messages;
  for (const Legacy& c : kLegacy) {
    messages.push_back(plain_legacy(c));
    messages.push_back(with_binary(c));
  }
  append(messages);
  sync();
  int uid = 0;
  for (const Legacy& c : kLegacy) {
    SCOPED_TRACE(c.charset);
    const std::string plain = id(++uid);
    // The header-only fetch of the sync already reads the raw subject in the message's charset.
    EXPECT_EQ(subject_listed(plain), c.text);
    nlohmann::json mail;
    EXPECT_EQ(open_text(plain, &mail), c.text + "<br>");
    EXPECT_EQ(mail["subject"], c.text);

    const std::string binary = id(++uid);
    EXPECT_EQ(open_text(binary), c.text);
    auto files = attachments(binary);
    ASSERT_EQ(files.size(), 1u) << files.dump();
    EXPECT_EQ(files[0]["filename"], "dane 2024.bin");
    EXPECT_EQ(files[0]["size"], binary_payload().size());
    EXPECT_EQ(read_file(files[0]["file_path"].get<std::string>()), binary_payload());
  }
}

TEST_F(RealMessages, ForwardedMailIsListedAsAnAttachment) {
  append({kForward});
  sync();
  EXPECT_EQ(open_text(id(1)), "Forwarded below.");
  auto files = attachments(id(1));
  ASSERT_EQ(files.size(), 1u) << files.dump();
  EXPECT_EQ(files[0]["filename"], "Plan na piątek.eml");
  EXPECT_EQ(files[0]["content_type"], "message/rfc822");
  const std::string eml = read_file(files[0]["file_path"].get<std::string>());
  EXPECT_NE(eml.find("Subject: =?UTF-8?B?UGxhbiBuYSA=?= =?UTF-8?B?cGnEhXRlaw==?="), std::string::npos) << eml;
  EXPECT_NE(eml.find("The plan."), std::string::npos);
}

TEST_F(RealMessages, BareTextTypeAndAdjacentEncodedWords) {
  append({kBareText});
  sync();
  EXPECT_EQ(subject_listed(id(1)), "abc def");
  EXPECT_EQ(open_text(id(1)), "Plain words.<br>");
  EXPECT_EQ(attachments(id(1)), nlohmann::json::array());
}

// Messages whose headers or bodies read otherwise when handled twice or taken for markup: how the list,
// the opened mail and its readable body show them.
struct Shown {
  const char* fixture;
  std::string subject;
  std::string from;
  std::string readable;
};

const Shown kShown[] = {
    // The sender encoded text that looks like encoded words; decoding it again gives other text, and
    // a line break inside the sender.
    {"encoded_word_as_text.eml", "Jak zapisać =?utf-8?Q?X?=", "=?utf-8?Q?Jan=0AKowalski?= <jan@example.test>",
     "Odpowiedź w tekście.<br>"},
    {"msg_35.txt", "here's something interesting", "aperson@dom.ain",
     "counter to RFC 2822, there's no separating newline here<br>"},
    {"boundary_after_headers.eml", "Oferta tygodnia", "Newsletter <news@example.test>",
     "<p>Oferta na <b>piątek</b></p>"},
    {"quoted_reply.eml", "Re: Warunek", "Ola <ola@example.test>",
     "John &lt;john@example.test&gt; wrote:<br>&gt; if a&lt;b then<br>&gt; print \"a &amp; b\"<br>"},
    // Lines that end in a bare CR, and a message that opens with an indented line.
    {"bare_cr.eml", "Old Mac mail", "Mac <mac@example.test>", "First line<br>Second line"},
    {"indented_first_line.eml", "Indented first line", "Ola <ola@example.test>", "Treść zostaje.<br>"},
    // Encoded words that hold line breaks: shown as U+FFFD, never as a break inside the value.
    {"line_break_in_sender.eml", "Raport\uFFFD\uFFFDX-Spam: no", "Jan\uFFFDBcc: boss@example.test <jan@example.test>",
     "Raport w załączniku."},
};

TEST_F(RealMessages, ShownAsTheSenderWroteThem) {
  std::vector<std::string> messages;
  for (const Shown& c : kShown) messages.push_back(read_file(std::string(VELMORA_FIXTURES) + "/mime/" + c.fixture));
  append(messages);
  sync();
  auto list = ok("get_mails_from_db", {{"mailboxType", "inbox"}, {"accountEmail", server_->user()}, {"limit", 10}});
  int uid = 0;
  for (const Shown& c : kShown) {
    SCOPED_TRACE(c.fixture);
    const std::string mail_id = id(++uid);
    nlohmann::json listed;
    for (const auto& m : list)
      if (m["id"] == mail_id) listed = m;
    EXPECT_EQ(listed["subject"], c.subject);
    EXPECT_EQ(listed["from_email"], c.from);
    nlohmann::json opened;
    EXPECT_EQ(open_text(mail_id, &opened), c.readable);
    EXPECT_EQ(opened["subject"], c.subject);
    EXPECT_EQ(opened["from_email"], c.from);
  }
}

}  // namespace
}  // namespace velmora
