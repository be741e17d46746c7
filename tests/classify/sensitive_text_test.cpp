// The normal form the credential detector reads: markup to text, character references, invisible
// characters, compatibility forms, look-alike letters and white space.
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <string>
#include <vector>

#include "classify/classifier.h"
#include "classify/credential_table.h"
#include "classify/sensitive_text.h"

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
        TextCase{"cells_parted_by_a_bar", "<td>x</td><th>y</th>", " | x  | y "},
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

// ASCII text takes a shorter way to the same normal form: every string of up to six characters of
// letters, blanks, tabs, carriage returns, line feeds and a control character gives what it gives
// between two letters beyond ASCII (which send it the long way).
TEST(NormalForm, AsciiAsBesideOtherText) {
  constexpr std::string_view kChars = "a \t\r\n\x01";
  const std::string e = "\u00e9";
  int differ = 0;
  std::string text;
  for (std::size_t length = 0; length <= 6; ++length) {
    std::size_t count = 1;
    for (std::size_t k = 0; k < length; ++k) count *= kChars.size();
    for (std::size_t n = 0; n < count; ++n) {
      text.clear();
      for (std::size_t k = 0, rest = n; k < length; ++k, rest /= kChars.size()) text += kChars[rest % kChars.size()];
      const std::string long_way = normalize_for_detection(e + text + e);
      const std::string expected = long_way.substr(e.size(), long_way.size() - 2 * e.size());
      if (normalize_for_detection(text) != expected && ++differ <= 5)
        ADD_FAILURE() << "[" << text << "]: [" << normalize_for_detection(text) << "] for [" << expected << "]";
    }
  }
  EXPECT_EQ(differ, 0);
}

// Quoted-printable read where it can be, runs that spell no UTF-8 and every "%" left as they are.
class LooseQuotedPrintable : public ::testing::TestWithParam<TextCase> {};
TEST_P(LooseQuotedPrintable, Decodes) { EXPECT_EQ(decode_quoted_printable_loosely(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(
    Runs, LooseQuotedPrintable,
    ::testing::Values(TextCase{"runs_that_spell_utf8", "b=C5=82=C4=99du, 100% =3D", "błędu, 100% ="},
                      TextCase{"runs_that_spell_none", "=C5 x =FF=FE =C3=28", "=C5 x =FF=FE =C3=28"},
                      TextCase{"soft_line_breaks", "to=\r\nken=\n=C3=B3w", "tokenów"},
                      TextCase{"percent_left", "%C5%82 =4", "%C5%82 =4"}));

// The floor reads a mail's text with the bodies of its quoted-printable parts read as their reader
// reads them, and only those: a "=" elsewhere is the text's own. (out "-": no such part.)
class QuotedPrintableParts : public ::testing::TestWithParam<TextCase> {};
TEST_P(QuotedPrintableParts, ReadAsTheirReaderReadsThem) {
  const auto read = quoted_printable_parts_read(GetParam().in);
  EXPECT_EQ(read.value_or("-"), GetParam().out);
}
INSTANTIATE_TEST_SUITE_P(
    Parts, QuotedPrintableParts,
    ::testing::Values(
        TextCase{"one_part", "Content-Transfer-Encoding: quoted-printable\r\n\r\nPrzypnij pin=\r\nezk=C4=99 i pin=C4=87=\n x",
                 "Content-Transfer-Encoding: quoted-printable\r\n\r\nPrzypnij pinezkę i pinć x"},
        TextCase{"headers_read_as_they_are", "content-transfer-encoding:  Quoted-Printable \nX-A: b=3D\n\nab=\ncd=3D",
                 "content-transfer-encoding:  Quoted-Printable \nX-A: b=3D\n\nabcd="},
        TextCase{"other_encoding", "Content-Transfer-Encoding: 7bit\n\npassword=\nHunter2024", "-"},
        TextCase{"no_header", "password=\r\nHunter2024 pin=C4=87", "-"},
        TextCase{"up_to_the_boundary",
                 "--b\nContent-Transfer-Encoding: quoted-printable\n\npin=\nball=\n--b\nContent-Transfer-Encoding: 7bit\n\npin=\n1234",
                 "--b\nContent-Transfer-Encoding: quoted-printable\n\npinball=\n--b\nContent-Transfer-Encoding: 7bit\n\npin=\n1234"},
        TextCase{"empty_body", "Content-Transfer-Encoding: quoted-printable\n\n--b\nx=3D", "Content-Transfer-Encoding: quoted-printable\n\n--b\nx=3D"},
        TextCase{"body_to_the_end", "Content-Transfer-Encoding: quoted-printable\n\na=3Db\n", "Content-Transfer-Encoding: quoted-printable\n\na=b\n"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// The fold for matching is worked out code point by code point where it can be: it must give what the
// whole stretch folded at once gives (NFKC, small letters, NFD without marks, the table's letters,
// decimal digits), for every code point of two UTF-8 bytes beside letters, marks and sigmas.
std::string folded_at_once(const std::string& piece) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString text = nfkc->normalize(icu::UnicodeString::fromUTF8(piece), status);
  text.toLower(icu::Locale::getRoot());
  text = nfd->normalize(text, status);
  std::string out;
  const auto& letters = credential_table().fold_letters;
  for (int32_t i = 0; i < text.length(); i += U16_LENGTH(text.char32At(i))) {
    const UChar32 c = text.char32At(i);
    if (U_GET_GC_MASK(c) & U_GC_M_MASK) continue;
    if (const auto f = letters.find(static_cast<char32_t>(c)); f != letters.end()) out += f->second;
    else if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) out += static_cast<char>('0' + u_charDigitValue(c));
    else if (u_isUWhiteSpace(c)) out += ' ';
    else icu::UnicodeString(c).toUTF8String(out);
  }
  return out;
}

TEST(FoldForMatching, EachCodePointAsInItsStretch) {
  const char32_t beside[] = {'A', 's', '1', 0x301, 0x308, 0x327, 0x3A3, 0x3C3, 0x3F9, 0x130, 0xDF, 0x141, 0x660};
  int differ = 0;
  for (char32_t c = 0x80; c < 0x800; ++c) {
    if (!u_isdefined(static_cast<UChar32>(c)) || u_isUWhiteSpace(static_cast<UChar32>(c))) continue;
    for (char32_t n : beside) {
      for (const std::u32string& s : {std::u32string{n, c}, std::u32string{c, n}, std::u32string{n, c, n}}) {
        std::string text;
        for (char32_t x : s) icu::UnicodeString(static_cast<UChar32>(x)).toUTF8String(text);
        if (fold_for_matching(text) != folded_at_once(text) && ++differ <= 5)
          ADD_FAILURE() << "[" << text << "]: " << fold_for_matching(text) << " for " << folded_at_once(text);
      }
    }
  }
  EXPECT_EQ(differ, 0);
}

// Three-byte code points (zero-width and other invisible characters, punctuation, letters of other
// scripts) fold alone too where they can: each beside a letter, a combining mark, the capital sigma and
// a Hangul vowel (which joins the consonant before it).
TEST(FoldForMatching, EachThreeByteCodePointAsInItsStretch) {
  const char32_t beside[] = {'s', 0x301, 0x3A3, 0x1161};
  int differ = 0;
  for (char32_t c = 0x800; c < 0x10000; ++c) {
    if (!u_isdefined(static_cast<UChar32>(c)) || u_isUWhiteSpace(static_cast<UChar32>(c)) || (c >= 0xD800 && c < 0xE000))
      continue;
    for (char32_t n : beside) {
      for (const std::u32string& s : {std::u32string{n, c}, std::u32string{c, n}}) {
        std::string text;
        for (char32_t x : s) icu::UnicodeString(static_cast<UChar32>(x)).toUTF8String(text);
        if (fold_for_matching(text) != folded_at_once(text) && ++differ <= 5)
          ADD_FAILURE() << "[" << text << "]: " << fold_for_matching(text) << " for " << folded_at_once(text);
      }
    }
  }
  EXPECT_EQ(differ, 0);
}

// A stored message's body as its reader sees it: parts decoded, base64 parts left out (they are read
// where the message is decoded), boundaries and part headers dropped but for the files' names.
const std::string kHead = "From: a@example.com\r\nSubject: x\r\n";
class ReaderBody : public ::testing::TestWithParam<TextCase> {};
TEST_P(ReaderBody, Reads) { EXPECT_EQ(reader_body(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(
    Messages, ReaderBody,
    ::testing::Values(
        TextCase{"no_message", "Hello\r\n\r\n592637", "Hello\r\n\r\n592637"},
        TextCase{"plain", kHead + "\r\nhas=C5=82o", "has=C5=82o"},
        TextCase{"quoted_printable",
                 kHead + "Content-Transfer-Encoding: quoted-printable\r\n\r\nhas=C5=82o: Zima=\r\n2024", "hasło: Zima2024"},
        TextCase{"base64", kHead + "Content-Transfer-Encoding: base64\r\n\r\nWW91ciBjb2RlIGlzIDU5MjYzNw==", ""},
        TextCase{"multipart",
                 kHead + "Content-Type: multipart/mixed;\r\n boundary=\"b\"\r\n\r\npreamble\r\n--b\r\n"
                         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nkod=3D1234\r\n"
                         "--b\r\nContent-Type: application/zip;\r\n name=\"a b.zip\"\r\nContent-Transfer-Encoding: base64\r\n"
                         "Content-Disposition: attachment; filename=\"a b.zip\"\r\n\r\nUEsDBA==\r\n--b\r\n"
                         "Content-Type: text/plain; name=pass.txt\r\n\r\nline\r\n--b--\r\n",
                 "preamble\r\nkod=1234\r\n\na b.zip\n\n\npass.txt\n\nline\r"}));

// The reading by kinds, one mail of a few words each: a secret-shaped value near a credential word of
// either language, before or after it, in the body or the subject; and the near misses, where the
// words are there but the value is no secret, or the value is there but no word says what it is.
struct WordsCase {
  const char* name;
  std::string subject, body;
  std::vector<std::string> reasons;
};
void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

class CredentialWords : public ::testing::TestWithParam<WordsCase> {};
TEST_P(CredentialWords, FindTheKinds) {
  MailRecord mail;
  mail.subject = GetParam().subject;
  mail.content = "Content-Type: text/plain; charset=utf-8\r\n\r\n" + GetParam().body;
  EXPECT_EQ(credential_reasons(mail), GetParam().reasons);
}
INSTANTIATE_TEST_SUITE_P(
    Kinds, CredentialWords,
    ::testing::Values(
        // codes: the word before or after, the code spaced or grouped, in the subject alone
        WordsCase{"code_after_word", "Hello", "Your code is 592637.", {"otp-code"}},
        WordsCase{"code_before_word", "Hello", "592637 is your verification code.", {"otp-code"}},
        WordsCase{"code_spaced", "Hello", "Kod weryfikacyjny: 592 637", {"otp-code"}},
        WordsCase{"code_in_subject_alone", "Kod logowania: 592637", "Dzień dobry,\r\npozdrawiamy.", {"otp-code"}},
        WordsCase{"code_own_line_under_code_subject", "Kod logowania", "Hello\r\n592637\r\nBye", {"otp-code"}},
        WordsCase{"code_own_line_plain_subject", "Hello", "Hello\r\n592637\r\nBye", {}},
        WordsCase{"mixed_code", "Verify: K7PQ2X", "Hello", {"otp-code"}},
        WordsCase{"later_code_after_zip", "Hello", "Your zip code is 90210. Your code is 592637.", {"otp-code"}},
        // passwords and PINs, both languages, short forms
        WordsCase{"password_value", "Hello", "Twoje nowe hasło: Zima2024", {"password-value"}},
        WordsCase{"short_form", "Hello", "pwd = Zx9!mq2Lp", {"password-value"}},
        WordsCase{"second_password_mention", "Hello", "password is never shared; password is Zima2024",
                  {"password-value"}},
        WordsCase{"pin", "Karta", "Twój nowy PIN do karty: 4821", {"password-value"}},
        // tokens and keys
        WordsCase{"api_key", "Hello", "Your API key: sk_live_4eC39HqLyjWDarjtT1zdp7dc", {"api-token"}},
        // near misses
        WordsCase{"order_number", "Order K7PQ2X", "Hello", {}},
        WordsCase{"order_code_with_price", "Hello", "Order 592637 ships today, total 59.90 PLN.", {}},
        WordsCase{"promotion_code", "Hello", "Use promo code SPRING20 for 20% off.", {}},
        WordsCase{"password_advice", "Hello", "Never share your password with anyone.", {}},
        WordsCase{"meeting_time", "Spotkanie", "Spotkanie o 10:30, sala 204, tel. 601 234 567.", {}},
        WordsCase{"clean_with_code_subject", "Your sign-in code", "Hello,\r\nsee you on Monday.", {}}),
    [](const ::testing::TestParamInfo<WordsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
