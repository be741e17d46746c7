/*
 * Feeds raw mail text to the attachment parser and checks which parts it lists, under what names,
 * and with what decoded bytes. Most tests go through expect_attachments, which compares the
 * results in order with a list of expected name, type and disposition; tests that care about
 * content then look at the data as text. The messages are built inline or read from fixture files,
 * so a change in the parser's rules shows up as a changed list. The last tests cover the helpers
 * on their own: the hash of a name and the cleaning and shortening of a file name.
 */
#include "parsermime/attachments.h"

#include <gtest/gtest.h>

#include "parsermime/support/mime_test_util.h"

namespace velmora {
namespace {

using testing_mime::cpython;
using namespace std::string_literals;
using testing_mime::fixture;
using testing_mime::message;

// Copies by range, so NUL bytes in the data are kept and do not end the string.
std::string text_of(const std::vector<std::uint8_t>& data) { return std::string(data.begin(), data.end()); }

struct Expected {
  std::string filename;
  std::string content_type;
  // The kind as text: "Attachment", "Inline", "FormData", or Extension("x-custom") with the
  // unknown word in lower case.
  std::string disposition;
};

// Order matters: the lists are compared index by index, so attachments must come in the expected
// sequence.
void expect_attachments(const std::vector<MimeAttachment>& got, const std::vector<Expected>& want) {
  // Stops before the loop could index past the shorter list. It ends this helper only; the calling
  // test carries on, so a caller that needs the size for its own indexing has to assert it again.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].filename, want[i].filename) << i;
    EXPECT_EQ(got[i].content_type, want[i].content_type) << i;
    EXPECT_EQ(got[i].disposition, want[i].disposition) << i;
    // Holds for every listed part, since a part with an empty body is skipped and not listed.
    EXPECT_FALSE(got[i].data.empty()) << i;
  }
}

// One-part messages: which count as attachments and what they are called.
struct PartCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  std::string raw;
  std::vector<Expected> expected;
};
// GoogleTest finds this by argument type and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const PartCase& c, std::ostream* os) { *os << c.name; }

class AttachmentCriteria : public ::testing::TestWithParam<PartCase> {};

TEST_P(AttachmentCriteria, Finds) { expect_attachments(parse_attachments_from_mime(GetParam().raw), GetParam().expected); }

// A part without a disposition counts as Inline. Plain text needs an attachment disposition to be
// listed; HTML with a name is listed even when inline, and text/csv and text/calendar are listed
// without either. A filename in the disposition wins over a name in the type, and without both the
// name is generated from the type. In the RFC 2231 case the pieces *0* and *1* are joined and read
// as ISO-8859-2: %A3 is Ł, %F3 is ó and %BC is ź, giving Łódź.txt.
INSTANTIATE_TEST_SUITE_P(
    Parts, AttachmentCriteria,
    ::testing::Values(
        PartCase{"plain_text_is_none", message({"Content-Type: text/plain"}, "Hello\r\n"), {}},
        PartCase{"bare_text_type_is_plain_text", message({"Content-Type: text; charset=us-ascii"}, "Hello\r\n"), {}},
        // Nor are the types that cannot be read: they are plain text, no attachment.bin.
        PartCase{"unreadable_type_is_plain_text", message({"Content-Type: <html>"}, "Hello\r\n"), {}},
        PartCase{"empty_type_is_plain_text", message({"Content-Type:"}, "Hello\r\n"), {}},
        PartCase{"type_without_subtype_is_plain_text", message({"Content-Type: text/"}, "Hello\r\n"), {}},
        PartCase{"header_block_without_blank_line", fixture("no_blank_line.eml"), {}},
        // The header block runs into the first boundary: the parts after it are still parts.
        PartCase{"header_block_runs_into_the_first_boundary",
                 "From: a@example.com\r\nSubject: t\r\nContent-Type: multipart/mixed; boundary=m\r\n--m\r\n"
                 "Content-Type: text/plain\r\n\r\nSee the file.\r\n--m\r\nContent-Type: application/pdf\r\n"
                 "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\n%PDF\r\n--m--\r\n",
                 {{"a.pdf", "application/pdf", "Attachment"}}},
        PartCase{"adjacent_encoded_words_keep_the_extension",
                 message({"Content-Type: application/pdf; name=\"=?UTF-8?B?cmFwb3J0IA==?= =?UTF-8?B?MjAyNC5wZGY=?=\""},
                         "%PDF"),
                 {{"raport 2024.pdf", "application/pdf", "Inline"}}},
        PartCase{"rfc2231_name_in_a_legacy_charset",
                 message({"Content-Type: application/octet-stream",
                          "Content-Disposition: attachment;\r\n filename*0*=iso-8859-2''%A3%F3d; filename*1*=%BC.txt"},
                         "x"),
                 {{"Łódź.txt", "application/octet-stream", "Attachment"}}},
        PartCase{"pdf_with_name", message({"Content-Type: application/pdf; name=\"a.pdf\""}, "%PDF"),
                 {{"a.pdf", "application/pdf", "Inline"}}},
        // Control characters in a name are shown as U+FFFD: a raw NUL never cuts it.
        PartCase{"raw_nul_in_name",
                 message({"Content-Type: application/pdf; name=\"a\0b.pdf\""s}, "%PDF"),
                 {{"a\uFFFDb.pdf", "application/pdf", "Inline"}}},
        PartCase{"percent_encoded_controls_in_name",
                 message({"Content-Type: application/pdf",
                          "Content-Disposition: attachment; filename*=UTF-8''a%00b%0A%0Dc.pdf"},
                         "%PDF"),
                 {{"a\uFFFDb\uFFFD\uFFFDc.pdf", "application/pdf", "Attachment"}}},
        PartCase{"encoded_line_break_in_name",
                 message({"Content-Type: application/pdf; name=\"=?utf-8?Q?a=0Ab.pdf?=\""}, "%PDF"),
                 {{"a\uFFFDb.pdf", "application/pdf", "Inline"}}},
        PartCase{"pdf_without_name", message({"Content-Type: application/pdf"}, "%PDF"),
                 {{"attachment.pdf", "application/pdf", "Inline"}}},
        PartCase{"upper_case_type", message({"Content-Type: Application/PDF"}, "%PDF"),
                 {{"attachment.pdf", "application/pdf", "Inline"}}},
        PartCase{"text_attachment_without_name",
                 message({"Content-Type: text/plain", "Content-Disposition: attachment"}, "x"),
                 {{"attachment.bin", "text/plain", "Attachment"}}},
        PartCase{"html_with_name_inline",
                 message({"Content-Type: text/html; name=\"p.html\"", "Content-Disposition: inline"}, "<p>x</p>"),
                 {{"p.html", "text/html", "Inline"}}},
        PartCase{"html_with_name_no_disposition", message({"Content-Type: text/html; name=\"p.html\""}, "<p>x</p>"),
                 {{"p.html", "text/html", "Inline"}}},
        PartCase{"svg_without_name", message({"Content-Type: image/svg+xml"}, "<svg/>"),
                 {{"attachment.bin", "image/svg+xml", "Inline"}}},
        PartCase{"excel_without_name", message({"Content-Type: application/vnd.ms-excel"}, "x"),
                 {{"attachment.bin", "application/vnd.ms-excel", "Inline"}}},
        PartCase{"x_pdf_without_name", message({"Content-Type: application/x-pdf"}, "x"),
                 {{"attachment.pdf", "application/x-pdf", "Inline"}}},
        PartCase{"csv_is_attachment_type", message({"Content-Type: text/csv"}, "a,b"),
                 {{"attachment.bin", "text/csv", "Inline"}}},
        PartCase{"calendar_is_attachment_type", message({"Content-Type: text/calendar"}, "BEGIN:VCALENDAR"),
                 {{"attachment.bin", "text/calendar", "Inline"}}},
        PartCase{"font_type", message({"Content-Type: font/woff2"}, "w"),
                 {{"attachment.bin", "font/woff2", "Inline"}}},
        PartCase{"other_text_type_is_none", message({"Content-Type: text/x-diff"}, "diff"), {}},
        PartCase{"extension_disposition_on_text_is_none",
                 message({"Content-Type: text/plain", "Content-Disposition: x-custom; filename=\"n.txt\""}, "x"),
                 {}},
        PartCase{"extension_disposition_word",
                 message({"Content-Type: application/octet-stream", "Content-Disposition: X-Custom"}, "x"),
                 {{"attachment.bin", "application/octet-stream", "Extension(\"x-custom\")"}}},
        PartCase{"disposition_kind_is_its_first_word",
                 message({"Content-Type: application/octet-stream", "Content-Disposition: attachment filename=x"}, "x"),
                 {{"attachment.bin", "application/octet-stream", "Attachment"}}},
        PartCase{"form_data_word",
                 message({"Content-Type: application/zip", "Content-Disposition: form-data"}, "PK"),
                 {{"attachment.zip", "application/zip", "FormData"}}},
        PartCase{"empty_body_is_skipped",
                 message({"Content-Type: application/pdf", "Content-Disposition: attachment; filename=e.pdf"}, ""),
                 {}},
        PartCase{"filename_before_name",
                 message({"Content-Type: image/png; name=\"ct.png\"", "Content-Disposition: inline; filename=\"cd.png\""},
                         "x"),
                 {{"cd.png", "image/png", "Inline"}}},
        PartCase{"broken_base64_still_decodes",
                 message({"Content-Type: application/pdf", "Content-Transfer-Encoding: base64"}, "JVBE*&^Ri0x\r\n===\r\n"),
                 {{"attachment.pdf", "application/pdf", "Inline"}}},
        PartCase{"multipart_related_png",
                 message({"Content-Type: multipart/related; boundary=r"},
                         "--r\r\nContent-Type: text/html\r\n\r\n<img src=cid:x>\r\n--r\r\nContent-Type: image/png\r\n\r\n"
                         "PNG\r\n--r--\r\n"),
                 {{"attachment.png", "image/png", "Inline"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Types with no entry of their own fall back to .bin, also within a known family: image/svg+xml is
// an image but gets attachment.bin. Older spellings share the extension of the usual type, as
// image/pjpeg does with image/jpeg.
TEST(GeneratedName, ByType) {
  const std::pair<const char*, const char*> cases[] = {
      {"image/png", "attachment.png"},       {"image/jpg", "attachment.jpg"},
      {"image/jpeg", "attachment.jpg"},      {"image/gif", "attachment.gif"},
      {"image/webp", "attachment.webp"},     {"video/mp4", "attachment.mp4"},
      {"audio/mpeg", "attachment.mp3"},      {"application/pdf", "attachment.pdf"},
      {"application/zip", "attachment.zip"}, {"application/x-zip-compressed", "attachment.zip"},
      {"application/x-pdf", "attachment.pdf"}, {"application/x-zip", "attachment.zip"},
      {"image/x-png", "attachment.png"},     {"image/pjpeg", "attachment.jpg"},
      {"image/x-jpg", "attachment.jpg"},     {"image/svg+xml", "attachment.bin"},
      {"nonsense", "attachment.bin"},        {"", "attachment.bin"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(generated_attachment_name(type), name) << type;
}

TEST(ParseAttachments, OwnFixtures) {
  auto mixed = parse_attachments_from_mime(fixture("mixed.eml"));
  expect_attachments(mixed, {{"attachment.png", "image/png", "Inline"},
                             {"raport.pdf", "application/pdf", "Attachment"},
                             {"zażółć gęślą.txt", "text/plain", "Attachment"}});
  // The bytes are compared after transfer decoding, with the final line break of the content kept.
  EXPECT_EQ(text_of(mixed[1].data), "%PDF-1.4\n");
  EXPECT_EQ(text_of(mixed[2].data), "notatka");

  auto names = parse_attachments_from_mime(fixture("names.eml"));
  expect_attachments(names, {{"Łódź.txt", "application/octet-stream", "Attachment"},
                             {"Żółw.bin", "application/octet-stream", "Inline"},
                             {"photo one.jpg", "image/jpeg", "Inline"},
                             {"page.html", "text/html", "Inline"}});

  auto line_breaks = parse_attachments_from_mime(fixture("line_break_in_sender.eml"));
  expect_attachments(line_breaks, {{"raport\uFFFD2024.txt", "text/plain", "Attachment"}});

  // Lines that end in a bare CR: the parts are still parts.
  auto bare_cr = parse_attachments_from_mime(fixture("bare_cr.eml"));
  expect_attachments(bare_cr, {{"a.pdf", "application/pdf", "Inline"}});
  // Asserted again here because the size check inside expect_attachments cannot stop this test
  // before the index below.
  ASSERT_EQ(bare_cr.size(), 1u);
  EXPECT_EQ(text_of(bare_cr[0].data), "%PDF");
}

// An attached message is kept whole as one .eml, its own attachment still inside its bytes.
// Parsing those bytes as a message then finds that inner attachment, which the outer list leaves
// out.
TEST(ParseAttachments, AttachedMessageIsOneAttachment) {
  auto found = parse_attachments_from_mime(fixture("forwarded.eml"));
  expect_attachments(found, {{"Inner.eml", "message/rfc822", "Attachment"}});
  const std::string eml = text_of(found[0].data);
  EXPECT_NE(eml.find("Subject: Inner"), std::string::npos);
  EXPECT_NE(eml.find("%PDF-inner"), std::string::npos);
  // The attached message is a file of its own: what it holds is not listed beside it.
  EXPECT_EQ(parse_attachments_from_mime(eml).size(), 1u);
}

// The returned message is the one entry in the list, so nothing else in the bounce may be reported
// as an attachment. Its own attached content must still be found in its bytes.
TEST(ParseAttachments, BounceListsTheReturnedMessage) {
  auto found = parse_attachments_from_mime(fixture("bounce.eml"));
  expect_attachments(found, {{"Spotkanie w piątek.eml", "message/rfc822", "Inline"}});
  EXPECT_NE(text_of(found[0].data).find("%PDF-1.4 agenda"), std::string::npos);
}

// Attached messages are named after their subjects, made fit for a file name.
TEST(ParseAttachments, AttachedMessageNames) {
  struct NameCase {
    const char* name;
    // May hold several header lines joined by CRLF; the blank line that ends them is added when
    // the message is built.
    std::string part_headers;  // of the message/rfc822 part
    std::string inner_subject_line;
    // The sender's own name wins; otherwise the subject is used, and attachment.eml when it is
    // missing or blank.
    std::string expected;
  };
  // Each unfit character is replaced singly, without merging runs: after x, the three characters
  // >|" become three underscores. Dots at the start are dropped, so ../../etc first reads
  // .._.._etc and ends as _.._etc. A long subject is cut to 100 characters before .eml is added,
  // so 300 x's give a name of 104.
  const NameCase cases[] = {
      {"subject", "Content-Type: message/rfc822", "Subject: Lunch on Friday", "Lunch on Friday.eml"},
      {"inline_disposition", "Content-Type: message/rfc822\r\nContent-Disposition: inline",
       "Subject: Inline one", "Inline one.eml"},
      {"encoded_subject", "Content-Type: message/rfc822",
       "Subject: =?UTF-8?B?WmHFvMOzxYLEhyA=?=\r\n =?UTF-8?B?Z8SZxZtsxIU=?=", "Zażółć gęślą.eml"},
      // Separators become "_"; a control character reads as in the subject, U+FFFD.
      {"separators_and_controls", "Content-Type: message/rfc822", "Subject: Re: a/b\\c <x>|\"y\"?*\x01",
       "Re_ a_b_c _x___y___\uFFFD.eml"},
      {"leading_dots", "Content-Type: message/rfc822", "Subject: ../../etc", "_.._etc.eml"},
      {"no_subject", "Content-Type: message/rfc822", "X-Other: 1", "attachment.eml"},
      {"blank_subject", "Content-Type: message/rfc822", "Subject:   ", "attachment.eml"},
      {"named_by_the_sender", "Content-Type: message/rfc822; name=\"fwd.eml\"", "Subject: Other", "fwd.eml"},
      {"long_subject_bounded", "Content-Type: message/rfc822", "Subject: " + std::string(300, 'x'),
       std::string(100, 'x') + ".eml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The attached message sits behind a plain text part, which must stay out of the list; that is
    // why exactly one result is expected.
    const std::string raw = message({"Content-Type: multipart/mixed; boundary=\"b\""},
                                    "--b\r\nContent-Type: text/plain\r\n\r\nsee below\r\n--b\r\n" + c.part_headers +
                                        "\r\n\r\nFrom: x@example.com\r\n" + c.inner_subject_line +
                                        "\r\n\r\ninner body\r\n--b--\r\n");
    auto found = parse_attachments_from_mime(raw);
    // Fatal, since the checks below index the first result.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].filename, c.expected);
    EXPECT_EQ(found[0].content_type, "message/rfc822");
    EXPECT_NE(text_of(found[0].data).find("inner body"), std::string::npos);
  }
}

TEST(ParseAttachments, RealWorldMessages) {
  struct RealCase {
    const char* file;
    // An empty list is a check too: the message must then yield no attachment at all.
    std::vector<Expected> expected;
  };
  // Equal names are not merged or numbered: msg_04.txt has two parts called msg.txt and both are
  // listed under that name. The case of a name is kept, as in wibble.JPG.
  const RealCase cases[] = {
      {"msg_01.txt", {}},
      // A digest: each entry is a message of its own.
      {"msg_02.txt",
       {{"[Ppp] testing #1.eml", "message/rfc822", "Inline"},
        {"attachment.eml", "message/rfc822", "Inline"},
        {"[Ppp] testing #3.eml", "message/rfc822", "Inline"},
        {"[Ppp] testing #4.eml", "message/rfc822", "Inline"},
        {"[Ppp] testing #5.eml", "message/rfc822", "Inline"}}},
      {"msg_04.txt", {{"msg.txt", "text/plain", "Inline"}, {"msg.txt", "text/plain", "Inline"}}},
      {"msg_07.txt", {{"dingusfish.gif", "image/gif", "Attachment"}}},
      {"msg_13.txt", {{"dingusfish.gif", "image/gif", "Attachment"}}},
      {"msg_14.txt", {}},  // "text" without a subtype is plain text
      {"msg_15.txt", {{"xx.gif", "image/gif", "Attachment"}}},
      {"msg_19.txt", {}},  // no headers: not a message
      {"msg_22.txt", {{"wibble.JPG", "image/jpeg", "Attachment"}, {"wibble2.JPG", "image/jpeg", "Attachment"}}},
      {"msg_26.txt", {{"clock.bmp", "application/riscos", "Attachment"}}},
      // Octet-stream parts whose base64 is "XXX": three characters, two bytes without their padding.
      {"msg_39.txt", std::vector<Expected>(6, {"attachment.bin", "application/octet-stream", "Inline"})},
      {"msg_45.txt", {{"signature.asc", "application/pgp-signature", "Attachment"}}},
  };
  for (const auto& c : cases) {
    // Adds the file name to failures raised inside the helper, which by themselves would report
    // only an index.
    SCOPED_TRACE(c.file);
    expect_attachments(parse_attachments_from_mime(cpython(c.file)), c.expected);
  }
  // Three base64 characters carry 3 × 6 = 18 bits: two whole bytes, with the last two bits
  // dropped. Missing padding therefore loses no complete byte.
  for (const auto& patch : parse_attachments_from_mime(cpython("msg_39.txt"))) EXPECT_EQ(text_of(patch.data), "]u");
  auto gif = parse_attachments_from_mime(cpython("msg_07.txt"));
  ASSERT_EQ(gif.size(), 1u);
  // The exact size catches bytes lost or added in decoding, which the check of the leading
  // signature alone would miss.
  EXPECT_EQ(gif[0].data.size(), 3512u);
  EXPECT_EQ(text_of(gif[0].data).substr(0, 6), "GIF87a");
}

// Input without a header block gives an empty list; the parser reports no error. The NUL string is
// built with an explicit length, because conversion from a plain literal would stop at the first
// NUL.
TEST(ParseAttachments, NotAMessage) {
  EXPECT_TRUE(parse_attachments_from_mime("").empty());
  EXPECT_TRUE(parse_attachments_from_mime("just some words\nand more\n").empty());
  EXPECT_TRUE(parse_attachments_from_mime(std::string("\0\0\0", 3)).empty());
}

// The expected values are constants, so a name must hash alike in each run. With the added byte,
// "abcdefg" fills exactly one of SipHash's 8-byte words, while "abcdefgh" makes 9 bytes and spills
// into a second, which covers both sides of the block boundary.
TEST(NameHash, SipHash13WithZeroKeys) {
  // Values of the reference SipHash-1-3 (keys 0) over the name and a 0xFF byte.
  const std::pair<const char*, const char*> cases[] = {
      {"", "30406ea5"},           {"a", "719b50b9"},          {"report.pdf", "c6e48c04"},
      {"zażółć gęślą.pdf", "9c3c0377"}, {"abcdefg", "2295ef44"}, {"abcdefgh", "5cd7657f"},
  };
  for (const auto& [name, hash] : cases) EXPECT_EQ(attachment_name_hash(name), hash) << name;
  // No leading zeros: a shorter hex form is kept whole.
  EXPECT_LE(attachment_name_hash("x").size(), 8u);
}

// Letters and digits of any script, dots, hyphens and underscores stay; each other character, and
// a byte that is not valid UTF-8, becomes one underscore. Names that are only "." or ".." lose
// their dots because a file system reads them as directories, whereas "../x" keeps its dots:
// without the slash it is an ordinary name.
TEST(SafeComponent, Characters) {
  // The literal with \xFF is split because a hex escape takes every hex digit that follows and
  // would swallow the b. The one with \0 gets its length, or it would end after the a.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"my report/final.pdf", "my_report_final.pdf"},
      {"zażółć-gęślą_1.txt", "zażółć-gęślą_1.txt"},
      {"日本語.txt", "日本語.txt"},
      {"../x", ".._x"},
      {"/etc/passwd", "_etc_passwd"},
      {"a\\b:c?d*e", "a_b_c_d_e"},
      {std::string("a\0b", 3), "a_b"},
      {"a\xFF" "b", "a_b"},
      {"..", "__"},
      {".", "_"},
      {"", "_"},
      {"\u00B2\u2167", "\u00B2\u2167"},  // other and letter numbers count as digits
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_file_component(in), out) << in;
}

// The limit is 200 bytes, not characters, and the extension counts towards it.
TEST(SafeComponent, LengthCap) {
  std::string long_name(296, 'n');
  // The stem is shortened and the extension kept: 296 + 4 = 300 bytes come in, and 196 + 4 = 200
  // go out.
  EXPECT_EQ(safe_file_component(long_name + ".pdf"), std::string(196, 'n') + ".pdf");
  std::string polish;
  for (int i = 0; i < 150; ++i) polish += "ż";  // 300 bytes
  std::string cut = safe_file_component(polish);
  // Each ż takes two bytes in UTF-8, so 200 bytes are exactly 100 whole characters and the full
  // limit is used.
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_EQ(cut, polish.substr(0, 200));
  // The leading a shifts each ż to an odd offset, so byte 200 would be the first half of one. The
  // cut steps back to 1 + 99 × 2 = 199 bytes and the result stays valid UTF-8.
  std::string odd = "a" + polish;  // the cut must fall before a split character
  EXPECT_EQ(safe_file_component(odd).size(), 199u);
}

}  // namespace
}  // namespace velmora
