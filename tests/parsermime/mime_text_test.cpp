// The stored text of messages that are not UTF-8: legacy-charset bodies and binary attachments keep
// every byte through re-encoding, and every reader of the stored text sees what was sent.
#include "parsermime/mime_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "common/utf8.h"
#include "parsermime/attachments.h"
#include "parsermime/header_fields.h"
#include "parsermime/mime_header.h"
#include "parsermime/readable_content.h"
#include "parsermime/search_text.h"
#include "parsermime/support/mime_test_util.h"

namespace velmora {
namespace {

using testing_mime::message;

// Holds each byte value once, NUL, CR and LF among them, then a line that looks like a boundary
// and ends in a blank line. That makes 278 bytes (256 + 22). A reader that stops at NUL, converts
// line ends, takes any `--` line for a boundary or trims the end would give back something else.
std::string all_bytes() {
  std::string out;
  for (int i = 0; i < 256; ++i) out.push_back(static_cast<char>(i));
  return out + "\r\n--not-a-boundary\r\n\r\n";
}

// Looks the header up in the stored text and decodes it, so a test compares what a reader would
// show. A failed lookup and an absent header both give "(none)", which makes the comparison fail
// instead of dereferencing an empty value.
std::string subject_of(const std::string& text) {
  static constexpr std::array<std::string_view, 1> kSubject = {"Subject"};
  auto values = first_header_values(text, kSubject);
  if (!values || !(*values)[0]) return "(none)";
  return decode_mime_header(*(*values)[0]);
}

// One charset with the same text twice: as the sender's bytes, and as the UTF-8 that each reader
// must return.
struct Legacy {
  const char* charset;
  std::string encoded;  // the text's bytes in that charset
  std::string text;
};
// Googletest finds this by the argument's namespace and prints the charset for a failing case, not
// a dump of the struct.
void PrintTo(const Legacy& c, std::ostream* os) { *os << c.charset; }

class LegacyCharsets : public ::testing::TestWithParam<Legacy> {};

// A mail as old clients send it: raw 8-bit subject, 8-bit body, a binary attachment.
TEST_P(LegacyCharsets, BodyAttachmentAndSubjectSurvive) {
  const Legacy& c = GetParam();
  // The subject is raw bytes with no charset of its own; the only charset named in the whole
  // message is the text part's. The encoded text stands on two lines so that the line break
  // between them is checked too.
  const std::string raw =
      "From: a@example.com\r\nSubject: " + c.encoded + "\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=" + c.charset + "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
      c.encoded + "\r\n" + c.encoded + "\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n"
      "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n" + all_bytes() + "\r\n--b--\r\n";
  // The attachment's bytes from 0x80 up make this hold for every charset in the table, so the
  // message really needs re-encoding.
  ASSERT_FALSE(is_valid_utf8(raw));

  const std::string stored = stored_message_text(raw);
  ASSERT_TRUE(is_valid_utf8(stored));
  EXPECT_EQ(subject_of(stored), c.text);
  auto body = extract_readable_content_from_mime(stored);
  ASSERT_TRUE(body) << body.error();
  // One `<br>` only: the CR LF after the second line belongs to the boundary that follows, not to
  // the body.
  EXPECT_EQ(*body, c.text + "<br>" + c.text);
  auto attachments = parse_attachments_from_mime(stored);
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].filename, "data.bin");
  // Built from iterators, so that the NUL in the data does not cut the comparison short.
  EXPECT_EQ(std::string(attachments[0].data.begin(), attachments[0].data.end()), all_bytes());
}

// The multi-byte rows include characters whose second byte is plain ASCII: `\x96{` in shift_jis
// and `\xC1` with `c` in big5. A decoder that treats ASCII bytes on their own would break them.
// Some literals are split, as in `"\xF3" "d"`, because a hex escape would otherwise swallow the
// letter after it as another digit.
INSTANTIATE_TEST_SUITE_P(
    Charsets, LegacyCharsets,
    ::testing::Values(
        Legacy{"windows-1250", "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1", "Zażółć gęślą jaźń"},
        Legacy{"iso-8859-2", "\xA3\xF3" "d\xBC, Krak\xF3w", "Łódź, Kraków"},
        Legacy{"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4, \xCD\xC9\xD2", "Привет, мир"},
        Legacy{"shift_jis", "\x93\xFA\x96{\x8C\xEA\x82\xCC\x83" "e\x83L\x83X\x83g", "日本語のテキスト"},
        Legacy{"gb2312", "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7", "你好世界"},
        Legacy{"big5", "\xC1" "c\xC5\xE9\xA4\xA4\xA4\xE5", "繁體中文"},
        Legacy{"euc-kr", "\xC7\xD1\xB1\xB9\xBE\xEE \xC5\xD8\xBD\xBA\xC6\xAE", "한국어 텍스트"}),
    [](const auto& info) {
      // Googletest allows only letters, digits and underscores in these names: `windows-1250`
      // becomes `windows_1250`.
      std::string name = info.param.charset;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

TEST(StoredMessageText, LegacyFixture) {
  const std::string raw = testing_mime::fixture("legacy_8bit.eml");
  const std::string stored = stored_message_text(raw);
  ASSERT_TRUE(is_valid_utf8(stored));
  EXPECT_EQ(subject_of(stored), "Raport za październik");
  EXPECT_EQ(extract_readable_content_from_mime(stored).value_or(""), "W załączniku raport. Pozdrawiam, Paweł");
  auto found = parse_attachments_from_mime(stored);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].filename, "średnia_październik.bin");
  // The fixture's attachment is each byte value in order, twice: 512 bytes.
  std::string expected;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 256; ++i) expected.push_back(static_cast<char>(i));
  EXPECT_EQ(std::string(found[0].data.begin(), found[0].data.end()), expected);
  // The stored text is stable: storing it again changes nothing.
  EXPECT_EQ(stored_message_text(stored), stored);
}

// Text that is already UTF-8 with CR LF line ends comes back byte for byte, its 8bit transfer
// encoding included; empty input gives empty text.
TEST(StoredMessageText, Utf8StaysAsItIs) {
  const std::string raw = message({"Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: 8bit"},
                                  "Zażółć\r\n");
  EXPECT_EQ(stored_message_text(raw), raw);
  EXPECT_EQ(stored_message_text(""), "");
}

TEST(StoredMessageText, SinglePartAndTheRestKept) {
  const std::string raw = message(
      {"Content-Type: text/plain; charset=iso-8859-2", "Content-Transfer-Encoding: 8bit", "X-Custom: kept"},
      "\xA3\xF3" "d\xBC\r\n");
  const std::string stored = stored_message_text(raw);
  ASSERT_TRUE(is_valid_utf8(stored));
  // Headers that have nothing to do with the encoding keep their bytes and their line ends.
  EXPECT_NE(stored.find("X-Custom: kept\r\n"), std::string::npos);
  EXPECT_NE(stored.find("Subject: t\r\n"), std::string::npos);
  // Here the last CR LF does become a `<br>`: in a single-part message no boundary follows to
  // claim it.
  EXPECT_EQ(extract_readable_content_from_mime(stored).value_or(""), "Łódź<br>");
}

TEST(StoredMessageText, ParameterNamesInRaw8Bit) {
  // The charset is named only by the text part, a sibling of the PDF whose name is in raw
  // windows-1250 bytes.
  const std::string raw = message(
      {"Content-Type: multipart/mixed; boundary=b"},
      "--b\r\nContent-Type: text/plain; charset=windows-1250\r\n\r\ntre\x9C\xE6\r\n"
      "--b\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename=\"Za\xBF\xF3\xB3\xE6.pdf\"\r\n\r\n"
      "%PDF\r\n--b--\r\n");
  auto found = parse_attachments_from_mime(stored_message_text(raw));
  ASSERT_EQ(found.size(), 1u);
  // A part without a charset of its own has its raw name read in the message's charset.
  EXPECT_EQ(found[0].filename, "Zażółć.pdf");
}

TEST(StoredMessageText, AttachedMessageWith8BitParts) {
  const std::string raw = message(
      {"Content-Type: multipart/mixed; boundary=o"},
      "--o\r\nContent-Type: text/plain\r\n\r\nforwarded\r\n--o\r\nContent-Type: message/rfc822\r\n\r\n"
      "From: b@example.com\r\nSubject: \xF0\xD2\xC9\xD7\xC5\xD4\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xF0\xD2\xC9\xD7\xC5\xD4\r\n"
      "--o--\r\n");
  const std::string stored = stored_message_text(raw);
  ASSERT_TRUE(is_valid_utf8(stored));
  auto found = parse_attachments_from_mime(stored);
  ASSERT_EQ(found.size(), 1u);
  // The attached message has no file name, so it is named after its subject, which is itself raw
  // koi8-r.
  EXPECT_EQ(found[0].filename, "Привет.eml");
  // The attachment's bytes are a message again: reading them shows that the inner body and its
  // headers still agree after re-encoding.
  const std::string eml(found[0].data.begin(), found[0].data.end());
  EXPECT_EQ(extract_readable_content_from_mime(eml).value_or(""), "Привет");
}

TEST(StoredMessageText, StrayBytesOutsidePartsBecomeReplacements) {
  // The 0xFF stands in the preamble, which belongs to no part, so there is no part to re-encode
  // and no charset to read it in.
  const std::string raw = message({"Content-Type: multipart/mixed; boundary=b"},
                                  "preamble \xFF\r\n--b\r\nContent-Type: text/plain\r\n\r\nok\r\n--b--\r\n");
  const std::string stored = stored_message_text(raw);
  EXPECT_TRUE(is_valid_utf8(stored));
  EXPECT_EQ(extract_readable_content_from_mime(stored).value_or(""), "ok");
}

// Lines that end in a bare CR are stored as CR LF lines, so that every reader that splits lines at LF
// (the page, the raw view, a line scan) reads them as lines; 8-bit parts are re-encoded as ever.
TEST(StoredMessageText, BareCrLineEndsStoredAsCrLf) {
  const std::string utf8 = testing_mime::fixture("bare_cr.eml");
  const std::string stored = stored_message_text(utf8);
  EXPECT_NE(stored.find("Subject: Old Mac mail\r\nDate: "), std::string::npos) << stored;
  EXPECT_NE(stored.find("First line\r\nSecond line\r\n--m\r\n"), std::string::npos) << stored;
  // A CR left on its own would tip these counts apart.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\r'), std::count(stored.begin(), stored.end(), '\n'));
  // The variant that takes a string over must give the same result; it gets a copy because `utf8`
  // is compared with nothing else but must stay const.
  EXPECT_EQ(take_stored_message_text(std::string(utf8)), stored);
  EXPECT_EQ(stored_message_text(stored), stored);

  // Two CRs in a row are the blank line that ends the headers.
  const std::string legacy = "From: a@example.com\rSubject: s\rContent-Type: text/plain; charset=iso-8859-2\r"
                             "Content-Transfer-Encoding: 8bit\r\r\xA3\xF3" "d\xBC\rKrak\xF3w\r";
  const std::string legacy_stored = stored_message_text(legacy);
  ASSERT_TRUE(is_valid_utf8(legacy_stored));
  EXPECT_EQ(subject_of(legacy_stored), "s");
  EXPECT_EQ(extract_readable_content_from_mime(legacy_stored).value_or(""), "Łódź<br>Kraków<br>");
  // CR LF text, and text without line ends, stay as they are.
  const std::string crlf = message({}, "one\rtwo\r\n");
  // One CR LF is enough to leave the lone CR in `one\rtwo` alone.
  EXPECT_EQ(take_stored_message_text(std::string(crlf)), crlf);
  EXPECT_EQ(stored_message_text("Subject: x"), "Subject: x");
}

TEST(StoredMessageText, NoMessageIsReplacedAsText) {
  // Without headers there is no charset to go by, so each of the two bytes becomes one U+FFFD.
  EXPECT_EQ(stored_message_text("\xFF\xFE"), "\uFFFD\uFFFD");
}

TEST(StoredMessageText, HostileNestingDoesNotCrash) {
  std::string raw = "Subject: \xFF\r\nContent-Type: text/plain\r\n\r\n\xFF\r\n";
  // Each round wraps the message so far in another message/rfc822 with a non-UTF-8 subject, 200
  // around the innermost one. Only valid UTF-8 is asked of the result, not how deep the parts are
  // still re-encoded.
  for (int i = 0; i < 200; ++i) raw = "Subject: x\xFF\r\nContent-Type: message/rfc822\r\n\r\n" + raw;
  EXPECT_TRUE(is_valid_utf8(stored_message_text(raw)));
}

// The searchable text of HTML reads a reference to no character as U+FFFD, never as a NUL byte.
TEST(SearchableText, NumericReferencesBeyondCharacters) {
  // Zero, a surrogate (D800) and the first number past the last code point (110000) become U+FFFD;
  // 1F600 and decimal 322 (U+0142) are characters and stay. `&nbsp;` reads as an ordinary space.
  EXPECT_EQ(html_as_text("a&#0;b&#xD800;c&#x110000;d&#x1F600;e&#322;&nbsp;f"),
            "a\uFFFDb\uFFFDc\uFFFDd\U0001F600e\u0142 f");
}

}  // namespace
}  // namespace velmora
