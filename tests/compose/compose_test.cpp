// The send request's reading, the attachments' decoding, the addresses, the MIME message and its envelope,
// and the plain copy filed by APPEND. No server involved.
#include <gtest/gtest.h>

#include <regex>

#include "compose/compose_attachments.h"
#include "compose/plain_copy.h"
#include "parsermime/attachments.h"
#include "mail/imap_mail.h"

namespace velmora::compose {
namespace {

using nlohmann::json;

TEST(ReadMailData, FormsDefaultsAndFaults) {
  struct Case {
    const char* name;
    json value;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"object, optional keys absent", {{"to", "a@b.test"}, {"subject", "s"}, {"body", "b"}, {"account_id", "a1"}}, ""},
      {"unknown keys ignored",
       {{"to", "a@b.test"}, {"subject", "s"}, {"body", "b"}, {"account_id", "a1"}, {"extra", 1}}, ""},
      {"array form", json::array({"a@b.test", "c@d.test", "s", "b", "a1", json::array()}), ""},
      {"first missing key in field order", {{"to", "a@b.test"}, {"account_id", "a1"}}, "missing field `subject`"},
      {"null cc is no default", {{"to", "a"}, {"cc", nullptr}, {"subject", "s"}, {"body", "b"}, {"account_id", "a"}},
       "invalid type: null, expected a string"},
      {"attachments not a list",
       {{"to", "a"}, {"subject", "s"}, {"body", "b"}, {"account_id", "a"}, {"attachments", "x"}},
       "invalid type: string \"x\", expected a sequence"},
      {"attachment not a record",
       {{"to", "a"}, {"subject", "s"}, {"body", "b"}, {"account_id", "a"}, {"attachments", {5}}},
       "invalid type: integer `5`, expected struct AttachmentData"},
      {"attachment without content",
       {{"to", "a"}, {"subject", "s"}, {"body", "b"}, {"account_id", "a"},
        {"attachments", {{{"filename", "f"}, {"content_type", "t"}}}}},
       "missing field `content`"},
      {"not a record", "text", "invalid type: string \"text\", expected struct MailData"},
      {"short array", json::array({"a", "b"}), "invalid length 2, expected struct MailData with 6 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_mail_data(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto r = read_mail_data({{"to", "a@b.test"}, {"subject", "s"}, {"body", "b"}, {"account_id", "a1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cc, "");
  EXPECT_TRUE(r->attachments.empty());
}

TEST(DecodeAttachments, StrictBase64) {
  struct Case {
    std::string content;
    std::optional<std::string> bytes;  // nothing: refused
  };
  const Case cases[] = {
      {"QQ==", std::string("A")}, {"", std::string()}, {"QQ", std::nullopt},
      {"QQ==\n", std::nullopt},   {"Q Q==", std::nullopt}, {"_w==", std::nullopt}, {"QR==", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto r = decode_attachments({{"ok.bin", "x/y", "QQ=="}, {"plik.bin", "x/y", c.content}});
    if (c.bytes) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(std::string(r->at(1).data.begin(), r->at(1).data.end()), *c.bytes);
      EXPECT_EQ(r->at(1).filename, "plik.bin");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("Błąd dekodowania załącznika plik.bin: ")) << r.error();
    }
  }
}

TEST(ParseMailbox, AddressesAndNames) {
  struct Case {
    std::string text;
    std::string name, addr;  // addr empty: refused
  };
  const Case cases[] = {
      {"a@b.test", "", "a@b.test"},
      {"Bob Nowak <bob@example.test>", "Bob Nowak", "bob@example.test"},
      {"\"Nowak, Bob\" <bob@example.test>", "Nowak, Bob", "bob@example.test"},
      {"Łukasz <l@example.test>", "Łukasz", "l@example.test"},
      {"<bare@example.test>", "", "bare@example.test"},
      {"no-at-sign", "", ""},
      {"a@", "", ""},
      {"@b.test", "", ""},
      {"a b@c.test", "", ""},
      {"Bob <bob@example.test", "", ""},
      {"\"Doe", "", ""},
      {"a@b.test\r\nBcc: e@x.test", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_mailbox(c.text);
    if (c.addr.empty()) {
      EXPECT_FALSE(r) << r->addr;
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->name, c.name);
      EXPECT_EQ(r->addr, c.addr);
    }
  }
}

std::string header_line(const std::string& message, const std::string& name) {
  const auto at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return message.starts_with(name + ": ") ? message.substr(0, message.find("\r\n")) : "";
  return message.substr(at + 2, message.find("\r\n", at + 2) - at - 2);
}

TEST(CreateEmail, RecipientsEnvelopeAndHeaders) {
  struct Case {
    const char* name;
    std::string to, cc;
    std::vector<std::string> recipients;
    bool has_cc;
  };
  const Case cases[] = {
      {"semicolon and comma", "a@x.test; b@x.test,c@x.test", "", {"a@x.test", "b@x.test", "c@x.test"}, false},
      {"separators only in cc", "a@x.test", " ;,; ", {"a@x.test"}, false},
      {"cc only", "", " d@x.test ", {"d@x.test"}, true},
      {"to and cc", "a@x.test", "d@x.test;e@x.test", {"a@x.test", "d@x.test", "e@x.test"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = create_email_with_attachments("Me <me@x.test>", c.to, c.cc, "Subject", "Body", {});
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->sender, "me@x.test");
    EXPECT_EQ(m->recipients, c.recipients);
    EXPECT_EQ(!header_line(m->bytes, "Cc").empty(), c.has_cc) << m->bytes;
    EXPECT_EQ(m->bytes.find("Bcc"), std::string::npos);
    EXPECT_FALSE(header_line(m->bytes, "Date").empty());
    EXPECT_NE(m->bytes.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << m->bytes;
  }
}

TEST(CreateEmail, Faults) {
  struct Case {
    const char* name;
    std::string from, to, subject;
    std::vector<DecodedAttachment> attachments;
    std::string error;  // the start of it
  };
  const Case cases[] = {
      {"bad sender before any recipient", "nobody", "also bad", "s", {}, "Błąd parsowania from: "},
      {"bad recipient", "me@x.test", "a@x.test, \"Doe, John\" <j@x.test>", "s", {}, "Błąd parsowania adresu '\"Doe': "},
      {"no recipient, single part", "me@x.test", " , ", "s", {}, "Błąd tworzenia wiadomości: no recipient"},
      {"no recipient, multipart", "me@x.test", "", "s", {{"a", "x/y", {1}}},
       "Błąd tworzenia wiadomości multipart: no recipient"},
      {"line break in the subject", "me@x.test", "a@x.test", "a\nBcc: e@x.test", {},
       "Błąd tworzenia wiadomości: Subject contains CR, LF or NUL"},
      {"line break in a file name", "me@x.test", "a@x.test", "s", {{"a\r\nX: y", "x/y", {1}}},
       "Błąd tworzenia wiadomości multipart: file name contains CR, LF or NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = create_email_with_attachments(c.from, c.to, "", c.subject, "b", c.attachments);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().starts_with(c.error)) << m.error();
  }
}

TEST(CreateEmail, AttachmentContentTypes) {
  struct Case {
    std::string content_type;
    std::string expected;  // the part's Content-Type line
  };
  const Case cases[] = {
      {"application/pdf", "Content-Type: application/pdf; name=r.pdf"},
      {"text/plain; charset=us-ascii", "Content-Type: text/plain; charset=us-ascii; name=r.pdf"},
      {"", "Content-Type: application/octet-stream"},
      {"not a type", "Content-Type: application/octet-stream"},
      {"text/", "Content-Type: application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto m = create_email_with_attachments("me@x.test", "a@x.test", "", "s", "Tekst ż", {{"r.pdf", c.content_type, {'%', 'P'}}});
    ASSERT_TRUE(m) << m.error();
    EXPECT_NE(m->bytes.find("multipart/mixed"), std::string::npos);
    EXPECT_NE(m->bytes.find("\r\n" + c.expected + "\r\n"), std::string::npos) << m->bytes;
    EXPECT_NE(m->bytes.find("Content-Disposition: attachment; filename=r.pdf"), std::string::npos) << m->bytes;
    // The text part comes first.
    EXPECT_LT(m->bytes.find("charset=utf-8"), m->bytes.find("filename=r.pdf"));
    EXPECT_NE(m->bytes.find("MIME-Version: 1.0"), std::string::npos);
  }
}

TEST(CreateEmail, NonAsciiHeadersAreEncoded) {
  auto m = create_email_with_attachments("Łucja <l@x.test>", "Żaneta <z@x.test>", "", "Zażółć gęślą jaźń",
                                         "Treść", {{"zdjęcie ż.png", "image/png", {1, 2, 3}}});
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(std::all_of(m->bytes.begin(), m->bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      << m->bytes;
  ImapMail parsed = parse_imap_message(m->bytes, 1, "", "", "", std::nullopt, true, false);
  EXPECT_EQ(parsed.subject, "Zażółć gęślą jaźń");
  EXPECT_EQ(parsed.from, "Łucja <l@x.test>");
  EXPECT_NE(m->bytes.find("filename*="), std::string::npos);
}

// A file sent is the file received: line ends, trailing blanks, a lone dot, "From " and NUL survive, whatever
// type the file is sent as.
TEST(CreateEmail, AttachmentBytesArriveUnchanged) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  struct Case {
    const char* name;
    std::string content_type;
    std::vector<std::uint8_t> data;
  };
  const Case cases[] = {
      {"short text, LF line ends, untyped", "", bytes("one\ntwo\n")},
      {"text/plain with bare CR and trailing blanks", "text/plain", bytes("a  \rb\t\r\nc \n")},
      {"lone dot and From line", "application/octet-stream", bytes("x\n.\nFrom me\n.\r\n")},
      {"NUL and high bytes", "application/pdf", {0, 0xff, '\n', 0x80, 0, '\r'}},
      {"a line longer than SMTP allows", "text/csv", bytes(std::string(1500, 'q') + "\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = create_email_with_attachments("me@x.test", "a@x.test", "", "s", "b", {{"f.bin", c.content_type, c.data}});
    ASSERT_TRUE(m) << m.error();
    EXPECT_NE(m->bytes.find("Content-Transfer-Encoding: base64"), std::string::npos) << m->bytes;
    const auto found = parse_attachments_from_mime(m->bytes);
    ASSERT_EQ(found.size(), 1u) << m->bytes;
    EXPECT_EQ(found[0].data, c.data);
  }
}

TEST(PlainCopy, LinesAndEncoding) {
  struct Case {
    const char* name;
    PlainCopy copy;
    std::vector<std::string> header;  // the lines before Date
    std::string error;
  };
  const Case cases[] = {
      {"blank cc left out", {"me@x.test", " a@x.test ", " \t ", "Hi", "imap.x.test", false, "b"},
       {"From: me@x.test", "To:  a@x.test ", "Subject: Hi"}, ""},
      {"cc trimmed", {"me@x.test", "a@x.test", "  c@x.test  ", "Hi", "imap.x.test", true, "b"},
       {"From: me@x.test", "To: a@x.test", "Cc: c@x.test", "Subject: Hi"}, ""},
      {"non-ASCII subject encoded", {"me@x.test", "a@x.test", "", "Cześć", "h", false, "b"},
       {"From: me@x.test", "To: a@x.test", "Subject: =?UTF-8?b?Q3plxZvEhw==?="}, ""},
      {"CR/LF refused", {"me@x.test", "a@x.test\r\nBcc: e@x.test", "", "s", "h", false, "b"}, {},
       "header To contains CR, LF or NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_plain_copy(c.copy);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    std::string expected;
    for (const auto& l : c.header) expected += l + "\r\n";
    EXPECT_TRUE(r->starts_with(expected + "Date: ")) << *r;
    EXPECT_TRUE(std::regex_search(*r, std::regex("\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                 "[0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000\r\nMessage-ID: <[0-9]+@")))
        << *r;
    EXPECT_EQ(r->find("Content-Type") != std::string::npos, c.copy.content_type_line);
    EXPECT_TRUE(r->ends_with("\r\n\r\nb"));
  }
}

TEST(PlainCopy, DateFormat) {
  using namespace std::chrono;
  EXPECT_EQ(rfc2822_date_utc(sys_days(year(2026) / 12 / 5) + hours(7) + minutes(3) + seconds(9)),
            "Sat, 05 Dec 2026 07:03:09 +0000");
}

}  // namespace
}  // namespace velmora::compose
