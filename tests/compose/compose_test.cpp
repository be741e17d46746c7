// The send request's reading, the attachments' decoding, the addresses, the MIME message and its envelope,
// the ids of a message and of a reply, and the plain copy filed by APPEND. No server involved.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>

#include "compose/compose_attachments.h"
#include "compose/message_id.h"
#include "compose/plain_copy.h"
#include "parsermime/attachments.h"
#include "parsermime/header_fields.h"
#include "mail/imap_mail.h"

namespace velmora::compose {
namespace {

using nlohmann::json;

TEST(ReadMailData, FormsDefaultsAndFaults) {
  struct Case {
    const char* name;
    // In a braced json value, a list of pairs that each start with a string becomes an object and
    // other lists become arrays. So {5} under attachments is a one-element array, and the extra
    // braces around the filename pairs make an array holding one object.
    json value;
    std::string error;  // empty: read
  };
  // With both subject and body absent the error names subject, so keys are checked in a fixed
  // order and the first gap ends the read. A key may be absent where it has a default, but one
  // given as null is a type error. The array form is read by position and needs six elements, so a
  // two-element array is refused with its length.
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
  // The rows above check only that a read succeeds. This one looks at the result, where an absent
  // cc reads as empty text and absent attachments as an empty list.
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
  // Only the canonical standard form passes. Missing padding, a line end, a blank and the URL
  // alphabet's underscore are each refused. QR== is subtler: Q is 16 and R is 17, so the bits are
  // 010000 010001. The first eight give 'A' like QQ==, but the four left over are 0001 instead of
  // zero, and a strict decoder refuses that.
  const Case cases[] = {
      {"QQ==", std::string("A")}, {"", std::string()}, {"QQ", std::nullopt},
      {"QQ==\n", std::nullopt},   {"Q Q==", std::nullopt}, {"_w==", std::nullopt}, {"QR==", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // A sound attachment goes first, so a refusal must come from the second one, fail the whole
    // list and name the right file. On success, index 1 shows that the order of the input is kept.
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
  // A bare address, or one in angle brackets alone, gives an empty name, and a quoted name comes
  // back without its quotes. Refused are an empty local part or domain, a blank inside the
  // address, and a bracket or quote left open. The CR LF row matters because such text, once
  // copied into a header, would start a Bcc line of its own.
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
      // A domain of Polish letters is reached by its ASCII form; a local part outside ASCII is not sent.
      {"kontakt@żabka.pl", "", "kontakt@xn--abka-99a.pl"},
      {"Żabka <kontakt@żabka.pl>", "Żabka", "kontakt@xn--abka-99a.pl"},
      {"łukasz@example.test", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_mailbox(c.text);
    if (c.addr.empty()) {
      // The streamed r->addr is evaluated only when the expectation fails, which is when r does
      // hold a mailbox. On the expected refusal it is never touched.
      EXPECT_FALSE(r) << r->addr;
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->name, c.name);
      EXPECT_EQ(r->addr, c.addr);
    }
  }
}

// Returns the first matching header line whole, name included and without its line end, or empty
// text when there is none. The match is case-sensitive, searches the body as well, and stops at
// the first line break, so the continuation lines of a folded header are left out.
std::string header_line(const std::string& message, const std::string& name) {
  const auto at = message.find("\r\n" + name + ": ");
  // The search needs a CR LF before the name, which the very first line of a message lacks, hence
  // the separate starts_with test.
  if (at == std::string::npos) return message.starts_with(name + ": ") ? message.substr(0, message.find("\r\n")) : "";
  // The +2 steps over the CR LF that was matched. In "A: 1\r\nCc: x\r\n" the match for Cc is at 4,
  // the line starts at 6 and the next break is at 11, so the length is 11 - 4 - 2 = 5, which is
  // "Cc: x".
  return message.substr(at + 2, message.find("\r\n", at + 2) - at - 2);
}

TEST(CreateEmail, RecipientsEnvelopeAndHeaders) {
  struct Case {
    const char* name;
    std::string to, cc;
    std::vector<std::string> recipients;
    bool has_cc;
  };
  // Both separators split both fields, blanks around a piece are trimmed and empty pieces are
  // dropped. A cc made of separators alone therefore adds no recipient and no Cc line. An empty To
  // is accepted as long as cc names somebody, and the recipients of To come before those of cc.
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
    // The envelope sender is the bare address; the display name given in from stays out of it.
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
  // The first row has a bad sender and a bad recipient, and the sender's error must win, so from
  // is parsed first. The recipient text is cut at its comma even inside quotes, which is why the
  // piece reported is "Doe with its quote still open. The same fault is worded as multipart once
  // there is an attachment. Line breaks in a subject or file name are refused because they would
  // begin a new header line.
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
    // Only the start is compared, because the parser's own reason may follow it.
    EXPECT_TRUE(m.error().starts_with(c.error)) << m.error();
  }
}

TEST(CreateEmail, AttachmentContentTypes) {
  struct Case {
    std::string content_type;
    std::string expected;  // the part's Content-Type line
  };
  // A usable type keeps its own parameters and gets the file name appended after them. A type that
  // is empty, malformed or has no subtype falls back to application/octet-stream, and that line
  // carries no name parameter.
  const Case cases[] = {
      {"application/pdf", "Content-Type: application/pdf; name=r.pdf"},
      {"text/plain; charset=us-ascii", "Content-Type: text/plain; charset=us-ascii; name=r.pdf"},
      {"", "Content-Type: application/octet-stream"},
      {"not a type", "Content-Type: application/octet-stream"},
      {"text/", "Content-Type: application/octet-stream"},
      // A multipart or message body may not be base64: such a file goes as bytes of no type.
      {"multipart/mixed; boundary=x", "Content-Type: application/octet-stream"},
      {"message/partial; id=a; number=1", "Content-Type: application/octet-stream"},
      // An attached message in 7-bit lines goes as it stands (its bytes here are "%P").
      {"message/rfc822", "Content-Type: message/rfc822; name=r.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    // The body's non-ASCII letter plays no part in the attachment's type. The charset=utf-8
    // searched for below belongs to the text part, since the one row with a charset uses us-ascii.
    auto m = create_email_with_attachments("me@x.test", "a@x.test", "", "s", "Tekst ż", {{"r.pdf", c.content_type, {'%', 'P'}}});
    ASSERT_TRUE(m) << m.error();
    EXPECT_NE(m->bytes.find("multipart/mixed"), std::string::npos);
    // The line breaks on both sides make this a match of the whole line. Without them the
    // octet-stream rows would also pass with leftover parameters behind the type.
    EXPECT_NE(m->bytes.find("\r\n" + c.expected + "\r\n"), std::string::npos) << m->bytes;
    EXPECT_NE(m->bytes.find("Content-Disposition: attachment; filename=r.pdf"), std::string::npos) << m->bytes;
    // The text part comes first.
    EXPECT_LT(m->bytes.find("charset=utf-8"), m->bytes.find("filename=r.pdf"));
    EXPECT_NE(m->bytes.find("MIME-Version: 1.0"), std::string::npos);
  }
}

// A text file of UTF-8 says so; ASCII needs no charset, one given stays, other bytes are not guessed at.
TEST(CreateEmail, TextFilesSayTheirCharset) {
  struct Case {
    const char* name;
    std::string content_type, bytes;
    std::string expected;  // the part's Content-Type line
  };
  // A charset is added only for a text type whose bytes are not all ASCII and are valid UTF-8, and
  // it goes after the name. The sample that starts with 0xBF fails that test, because a
  // continuation byte cannot begin a UTF-8 sequence. The JSON row is valid UTF-8 too, but its type
  // is not text.
  const Case cases[] = {
      {"UTF-8 text", "text/plain", "Zażółć\n", "Content-Type: text/plain; name=n.txt; charset=utf-8"},
      {"UTF-8 CSV", "text/csv", "kwota;zł\n", "Content-Type: text/csv; name=n.txt; charset=utf-8"},
      {"ASCII text", "text/plain", "plain\n", "Content-Type: text/plain; name=n.txt"},
      {"charset given", "text/plain; charset=iso-8859-2", "\xbf\xf3\xb3w", "Content-Type: text/plain; charset=iso-8859-2; name=n.txt"},
      {"bytes of another charset", "text/plain", "\xbf\xf3\xb3w", "Content-Type: text/plain; name=n.txt"},
      {"not text", "application/json", "{\"a\":\"ż\"}", "Content-Type: application/json; name=n.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = create_email_with_attachments("me@x.test", "a@x.test", "", "s", "b",
                                           {{"n.txt", c.content_type, {c.bytes.begin(), c.bytes.end()}}});
    ASSERT_TRUE(m) << m.error();
    EXPECT_NE(m->bytes.find("\r\n" + c.expected + "\r\n"), std::string::npos) << m->bytes;
    // The message is parsed back to show that labelling a file with a charset does not convert its
    // bytes.
    const auto found = parse_attachments_from_mime(m->bytes);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(std::string(found[0].data.begin(), found[0].data.end()), c.bytes);
  }
}

TEST(CreateEmail, NonAsciiHeadersAreEncoded) {
  auto m = create_email_with_attachments("Łucja <l@x.test>", "Żaneta <z@x.test>", "", "Zażółć gęślą jaźń",
                                         "Treść", {{"zdjęcie ż.png", "image/png", {1, 2, 3}}});
  ASSERT_TRUE(m) << m.error();
  // The cast is needed where char is signed: there a byte such as 0xC5 is -59, which is below
  // 0x80, and the check would pass on any input.
  EXPECT_TRUE(std::all_of(m->bytes.begin(), m->bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      << m->bytes;
  // Reading the message back shows that the encoded words decode to the subject and sender name
  // first given, not merely that the output is ASCII.
  ImapMail parsed = parse_imap_message(m->bytes, 1, "", "", "", std::nullopt, true, false);
  EXPECT_EQ(parsed.subject, "Zażółć gęślą jaźń");
  EXPECT_EQ(parsed.from, "Łucja <l@x.test>");
  // The name with the asterisk is the extended parameter form of RFC 2231, which carries the
  // charset along with a percent-encoded value.
  EXPECT_NE(m->bytes.find("filename*="), std::string::npos);
}

// A file sent is the file received: line ends, trailing blanks, a lone dot, "From " and NUL survive, whatever
// type the file is sent as.
TEST(CreateEmail, AttachmentBytesArriveUnchanged) {
  // A literal passed here becomes a string_view through its terminator, so it would be cut at the
  // first NUL. That is why the row with NUL bytes lists its values one by one.
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  struct Case {
    const char* name;
    std::string content_type;
    std::vector<std::uint8_t> data;
  };
  // Each row holds something that mail transport or a text encoding tends to alter. The two
  // message/rfc822 rows contain bytes above 0x7F or a line of 1500 octets, which 7-bit lines
  // cannot carry, so they must come out as base64 like the others.
  const Case cases[] = {
      {"short text, LF line ends, untyped", "", bytes("one\ntwo\n")},
      {"text/plain with bare CR and trailing blanks", "text/plain", bytes("a  \rb\t\r\nc \n")},
      {"lone dot and From line", "application/octet-stream", bytes("x\n.\nFrom me\n.\r\n")},
      {"NUL and high bytes", "application/pdf", {0, 0xff, '\n', 0x80, 0, '\r'}},
      {"a line longer than SMTP allows", "text/csv", bytes(std::string(1500, 'q') + "\n")},
      {"a message with 8-bit text", "message/rfc822", bytes("Subject: Zażółć\n\nTreść\n")},
      {"a message with a line longer than SMTP allows", "message/rfc822", bytes("Subject: s\n\n" + std::string(1500, 'q'))},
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

TEST(MessageId, RandomOnTheSendersDomain) {
  struct Case {
    const char* sender;
    std::string domain;  // empty: refused
  };
  // The domain comes from the parsed address, so a display name and outer blanks do no harm. Its
  // letter case is kept, while a non-ASCII domain is turned into its ASCII form. A sender without
  // a usable domain gives an error instead of an id with a made-up one.
  const Case cases[] = {
      {"me@x.test", "x.test"},
      {" Me <me@Mail.X.test> ", "Mail.X.test"},
      {"ja@żółw.example", "xn--w-uga1v8h.example"},
      {"nobody", ""},
      {"me@", ""},
      {"me@bad domain", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    auto id = make_message_id(c.sender);
    if (c.domain.empty()) {
      EXPECT_FALSE(id) << *id;
      continue;
    }
    ASSERT_TRUE(id) << id.error();
    // The 32 hex digits stand for 128 bits. The inner replace escapes the dots of the domain,
    // turning x.test into x\.test, since a bare dot in the pattern would match any character.
    EXPECT_TRUE(std::regex_match(*id, std::regex("<[0-9a-f]{32}@" + std::regex_replace(c.domain, std::regex("\\."), "\\.") + ">")))
        << *id;
  }
  // A set drops duplicates, so a size of 10000 after 10000 inserts means that no id came up twice.
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(*make_message_id("me@x.test"));
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(MessageId, ReplyNamesTheOriginalAndItsThread) {
  // The row's headers are put in front of the fixed ones, so each must end with CR LF or it would
  // run into the From line.
  auto original = [](std::string headers) { return headers + "From: a@x.test\r\nSubject: s\r\n\r\nBody\r\n"; };
  std::string long_chain;
  for (int i = 0; i < 30; ++i) long_chain += fmt::format(" <r{}@x.test>", i);
  // The chain holds r0 to r29. Expected are r0, the 18 newest from r12 to r29 and the original's
  // own id, 20 in all, with r1 to r11 dropped from the middle. Changing the limit in reply_ids
  // means changing the 12 here.
  std::string kept = "<r0@x.test>";
  for (int i = 12; i < 30; ++i) kept += fmt::format(" <r{}@x.test>", i);
  kept += " <own@x.test>";
  struct Case {
    const char* name;
    std::string message;
    std::string in_reply_to, references;  // both empty: no threading
  };
  // The original's own id is what a reply hangs on: if it is absent, unbracketed or too long, both
  // fields stay empty even when References is present. In-Reply-To replaces missing References
  // only when it holds exactly one id. Text between ids is skipped, and so is a bracketed piece
  // with a blank in it.
  const Case cases[] = {
      {"first of a thread", original("Message-ID: <own@x.test>\r\n"), "<own@x.test>", "<own@x.test>"},
      {"References kept before the id",
       original("Message-ID: <own@x.test>\r\nReferences: <r1@x.test>\r\n <r2@x.test>\r\nIn-Reply-To: <r2@x.test>\r\n"),
       "<own@x.test>", "<r1@x.test> <r2@x.test> <own@x.test>"},
      {"In-Reply-To stands in for missing References",
       original("Message-Id: <own@x.test>\r\nIn-Reply-To: <parent@x.test>\r\n"), "<own@x.test>",
       "<parent@x.test> <own@x.test>"},
      {"In-Reply-To of two ids is no parent",
       original("Message-ID: <own@x.test>\r\nIn-Reply-To: <p1@x.test> <p2@x.test>\r\n"), "<own@x.test>",
       "<own@x.test>"},
      {"words between the references left out",
       original("Message-ID: <own@x.test>\r\nReferences: <r1@x.test> (comment) junk <r 2@x.test> <r3@x.test>\r\n"),
       "<own@x.test>", "<r1@x.test> <r3@x.test> <own@x.test>"},
      {"a long thread keeps its first and newest", original("Message-ID: <own@x.test>\r\nReferences:" + long_chain + "\r\n"),
       "<own@x.test>", kept},
      {"no Message-ID", original("References: <r1@x.test>\r\n"), "", ""},
      {"Message-ID without brackets", original("Message-ID: own@x.test\r\n"), "", ""},
      {"Message-ID too long", original("Message-ID: <" + std::string(300, 'a') + "@x.test>\r\n"), "", ""},
      {"no header at all", "just text", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MessageIds ids = reply_ids(c.message);
    // The reply's own id is left empty here; create_email_with_attachments makes a new one when it
    // is given none.
    EXPECT_EQ(ids.message_id, "");
    EXPECT_EQ(ids.in_reply_to, c.in_reply_to);
    EXPECT_EQ(ids.references, c.references);
  }
}

// Every message built carries one Message-ID, the one given or a new one; a reply's ids as given. A value
// that is no list of msg-ids never reaches the header.
TEST(CreateEmail, CarriesItsIds) {
  auto plain = create_email_with_attachments("me@x.test", "a@x.test", "", "s", "b", {});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(std::regex_match(plain->ids.message_id, std::regex("<[0-9a-f]{32}@x\\.test>"))) << plain->ids.message_id;
  // The message spells the header Message-Id, and header_line compares case, so the name must be
  // written this way here. The first_header_values call further down asks for Message-ID and still
  // finds it.
  EXPECT_EQ(header_line(plain->bytes, "Message-Id"), "Message-Id: " + plain->ids.message_id) << plain->bytes;
  EXPECT_EQ(plain->bytes.find("In-Reply-To"), std::string::npos);
  EXPECT_EQ(plain->bytes.find("References"), std::string::npos);

  std::string references;
  // Each id is 34 characters long, so eight of them with seven blanks make 279. That is far beyond
  // one 78-character line and forces the header to be folded.
  for (int i = 0; i < 8; ++i) references += fmt::format("{}<thread-{}-0123456789@example.test>", i ? " " : "", i);
  const MessageIds reply{"<given@x.test>", "<thread-7-0123456789@example.test>", references};
  auto answered = create_email_with_attachments("me@x.test", "a@x.test", "", "Re: s", "b", {{"f", "x/y", {1}}}, reply);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->ids.message_id, "<given@x.test>");
  static constexpr std::array<std::string_view, 3> kNames = {"Message-ID", "In-Reply-To", "References"};
  auto back = first_header_values(answered->bytes, kNames);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->at(0), "<given@x.test>");
  EXPECT_EQ(back->at(1), "<thread-7-0123456789@example.test>");
  // The ids are compared as lists rather than as text, so the places where the header was folded
  // do not matter.
  EXPECT_EQ(msg_ids(back->at(2).value_or("")), msg_ids(references));
  // The +2 keeps the CR LF of the last header line, so the loop below finds an end for that line
  // too.
  const std::string head = answered->bytes.substr(0, answered->bytes.find("\r\n\r\n") + 2);
  // Each pass measures one line without its CR LF against the 78 characters recommended for mail,
  // then moves past the two-character break. The variable next has no value until the condition
  // assigns it.
  for (std::size_t at = 0, next; (next = head.find("\r\n", at)) != std::string::npos; at = next + 2)
    EXPECT_LE(next - at, 78u) << head.substr(at, next - at);
  // Two CRs in a row would mean that a fold had added its line break on top of an existing one.
  EXPECT_EQ(head.find("\r\r"), std::string::npos) << head;

  struct Bad {
    const char* name;
    MessageIds ids;
    std::string error;
  };
  // A line break is reported before the shape of the value: the first two rows are no lists of ids
  // either, yet they get the CR, LF or NUL text. References may hold many ids, but Message-ID must
  // be exactly one.
  const Bad bad[] = {
      {"CR/LF in In-Reply-To", {"", "<a@x.test>\r\nBcc: e@x.test", ""}, "header In-Reply-To contains CR, LF or NUL"},
      {"CR/LF in References", {"", "", "<a@x.test>\nBcc: e@x.test"}, "header References contains CR, LF or NUL"},
      {"words in References", {"", "", "<a@x.test> Bcc: <e@x.test>"}, "header References is not a list of message ids"},
      {"two ids as Message-ID", {"<a@x.test> <b@x.test>", "", ""}, "header Message-ID is not a list of message ids"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto m = create_email_with_attachments("me@x.test", "a@x.test", "", "s", "b", {}, b.ids);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "Błąd tworzenia wiadomości: " + b.error);
  }
}

TEST(PlainCopy, LinesAndEncoding) {
  struct Case {
    const char* name;
    PlainCopy copy;
    std::vector<std::string> header;  // the lines before Date
    std::string error;
  };
  // Fields left out of a row take their defaults, so those rows have an empty cc. Addresses are
  // trimmed, and a cc of blanks only yields no Cc line. The encoded subject is the base64 of its
  // UTF-8 bytes: seven bytes give twelve characters, padding included.
  const Case cases[] = {
      {"blank cc left out", {.from = "me@x.test", .to = " a@x.test ", .cc = " \t ", .subject = "Hi", .body = "b"},
       {"From: me@x.test", "To: a@x.test", "Subject: Hi"}, ""},
      {"cc trimmed",
       {.from = "me@x.test", .to = "a@x.test", .cc = "  c@x.test  ", .subject = "Hi", .body = "b"},
       {"From: me@x.test", "To: a@x.test", "Cc: c@x.test", "Subject: Hi"}, ""},
      {"non-ASCII subject encoded", {.from = "me@x.test", .to = "a@x.test", .subject = "Cześć", .body = "b"},
       {"From: me@x.test", "To: a@x.test", "Subject: =?UTF-8?B?Q3plxZvEhw==?="}, ""},
      {"CR/LF refused", {.from = "me@x.test", .to = "a@x.test\r\nBcc: e@x.test", .subject = "s", .body = "b"}, {},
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
    // Matching from the first byte up to Date fixes the order of the lines and proves that nothing
    // stands between them, such as a Cc line for a blank cc.
    EXPECT_TRUE(r->starts_with(expected + "Date: ")) << *r;
    // Without one given, a Message-ID of its own on the sender's domain.
    EXPECT_TRUE(std::regex_search(*r, std::regex("\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                 "[0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000\r\nMessage-ID: "
                                                 "<[0-9a-f]{32}@x\\.test>\r\nMIME-Version: 1\\.0\r\n")))
        << *r;
    // The text must end right after the body, so no line break is added to a body that had none.
    EXPECT_TRUE(r->ends_with("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                             "Content-Transfer-Encoding: 7bit\r\n\r\nb"))
        << *r;
  }
}

// The ids of the message sent go into its copy as given, and only msg-ids do.
// The body of a copy is its text with CR LF lines, in the encoding its bytes allow; recipients typed with
// semicolons or stray separators are written as the list of their mailboxes, text that names none as typed.
TEST(PlainCopy, BodyAndRecipientsAsMailCarriesThem) {
  const std::string long_line(1500, 'x');
  struct Case {
    const char* name;
    std::string to, body;
    std::string to_line, encoding, text;  // the To line, the transfer encoding, the body as written
  };
  // LF, CR and CR LF each become one CR LF. Plain ASCII goes as 7bit and other letters as 8bit,
  // but a NUL or a line over 998 octets forces quoted-printable; the 998 and 999 rows pin that
  // edge. In the last row the comma would leave "Nowak" alone, which is no mailbox, so the whole
  // text is kept. An empty text skips the body comparison.
  const Case cases[] = {
      {"ASCII in LF lines", "a@x.test", "one\ntwo\n", "a@x.test", "7bit", "one\r\ntwo\r\n"},
      {"lone CRs and CR LF", "a@x.test", "one\rtwo\r\nthree\r", "a@x.test", "7bit", "one\r\ntwo\r\nthree\r\n"},
      {"Polish letters", "a@x.test", "Zażółć\ngęślą", "a@x.test", "8bit", "Zażółć\r\ngęślą"},
      // Its text read back: the Sent copy's test with another reader.
      {"a line longer than mail allows", "a@x.test", "ż\n" + long_line, "a@x.test", "quoted-printable", ""},
      {"a NUL", "a@x.test", std::string("a\0b", 3), "a@x.test", "quoted-printable", "a=00b"},
      {"a line of exactly 998 octets", "a@x.test", std::string(998, 'a'), "a@x.test", "7bit", std::string(998, 'a')},
      {"a line of 999 octets", "a@x.test", std::string(999, 'a'), "a@x.test", "quoted-printable", ""},
      {"semicolons and a stray comma", "Ala <a@x.test>; b@x.test;, c@x.test,", "b", "Ala <a@x.test>, b@x.test, c@x.test",
       "7bit", "b"},
      {"a name with a comma stays as typed", "Nowak, Jan <j@x.test>", "b", "Nowak, Jan <j@x.test>", "7bit", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_plain_copy({.from = "me@x.test", .to = c.to, .subject = "s", .body = c.body});
    ASSERT_TRUE(r) << r.error();
    // The first blank line divides header from body. The head keeps the CR LF of its last line, so
    // searches for whole lines work there too, and the +4 skips the full separator.
    const std::size_t blank = r->find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    const std::string head = r->substr(0, blank + 2);
    const std::string body = r->substr(blank + 4);
    EXPECT_NE(head.find("\r\nTo: " + c.to_line + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                        "Content-Transfer-Encoding: " + c.encoding + "\r\n"),
              std::string::npos)
        << head;
    if (!c.text.empty()) {
      EXPECT_EQ(body, c.text);
    }
    // Walks the whole copy, header and body, line by line. The search stops at either CR or LF and
    // then demands the pair, so a lone one of either kind fails. Text after the last break counts
    // as a line as well.
    for (std::size_t at = 0; at < r->size();) {
      const std::size_t next = r->find_first_of("\r\n", at);
      const std::size_t end = next == std::string::npos ? r->size() : next;
      EXPECT_LE(end - at, 998u);
      if (next == std::string::npos) break;
      EXPECT_EQ(r->compare(next, 2, "\r\n"), 0) << "a line break that is not CR LF at " << next;
      at = next + 2;
    }
  }
}

TEST(PlainCopy, CarriesTheIdsOfTheMessage) {
  std::string references;
  for (int i = 0; i < 6; ++i) references += fmt::format("{}<thread-{}-0123456789@example.test>", i ? " " : "", i);
  // Designated initialisers must follow the order in which PlainCopy declares its fields, so they
  // cannot be rearranged freely.
  const PlainCopy copy{.from = "me@x.test", .to = "a@x.test", .subject = "Re: s", .message_id = "<m1@x.test>",
                       .in_reply_to = "<thread-5-0123456789@example.test>", .references = references, .body = "b"};
  auto r = build_plain_copy(copy);
  ASSERT_TRUE(r) << r.error();
  const std::string head = r->substr(0, r->find("\r\n\r\n") + 2);
  // The three id headers must follow one another directly, and the first reference must share a
  // line with the header's name instead of being folded onto the next.
  EXPECT_NE(head.find("\r\nMessage-ID: <m1@x.test>\r\nIn-Reply-To: <thread-5-0123456789@example.test>\r\n"
                      "References: <thread-0-"),
            std::string::npos)
      << head;
  for (std::size_t at = 0, next; (next = head.find("\r\n", at)) != std::string::npos; at = next + 2)
    EXPECT_LE(next - at, 78u) << head.substr(at, next - at);
  auto back = first_header_values(*r, std::array<std::string_view, 1>{"References"});
  ASSERT_TRUE(back);
  EXPECT_EQ(msg_ids(back->at(0).value_or("")), msg_ids(references));

  struct Bad {
    PlainCopy copy;
    std::string error;
  };
  // The last row gives no Message-ID, so one has to be made from the sender's domain, and a sender
  // without a domain refuses the whole copy. The other rows have a sound sender, so their errors
  // come from the id fields.
  const Bad bad[] = {
      {{.from = "me@x.test", .to = "a@x.test", .subject = "s", .in_reply_to = "<a@x>\r\nBcc: e@x.test", .body = "b"},
       "header In-Reply-To contains CR, LF or NUL"},
      {{.from = "me@x.test", .to = "a@x.test", .subject = "s", .references = "<a@x> Bcc: <e@x>", .body = "b"},
       "header References is not a list of message ids"},
      {{.from = "me@x.test", .to = "a@x.test", .subject = "s", .message_id = "<a@x> <b@x>", .body = "b"},
       "header Message-ID is not a list of message ids"},
      {{.from = "no domain", .to = "a@x.test", .subject = "s", .body = "b"}, "no domain in the sender address"},
  };
  for (const Bad& b : bad) {
    auto refused = build_plain_copy(b.copy);
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error(), b.error);
  }
}

TEST(PlainCopy, DateFormat) {
  using namespace std::chrono;
  // Day, hour, minute and second are all single digits here, so the expected text shows each
  // padded to two. The zone is written as +0000, since the time given is UTC.
  EXPECT_EQ(rfc2822_date_utc(sys_days(year(2026) / 12 / 5) + hours(7) + minutes(3) + seconds(9)),
            "Sat, 05 Dec 2026 07:03:09 +0000");
}

}  // namespace
}  // namespace velmora::compose
