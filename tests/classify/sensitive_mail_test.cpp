// The detector on whole mails: the joined fields, blank mails, ill-formed UTF-8, and credentials that
// only show once headers, transfer encodings and charsets are decoded.
#include <gtest/gtest.h>

#include <string>

#include "classify/classifier.h"
#include "common/base64.h"

namespace velmora {
namespace {

// Base64 broken into 76-character lines, as mailers write it.
std::string base64_lines(const std::string& bytes) {
  const std::string flat = base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

std::string mime(const std::string& headers, const std::string& body) {
  return "From: a@example.com\r\nSubject: t\r\nMIME-Version: 1.0\r\n" + headers + "\r\n" + body;
}

struct MailCase {
  const char* name;
  MailRecord mail;
  bool sensitive;
};
void PrintTo(const MailCase& c, std::ostream* os) { *os << c.name; }

MailRecord with(std::string subject, std::string from, std::string to, std::string preview, std::string content) {
  MailRecord m;
  m.subject = std::move(subject);
  m.from_email = std::move(from);
  m.to_email = std::move(to);
  m.preview = std::move(preview);
  m.content = std::move(content);
  return m;
}
MailRecord subject(std::string s) { return with(std::move(s), "", "", "", ""); }
MailRecord content(std::string c) { return with("", "", "", "", std::move(c)); }

class Detector : public ::testing::TestWithParam<MailCase> {};

TEST_P(Detector, Verdict) { EXPECT_EQ(is_ai_sensitive_mail(GetParam().mail), GetParam().sensitive); }

INSTANTIATE_TEST_SUITE_P(
    Fields, Detector,
    ::testing::Values(
        MailCase{"all_empty", with("", "", "", "", ""), false},
        MailCase{"all_white_space", with(" ", "\t", "\u00a0", "\r\n", "\u3000"), false},
        MailCase{"harmless", with("Spotkanie", "anna@firma.pl", "jan@firma.pl", "Do jutra", "Do jutra"), false},
        MailCase{"in_subject", subject("Twoje hasło: Zima2024"), true},
        MailCase{"in_sender", with("", "pin=1234 <x@y.pl>", "", "", ""), true},
        MailCase{"in_recipients", with("", "", "otp: 123456", "", ""), true},
        MailCase{"in_preview", with("", "", "", "kod jednorazowy 123456", ""), true},
        MailCase{"in_content", content("-----BEGIN OPENSSH PRIVATE KEY-----"), true},
        // The fields are joined by line feeds, so a login word in the subject pairs with a password
        // word in the sender line; two lines apart it does not.
        MailCase{"login_pair_across_fields", with("login: jan", "password abcd", "", "", ""), true},
        MailCase{"login_pair_two_fields_apart", with("login: jan", "", "password abcd", "", ""), false},
        MailCase{"polish_capitals", subject("RESETUJ HASŁO"), true},
        MailCase{"kod_three_digits", subject("kod: 123"), false}));

INSTANTIATE_TEST_SUITE_P(
    IllFormedUtf8, Detector,
    ::testing::Values(MailCase{"garbage_only", subject("\xff\xfe\xc3"), false},
                      MailCase{"credential_between_bad_bytes", subject("\xff hasło: abcd \xfe"), true},
                      // A bad byte reads as U+FFFD, which is no word character, so a boundary stands.
                      MailCase{"bad_byte_as_boundary", subject("\xffpin: 1234"), true},
                      MailCase{"bad_byte_inside_value", subject("password: ab\xff"), false},
                      MailCase{"bad_content_bytes", content(std::string("\x00\xff\x80 pin=9876", 12)), true}));

INSTANTIATE_TEST_SUITE_P(
    Encoded, Detector,
    ::testing::Values(
        MailCase{"base64_body",
                 content(mime("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n",
                              base64_lines("Twój kod jednorazowy: 123456\r\n"))),
                 true},
        MailCase{"base64_body_harmless",
                 content(mime("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n",
                              base64_lines("Do zobaczenia jutro\r\n"))),
                 false},
        MailCase{"quoted_printable_body",
                 content(mime("Content-Type: text/plain; charset=utf-8\r\n"
                              "Content-Transfer-Encoding: quoted-printable\r\n",
                              "Nowe has=C5=82o: Zima=\r\n2024\r\n")),
                 true},
        MailCase{"quoted_printable_latin2",
                 content(mime("Content-Type: text/plain; charset=iso-8859-2\r\n"
                              "Content-Transfer-Encoding: quoted-printable\r\n",
                              "HAS=A3O: abcd\r\n")),
                 true},
        MailCase{"base64_html_part_in_alternative",
                 content(mime("Content-Type: multipart/alternative; boundary=b\r\n",
                              "--b\r\nContent-Type: text/plain\r\n\r\nczesc\r\n"
                              "--b\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                  base64_lines("<p>Authorization: Bearer abc.def</p>") + "--b--\r\n")),
                 true},
        MailCase{"second_plain_part_nested",
                 content(mime("Content-Type: multipart/mixed; boundary=m\r\n",
                              "--m\r\nContent-Type: text/plain\r\n\r\nczesc\r\n"
                              "--m\r\nContent-Type: multipart/alternative; boundary=n\r\n\r\n"
                              "--n\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                  base64_lines("API_KEY=abcdefghijklmnop") + "--n--\r\n--m--\r\n")),
                 true},
        // What never reaches the AI is not decoded: an attached text file.
        MailCase{"base64_text_attachment",
                 content(mime("Content-Type: multipart/mixed; boundary=m\r\n",
                              "--m\r\nContent-Type: text/plain\r\n\r\nw zalaczniku\r\n"
                              "--m\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\n" +
                                  base64_lines("password: abcd") + "--m--\r\n")),
                 false},
        MailCase{"rfc2047_base64_subject", subject("=?UTF-8?B?" + base64_encode("Kod jednorazowy: 123456") + "?="),
                 true},
        MailCase{"rfc2047_q_subject", subject("=?utf-8?Q?Twoje_has=C5=82o:_Zima2024?="), true},
        MailCase{"rfc2047_split_words", subject("=?utf-8?Q?reset?= =?utf-8?Q?_has=C5=82a?="), true},
        MailCase{"rfc2047_sender", with("", "=?utf-8?B?" + base64_encode("pin=4321") + "?= <a@b.pl>", "", "", ""),
                 true},
        MailCase{"rfc2047_harmless", subject("=?utf-8?Q?Spotkanie_w_pi=C4=85tek?="), false},
        MailCase{"login_in_subject_password_in_body",
                 with("login: jan", "", "", "",
                      mime("Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n", base64_lines("x"))),
                 false},
        MailCase{"not_a_message", content("\xff\xfe no headers at all"), false}));

// The fields and the raw body read as one text: a credential that starts in the fields and ends in the
// raw body (here in its first header line, which no decoded pass reads) is found, also where its second
// line runs long in bytes or holds a long run of blanks.
std::string times(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}
std::string message_after(const std::string& first_line) {
  return first_line + "\r\nSubject: t\r\nContent-Type: text/plain\r\n\r\nczesc\r\n";
}
INSTANTIATE_TEST_SUITE_P(
    FieldsIntoRawBody, Detector,
    ::testing::Values(
        MailCase{"login_pair", with("", "", "", "login: jan", message_after("Password-Hint: abcd")), true},
        MailCase{"login_pair_harmless", with("", "", "", "Spotkanie", message_after("Password-Hint: abcd")), false},
        MailCase{"login_pair_long_line",
                 with("", "", "", "login: jan", message_after("X-Note: " + times("y", 60) + " password abcd")), true},
        MailCase{"login_pair_long_line_in_polish",
                 with("", "", "", "login: jan", message_after("X-Note: " + times("ą", 65) + " hasło abcd")), true},
        MailCase{"login_pair_line_too_long",
                 with("", "", "", "login: jan", message_after("X-Note: " + times("y", 90) + " password abcd")), false},
        MailCase{"key_marker_after_long_blank_run",
                 with("", "", "", "-----BEGIN", std::string(20000, ' ') + message_after("RSA PRIVATE KEY-----")),
                 true}));

// A large encoded body with the code at its very end is still found.
TEST(DetectorLarge, CodeAtEndOfLongBase64Body) {
  std::string text;
  while (text.size() < (1u << 20)) text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\r\n";
  const std::string headers = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n";
  EXPECT_FALSE(is_ai_sensitive_mail(content(mime(headers, base64_lines(text)))));
  EXPECT_TRUE(is_ai_sensitive_mail(content(mime(headers, base64_lines(text + "kod: 0042\r\n")))));
}

// A verdict on a long text first reads its opening, cut at white space: a value cut there by the
// opening's end must not read as a shorter value. "otp" with eleven digits is no code; with the first
// four or more of them it would be, wherever the opening ended inside them. Each such mail is clear, as
// the reading of every reason says; the same value's code alone, early or late, is found.
TEST(DetectorLarge, OpeningOfALongTextEndsAtWhiteSpace) {
  constexpr std::size_t kOpening = 64 << 10;
  std::string filler;
  while (filler.size() < 3 * kOpening) filler += "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n";
  for (std::size_t inside = 0; inside <= 11; ++inside) {
    // "otp 12345678901" with the opening's last byte `inside` digits into the number.
    // (The scan text opens with four line feeds: the fields before the body, empty here.)
    std::string text = filler.substr(0, kOpening - 8 - inside) + "otp 12345678901 " + filler;
    const MailRecord m = content(text);
    EXPECT_TRUE(credential_reasons(m).empty()) << inside;
    EXPECT_FALSE(is_ai_sensitive_mail(m)) << inside;
  }
  EXPECT_TRUE(is_ai_sensitive_mail(content("otp 123456\n" + filler)));
  EXPECT_TRUE(is_ai_sensitive_mail(content(filler + "otp 123456\n" + filler)));
}

}  // namespace
}  // namespace velmora
