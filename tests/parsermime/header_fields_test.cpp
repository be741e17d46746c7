// The header fields a mail is listed by, read from messages whose header block is malformed: the values
// come out whole and the body stays.
#include "parsermime/header_fields.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "parsermime/support/mime_test_util.h"

namespace velmora {
namespace {

using namespace std::string_literals;
using testing_mime::fixture;

struct Fields {
  const char* name;
  std::string raw;
  std::string subject;
  std::string from;
};
void PrintTo(const Fields& c, std::ostream* os) { *os << c.name; }

class FirstHeaderValues : public ::testing::TestWithParam<Fields> {};

TEST_P(FirstHeaderValues, Read) {
  static constexpr std::array<std::string_view, 2> kNames = {"Subject", "From"};
  auto values = first_header_values(GetParam().raw, kNames);
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ((*values)[0].value_or("(none)"), GetParam().subject);
  EXPECT_EQ((*values)[1].value_or("(none)"), GetParam().from);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, FirstHeaderValues,
    ::testing::Values(
        Fields{"bare_cr_line_ends", fixture("bare_cr.eml"), "Old Mac mail", "Mac <mac@example.test>"},
        Fields{"bare_cr_folded_line", "Subject: one\r two\rFrom: a@example.com\r\rbody\r", "one two", "a@example.com"},
        Fields{"opens_with_an_indented_header", fixture("indented_first_line.eml"), "Indented first line",
               "Ola <ola@example.test>"},
        Fields{"opens_with_an_indented_line_that_is_no_header",
               "  no header here\r\nSubject: s\r\nFrom: a@example.com\r\n\r\nbody", "s", "a@example.com"},
        // A raw NUL never cuts a value, nor does any other control character; both are shown as U+FFFD.
        Fields{"nul_in_subject", "Subject: nul\0subject\r\nFrom: a@example.com\r\n\r\nbody"s,
               "nul\uFFFDsubject", "a@example.com"},
        Fields{"nul_in_a_folded_sender",
               "Subject: s\r\nFrom: Jan\0\r\n Kowalski\0 <jan@example.test>\r\n\r\nbody"s, "s",
               "Jan\uFFFD Kowalski\uFFFD <jan@example.test>"},
        Fields{"escape_in_subject", "Subject: a\x1B[2Jb\r\nFrom: a@example.com\r\n\r\nbody", "a\uFFFD[2Jb",
               "a@example.com"},
        // Encoded words stay encoded here: decode_mime_header reads them (and shows what they hold).
        Fields{"encoded_line_breaks", fixture("line_break_in_sender.eml"), "=?utf-8?Q?Raport=0D=0AX-Spam:_no?=",
               "=?utf-8?Q?Jan=0ABcc:_boss@example.test?= <jan@example.test>"}),
    [](const auto& info) { return std::string(info.param.name); });

// The indented header that opens the message is read as that header.
TEST(FirstHeaderValuesIndented, OpeningHeaderKept) {
  static constexpr std::array<std::string_view, 1> kReceived = {"Received"};
  auto values = first_header_values(fixture("indented_first_line.eml"), kReceived);
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ((*values)[0].value_or("(none)"),
            "from mx.example.test by inbox.example.test; Tue, 15 Dec 2026 06:49:35 +0100");
}

}  // namespace
}  // namespace velmora
