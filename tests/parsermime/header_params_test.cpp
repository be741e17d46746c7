/*
 * Feeds raw header values, the text after the colon, to parse_header_params and checks the main
 * value and the parameter list it returns. The table covers quoting, comments, folding, RFC 2231
 * sections, encoded words and malformed input. Two short tests then check lookup by name and the
 * joining of folded lines.
 */
#include "parsermime/header_params.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::mime {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// params is an ordered list, so a row checks the order and number of the parameters too: a
// repeated name must leave exactly one entry.
struct Case {
  const char* name;
  std::string raw;
  std::string value;
  Params params;
};
// Must stay in the namespace of Case for GoogleTest to find it; failures then show the row's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParseHeaderParams : public ::testing::TestWithParam<Case> {};

TEST_P(ParseHeaderParams, Reads) {
  const HeaderParams got = parse_header_params(GetParam().raw);
  EXPECT_EQ(got.value, GetParam().value);
  EXPECT_EQ(got.params, GetParam().params);
}

// Bytes are joined before the charset is applied. In rfc2231_sections_in_any_order section 0 ends
// in C5 and section 1 starts with BA; put in numeric order they form ź, while decoding each alone
// would break it. The encoded words in encoded_word_split_character split ł (C5 82) the same way.
// Of two plain duplicates the first wins, but a starred filename beats a plain one that precedes
// it. Malformed escapes and encoded words stay as written.
INSTANTIATE_TEST_SUITE_P(
    Fields, ParseHeaderParams,
    ::testing::Values(
        Case{"type_only", " text/plain\r\n", "text/plain", {}},
        Case{"bare_text_with_charset", " text; charset=us-ascii", "text", {{"charset", "us-ascii"}}},
        Case{"names_lower_cased_values_kept", "Text/HTML; CharSet=\"UTF-8\"", "Text/HTML", {{"charset", "UTF-8"}}},
        Case{"quoted_with_escapes_and_semicolon", R"(attachment; filename="a \"b\"; c.pdf")", "attachment",
             {{"filename", "a \"b\"; c.pdf"}}},
        Case{"unquoted_with_blanks", "attachment; filename=my report.pdf ", "attachment",
             {{"filename", "my report.pdf"}}},
        Case{"comments_left_out", "text/plain (body) ; charset=us-ascii (plain text)", "text/plain",
             {{"charset", "us-ascii"}}},
        Case{"folded", "attachment;\r\n\tfilename=\"x.pdf\";\r\n size=3", "attachment",
             {{"filename", "x.pdf"}, {"size", "3"}}},
        Case{"missing_closing_quote", "attachment; filename=\"open.txt", "attachment", {{"filename", "open.txt"}}},
        Case{"parameter_without_value_skipped", "attachment; broken; filename=a.txt", "attachment",
             {{"filename", "a.txt"}}},
        Case{"first_of_duplicates", "inline; filename=a; filename=b", "inline", {{"filename", "a"}}},
        Case{"adjacent_encoded_words_in_quotes",
             "application/pdf; name=\"=?UTF-8?B?cmFwb3J0IA==?= =?UTF-8?B?MjAyNC5wZGY=?=\"", "application/pdf",
             {{"name", "raport 2024.pdf"}}},
        Case{"encoded_word_split_character", "inline; filename=\"=?utf-8?B?xbvDs8U=?= =?utf-8?B?gncuYmlu?=\"",
             "inline", {{"filename", "Żółw.bin"}}},
        Case{"rfc2231_whole", "attachment; filename*=iso-8859-2'pl'%A3%F3d%BC.txt", "attachment",
             {{"filename", "Łódź.txt"}}},
        Case{"rfc2231_sections_in_any_order",
             "attachment; filename*1*=%BA.txt; filename*0*=UTF-8''%C5%81%C3%B3d%C5", "attachment",
             {{"filename", "Łódź.txt"}}},
        Case{"rfc2231_plain_and_encoded_sections",
             "attachment; filename*0=\"long name \"; filename*1*=%C5%BC; filename*2=\".pdf\"", "attachment",
             {{"filename", "long name ż.pdf"}}},
        Case{"rfc2231_without_charset_reads_utf8", "attachment; filename*=''%C3%A9t%C3%A9.txt", "attachment",
             {{"filename", "été.txt"}}},
        Case{"rfc2231_without_quotes", "attachment; filename*=a%20b.txt", "attachment", {{"filename", "a b.txt"}}},
        Case{"rfc2231_bad_percent_kept", "attachment; filename*=utf-8''100%.txt%zz", "attachment",
             {{"filename", "100%.txt%zz"}}},
        Case{"rfc2231_wins_over_plain",
             "attachment; filename=\"fallback.pdf\"; filename*=UTF-8''Zaż%C3%B3łć.pdf", "attachment",
             {{"filename", "Zażółć.pdf"}}},
        Case{"malformed_encoded_word_kept", "inline; filename=\"=?utf-8?B?SGVsbG8?=.txt\"", "inline",
             {{"filename", "=?utf-8?B?SGVsbG8?=.txt"}}},
        Case{"invalid_utf8_replaced", "inline; filename=\"a\xFF.txt\"", "inline", {{"filename", "a\uFFFD.txt"}}},
        Case{"empty", "", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may share the suite name because the table's tests are registered as
// Fields/ParseHeaderParams.
TEST(ParseHeaderParams, LookupByName) {
  const HeaderParams p = parse_header_params("text/plain; charset=koi8-r; format=flowed");
  EXPECT_EQ(p.param("charset"), "koi8-r");
  EXPECT_EQ(p.param("format"), "flowed");
  // An absent parameter gives nullopt, so it cannot be mistaken for an empty value.
  EXPECT_EQ(p.param("name"), std::nullopt);
}

TEST(UnfoldHeader, JoinsLines) {
  // Only the line breaks go, CRLF and bare LF alike. The blank or tab that opens a continuation
  // line stays as the separator, and so does the leading blank: unfolding does not trim.
  EXPECT_EQ(unfold_header(" a\r\n b\n\tc\r\n"), " a b\tc");
}

}  // namespace
}  // namespace velmora::mime
