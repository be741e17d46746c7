/*
 * Checks which part of a MIME message is shown as its body and in what form. A table of raw
 * messages, built by small helpers or read from fixture files, goes through
 * extract_readable_content_from_mime, and the result is compared with the exact HTML expected.
 * Plain text comes back escaped with `<br>` for its line ends, while HTML comes back as sent.
 * Separate tests cover nests too deep to read, where the attachment list is compared as well,
 * input that is no message at all, and the rule for HTML that counts as empty.
 */
#include "parsermime/readable_content.h"

#include <gtest/gtest.h>

#include "parsermime/attachments.h"
#include "parsermime/support/mime_test_util.h"

namespace velmora {
namespace {

using testing_mime::cpython;
using testing_mime::fixture;
using testing_mime::message;

// Builds the two-version mail that most clients send, plain text first and HTML second. The CR LF
// put before each boundary belongs to the boundary, so the reader gets `plain` and `html` without
// a line end added.
std::string alternative(const std::string& plain, const std::string& html) {
  return message({"Content-Type: multipart/alternative; boundary=a"},
                 "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + plain +
                     "\r\n--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n--a--\r\n");
}

// `expected` is the whole returned HTML, compared exactly. `name` is also the test's name, so it
// may hold only letters, digits and underscores.
struct Case {
  const char* name;
  std::string raw;
  std::string expected;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReadableContent : public ::testing::TestWithParam<Case> {};

TEST_P(ReadableContent, Body) {
  auto got = extract_readable_content_from_mime(GetParam().raw);
  // Stops here on a failed result, since the next line reads its value.
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, GetParam().expected);
}

// HTML wins over plain text unless it is only a placeholder: the 27-character `<div
// class=x><br><br></div>` gives way to the plain part, the 56-character div with a signature does
// not. A blank plain part is passed over for the next one, and an attachment is never the body,
// nor is anything inside an attached multipart. When nothing is left the call still succeeds, with
// the text "Brak treści". Decoding goes from transfer encoding to charset to HTML: `=A3=F3d=BC`
// becomes the bytes A3 F3 64 BC, which iso-8859-2 reads as "Łódź".
INSTANTIATE_TEST_SUITE_P(
    Messages, ReadableContent,
    ::testing::Values(
        Case{"plain_lines_become_br", message({"Content-Type: text/plain"}, "one\r\ntwo\nthree"),
             "one<br>two<br>three"},
        Case{"html_wins_unchanged", alternative("plain", "<p>Hi\r\nthere</p>"), "<p>Hi\r\nthere</p>"},
        Case{"br_placeholder_falls_back", alternative("real text", " <BR> "), "real text"},
        Case{"div_br_placeholder", alternative("real", "<div>\r\n<br>\r\n</div>"), "real"},
        Case{"div_ltr_placeholder", alternative("real", "<div dir=\"ltr\"><br></div>"), "real"},
        Case{"short_div_with_br_placeholder", alternative("real", "<div class=x><br><br></div>"), "real"},
        Case{"long_div_with_br_is_content",
             alternative("real", "<div class=\"signature-block-wide\"><br>Regards, Ola</div>"),
             "<div class=\"signature-block-wide\"><br>Regards, Ola</div>"},
        Case{"blank_plain_is_skipped",
             message({"Content-Type: multipart/mixed; boundary=m"},
                     "--m\r\nContent-Type: text/plain\r\n\r\n \r\n\t\r\n--m\r\nContent-Type: text/plain\r\n\r\n"
                     "second\r\n--m--\r\n"),
             "second"},
        Case{"only_attachment", message({"Content-Type: application/pdf"}, "%PDF"), "Brak treści"},
        Case{"text_attachment_is_not_body",
             message({"Content-Type: text/plain", "Content-Disposition: attachment; filename=a.txt"}, "x"),
             "Brak treści"},
        Case{"attachment_subtree_skipped",
             message({"Content-Type: multipart/mixed; boundary=m"},
                     "--m\r\nContent-Type: multipart/alternative; boundary=i\r\nContent-Disposition: attachment\r\n\r\n"
                     "--i\r\nContent-Type: text/html\r\n\r\n<p>hidden</p>\r\n--i--\r\n--m\r\n"
                     "Content-Type: text/plain\r\n\r\nshown\r\n--m--\r\n"),
             "shown"},
        Case{"quoted_printable_latin2_html",
             message({"Content-Type: text/html; charset=iso-8859-2", "Content-Transfer-Encoding: quoted-printable"},
                     "<p>=A3=F3d=BC</p>"),
             "<p>Łódź</p>"},
        Case{"base64_plain", message({"Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: base64"},
                                     "WmHFvMOzxYLEhw0KbGluaWE="),
             "Zażółć<br>linia"},
        Case{"no_content_type_is_plain", message({}, "hello"), "hello"},
        Case{"bare_text_type_is_plain", message({"Content-Type: text; charset=us-ascii"}, "hello\r\nthere"),
             "hello<br>there"},
        Case{"bare_text_type_keeps_its_charset",
             message({"Content-Type: TEXT ; charset=iso-8859-2", "Content-Transfer-Encoding: quoted-printable"},
                     "=A3=F3d=BC"),
             "Łódź"},
        Case{"empty_body", message({"Content-Type: text/plain"}, ""), "Brak treści"},
        // A Content-Type that names no type is plain text (RFC 2045 5.2).
        Case{"unreadable_type_is_plain", message({"Content-Type: <html>"}, "hello\r\nthere"), "hello<br>there"},
        Case{"empty_type_is_plain", message({"Content-Type:"}, "hello"), "hello"},
        Case{"type_without_subtype_is_plain", message({"Content-Type: text/"}, "hello"), "hello"},
        Case{"multipart_without_subtype_is_plain", message({"Content-Type: multipart/; boundary=x"}, "hello"),
             "hello"},
        // The header block runs into the body: it ends where the first line that is no header starts.
        Case{"header_block_without_blank_line", fixture("no_blank_line.eml"), "hello text part"},
        Case{"header_block_runs_into_the_body", fixture("msg_35.txt"),
             "counter to RFC 2822, there's no separating newline here<br>"},
        Case{"header_block_runs_into_the_first_boundary", fixture("boundary_after_headers.eml"),
             "<p>Oferta na <b>piątek</b></p>"},
        Case{"header_block_keeps_folded_lines",
             "From: a@example.com\r\nContent-Type: text/plain;\r\n\tcharset=iso-8859-2\r\nContent-Transfer-Encoding:\r\n"
             " quoted-printable\r\n=A3=F3d=BC\r\n",
             "Łódź<br>"},
        Case{"header_block_after_an_mbox_from_line",
             "From a@example.com Mon Jan  1 00:00:00 2024\nFrom: a@example.com\nSubject: s\nfirst line\n", "first line<br>"},
        Case{"only_headers", "From: a@example.com\r\nSubject: s\r\n", "Brak treści"},
        // Lines that open the message indented: a header but for its indent is that header; any other
        // line continues no header and is left out. The body stays.
        Case{"opens_with_an_indented_header", fixture("indented_first_line.eml"), "Treść zostaje.<br>"},
        Case{"opens_with_indented_lines_that_are_no_header",
             " (continued from nothing)\r\n\tmore of it\r\nFrom: a@example.com\r\nContent-Type: text/plain\r\n\r\n"
             "the body\r\n",
             "the body<br>"},
        Case{"opens_with_an_indented_blank_line", " \r\nFrom: a@example.com\r\n\r\nthe body", "the body"},
        // A bare CR ends lines: in the header block, the parts and a plain body.
        Case{"bare_cr_line_ends", fixture("bare_cr.eml"), "First line<br>Second line"},
        Case{"bare_cr_line_ends_without_a_blank_line", "From: a@example.com\rSubject: s\rthe body\r",
             "the body<br>"},
        Case{"bare_cr_inside_a_crlf_body", message({"Content-Type: text/plain"}, "one\rtwo\r\nthree\r"),
             "one<br>two<br>three<br>"},
        Case{"opens_with_a_blank_line", "\r\nbody after a blank line\r\n", "body after a blank line<br>"},
        // Plain text reads as written: its markup characters are text.
        Case{"plain_markup_characters_are_escaped", fixture("quoted_reply.eml"),
             "John &lt;john@example.test&gt; wrote:<br>&gt; if a&lt;b then<br>&gt; print \"a &amp; b\"<br>"},
        Case{"own_fixture_html", fixture("mixed.eml"), "<p>Cześć <img src=\"cid:logo@example.com\"></p>"},
        Case{"real_world_plain", cpython("msg_01.txt"), "<br>Hi,<br><br>Do you like this message?<br><br>-Me<br>"},
        Case{"real_world_type_without_subtype", cpython("msg_14.txt"),
             "<br>Hi,<br><br>I'm sorry but I'm using a drainbread ISP, which although big and<br>wealthy can't seem to "
             "generate standard compliant email. :(<br><br>This message has a Content-Type: header with no subtype.  "
             "I hope you<br>can still read it.<br><br>-Me<br>"},
        Case{"real_world_digest_without_text", cpython("msg_28.txt"), "Brak treści"}),
    [](const auto& info) { return std::string(info.param.name); });

// Multiparts nested `levels` deep with a text part at the bottom, and at the top a text part and a PDF
// beside the nest when `above` is set.
std::string nested(int levels, bool above) {
  std::string body;
  // These two parts come before the nest, in the outermost multipart, so they are met first and
  // lie well above the depth limit.
  if (above)
    body += "--b0\r\nContent-Type: text/plain\r\n\r\nAbove the nest.\r\n--b0\r\nContent-Type: application/pdf; "
            "name=top.pdf\r\n\r\n%PDF\r\n";
  // Each round opens a part in boundary b<i> that is itself a multipart with boundary b<i+1>. With
  // `levels` = 2, the message (b0) holds a multipart (b1), which holds a multipart (b2).
  for (int i = 0; i < levels; ++i)
    body += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) +
            "\r\n\r\n";
  // The innermost multipart gets the text and an image. No boundary is ever closed, so the end of
  // the message has to end every level.
  body += "--b" + std::to_string(levels) + "\r\nContent-Type: text/plain\r\n\r\nAt the bottom.\r\n--b" +
          std::to_string(levels) + "\r\nContent-Type: image/png; name=deep.png\r\n\r\npng\r\n";
  return message({"Content-Type: multipart/mixed; boundary=b0"}, body);
}

// Parts are read 1,024 levels deep at most: what lies above is shown, and a line says the rest is not.
TEST(ReadableContentNesting, TooDeepIsSaid) {
  // The notice a user sees in place of what was too deep. It is added after the text that was
  // found, or stands alone when there was none.
  const std::string line = "<p>Dalszej części wiadomości nie pokazano: jest zagnieżdżona zbyt głęboko.</p>";
  // `readable` and `attachments` are what the two readers must return for the same message, so
  // both are held to the same depth.
  struct DeepCase {
    int levels;
    bool above;
    std::string readable;
    std::vector<std::string> attachments;
  };
  // Counting the message as level 1, the bottom parts lie at level `levels` + 2. With 1022 that is
  // 1024, the last level read, so the bottom text and deep.png are found. With 1024 it is 1026:
  // both are lost and the notice appears. In the second case nothing was cut off, yet only the
  // upper text is shown, because the first text part is the body; the image at the bottom is still
  // listed. 3000 levels must end like 1030.
  const DeepCase cases[] = {
      {1022, false, "At the bottom.", {"deep.png"}},
      {1022, true, "Above the nest.", {"top.pdf", "deep.png"}},
      {1024, false, line, {}},
      {1030, true, "Above the nest." + line, {"top.pdf"}},
      {3000, true, "Above the nest." + line, {"top.pdf"}},
  };
  for (const DeepCase& c : cases) {
    // Names the case in a failure message, as all of them run in one test.
    SCOPED_TRACE(::testing::Message() << c.levels << (c.above ? " with parts above" : ""));
    const std::string raw = nested(c.levels, c.above);
    auto got = extract_readable_content_from_mime(raw);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.readable);
    std::vector<std::string> names;
    // The names are collected in the order given, which must be the order in the message: top.pdf
    // before deep.png.
    for (const auto& a : parse_attachments_from_mime(raw)) names.push_back(a.filename);
    EXPECT_EQ(names, c.attachments);
  }
  // A multipart without any part (its boundary never comes) is no nest too deep.
  auto none = extract_readable_content_from_mime(
      message({"Content-Type: multipart/mixed; boundary=zz"}, "--z\r\nno part starts here\r\n"));
  // The body's `--z` is not the declared boundary `--zz`, so no part starts. That is a message
  // without text, not an error, and it gets no notice about depth.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "Brak treści");
}

// Input without any header block is an error, unlike a message that merely has no text and gives
// "Brak treści". The reason follows a fixed prefix, and the two inputs have different reasons.
TEST(ReadableContentErrors, NotAMessage) {
  auto empty = extract_readable_content_from_mime("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Błąd parsowania MIME: empty message");
  auto plain = extract_readable_content_from_mime(cpython("msg_19.txt"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "Błąd parsowania MIME: no message headers found");
}

TEST(ReadableContentRealWorld, HtmlOfAlternative) {
  auto got = extract_readable_content_from_mime(cpython("msg_15.txt"));
  ASSERT_TRUE(got);
  // Only the start is compared: it shows that the HTML version was chosen and that its upper-case
  // tag was left as sent.
  EXPECT_TRUE(got->starts_with("<HTML>")) << *got;
}

// A single `<br>` counts as empty in any letter case and with white space around it; inside a div
// a no-break space counts as white space too. `<br/>` is not recognised, and an empty string is no
// placeholder.
TEST(EmptyHtmlPlaceholder, Rules) {
  EXPECT_TRUE(is_empty_html_placeholder("<br>"));
  EXPECT_TRUE(is_empty_html_placeholder("\n<Br>\n"));
  EXPECT_TRUE(is_empty_html_placeholder("<DIV>\u00A0<br></DIV>"));
  EXPECT_FALSE(is_empty_html_placeholder("<br/>"));
  EXPECT_FALSE(is_empty_html_placeholder("<p>x</p>"));
  EXPECT_FALSE(is_empty_html_placeholder(""));
  // This div is 5 + 45 + 4 + 6 = 60 characters long, too much to be a placeholder although it
  // holds a `<br>`.
  EXPECT_FALSE(is_empty_html_placeholder("<div>" + std::string(45, 'x') + "<br></div>"));
}

}  // namespace
}  // namespace velmora
