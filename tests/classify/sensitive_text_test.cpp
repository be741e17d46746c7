// The normal form the credential detector reads: markup to text, character references, invisible
// characters, compatibility forms, look-alike letters and white space.
#include <gtest/gtest.h>

#include <string>

#include "classify/sensitive_text.h"
#include "classify/sensitive_wordings.h"

namespace velmora {
namespace {

struct TextCase {
  const char* name;
  std::string in, out;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class HtmlToText : public ::testing::TestWithParam<TextCase> {};
TEST_P(HtmlToText, Reads) { EXPECT_EQ(html_to_text(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(
    Markup, HtmlToText,
    ::testing::Values(
        TextCase{"blocks_as_line_feeds", "<p>a</p><DIV>b</div>c<br/>d", "\na\n\nb\nc\nd"},
        TextCase{"inline_tags_leave_no_trace", "<b>59</b>26<span class=\"x\">37</span>", "592637"},
        TextCase{"cells_side_by_side", "<td>x</td><th>y</th>", " x  y "},
        TextCase{"comment_dropped", "a<!-- code 1234 -->b<!-- open", "ab"},
        TextCase{"style_and_script_dropped", "<style>p{}</style>t<SCRIPT>var a='<p>'</script >u", "tu"},
        TextCase{"lone_angle_brackets_kept", "a < b and c<d", "a < b and c<d"},
        TextCase{"unclosed_tag_kept", "x<b y", "x<b y"},
        TextCase{"references_after_tags", "&lt;b&gt;kod&nbsp;1", "<b>kod\u00a01"},
        TextCase{"link_targets_follow", "<a href=\"https://x/?a=1&amp;b=2\">go</a> <A HREF=y>z</a><a title=href>t</a>",
                 "go zt\n\nhttps://x/?a=1&b=2\ny"}));

class Entities : public ::testing::TestWithParam<TextCase> {};
TEST_P(Entities, Decode) { EXPECT_EQ(decode_html_entities(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(
    References, Entities,
    ::testing::Values(TextCase{"named_and_numeric", "&nbsp;&amp;&#322;&#x142;&lstrok;&Oacute;", "\u00a0&łłłÓ"},
                      TextCase{"no_character", "&#0; &#xD800; &#1114112; &#99999999999;",
                               "\ufffd \ufffd \ufffd \ufffd"},
                      TextCase{"left_as_they_are", "&unknown; &amp &#; &#x; & ;", "&unknown; &amp &#; &#x; & ;"}));

class NormalForm : public ::testing::TestWithParam<TextCase> {};
TEST_P(NormalForm, Normalizes) { EXPECT_EQ(normalize_for_detection(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(
    Characters, NormalForm,
    ::testing::Values(
        TextCase{"invisible_removed", "a\u200bb\u00adc\u2060d\ufeffe\u200df\u202eg", "abcdefg"},
        TextCase{"compatibility_forms", "\uff4b\uff4f\uff44 \uff11\uff12\uff13\uff14 \u2460", "kod 1234 1"},
        TextCase{"composed", "e\u0301", "\u00e9"},
        TextCase{"look_alikes_folded", "c\u043ede \u039f\u03a4\u03a1 \u0456", "code OTP i"},
        TextCase{"dashes_folded", "359\u2013260\u2212x", "359-260-x"},
        TextCase{"polish_kept", "Zażółć HASŁO", "Zażółć HASŁO"},
        TextCase{"blank_runs", "a  \t\u00a0 b\u3000", "a b "},
        TextCase{"one_line_break", "a \r\n b\rc\u2028d", "a\nb\nc\nd"},
        TextCase{"blank_lines_to_one", "a\r\n\r\n\r\nb\n \n \n c", "a\n\nb\n\nc"}));

// The wider wordings on their own: each rule compiles (a rule that does not would find every text),
// and the subject opens the rules that read a code on its own.
TEST(CredentialWordings, CleanTextFindsNothingEvenWithACodeSubject) {
  EXPECT_EQ(find_credential_wording("Hello,\nsee you on Monday.", "Your sign-in code"), std::nullopt);
  EXPECT_EQ(find_credential_wording("", ""), std::nullopt);
}

TEST(CredentialWordings, CodeOnItsOwnLineNeedsACodeSubject) {
  EXPECT_EQ(find_credential_wording("Hello\n592637\nBye", "Hello"), std::nullopt);
  EXPECT_EQ(find_credential_wording("Hello\n592637\nBye", "Kod logowania"), "otp-code");
  EXPECT_EQ(find_credential_wording("Hello", "Verify: K7PQ2X"), "otp-code");
  EXPECT_EQ(find_credential_wording("Hello", "Order K7PQ2X"), std::nullopt);
}

TEST(CredentialWordings, AfterAFailedCandidateTheSearchGoesOn) {
  EXPECT_EQ(find_credential_wording("Your zip code is 90210. Your code is 592637.", ""), "otp-code");
  EXPECT_EQ(find_credential_wording("Your code is ABCDEF\nYour code is K7PQ2X", ""), "otp-code");
  EXPECT_EQ(find_credential_wording("password is never shared; password is Zima2024", ""), "password-value");
}

}  // namespace
}  // namespace velmora
