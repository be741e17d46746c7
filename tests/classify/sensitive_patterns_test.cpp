// Each floor pattern on its own, in text folded for matching: positives and near misses; and the floor
// held to the patterns in their Unicode-regex form, run by ICU's engine, which has Unicode \b, \s and \d:
// whatever they match, the detector's floor matches too (it may match more: a character that is no
// ASCII letter or digit bounds a word, as the page's engine reads it).
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "classify/classifier.h"
#include "classify/sensitive_text.h"

namespace velmora {
namespace {

enum List { kStrong, kMedium };

const re2::RE2& pattern(List list, std::size_t index) {
  return *(list == kStrong ? SENSITIVE_STRONG_PATTERNS() : SENSITIVE_MEDIUM_PATTERNS()).at(index);
}

TEST(SensitivePatterns, ListsAreBuiltAndCompile) {
  ASSERT_EQ(SENSITIVE_STRONG_PATTERNS().size(), 5u);
  ASSERT_EQ(SENSITIVE_MEDIUM_PATTERNS().size(), 2u);
  for (const auto& re : SENSITIVE_STRONG_PATTERNS()) EXPECT_TRUE(re->ok()) << re->error();
  for (const auto& re : SENSITIVE_MEDIUM_PATTERNS()) EXPECT_TRUE(re->ok()) << re->error();
  EXPECT_EQ(&SENSITIVE_STRONG_PATTERNS(), &SENSITIVE_STRONG_PATTERNS());
}

struct PatternCase {
  const char* name;
  List list;
  std::size_t index;
  std::string text;
  bool matches;
};
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class EachPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(EachPattern, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(re2::RE2::PartialMatch(fold_for_matching(c.text), pattern(c.list, c.index)), c.matches) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Strong, EachPattern,
    ::testing::Values(
        PatternCase{"password_colon", kStrong, 0, "your password: Tr0ub4dor", true},
        PatternCase{"polish_word_colon_four", kStrong, 0, "hasło: abcd", true},
        PatternCase{"polish_capitals", kStrong, 0, "HASŁO: abcd", true},
        PatternCase{"polish_capitals_genitive", kStrong, 0, "Nowe HASŁA= x1y2", true},
        PatternCase{"ascii_polish_word", kStrong, 0, "haslo = 'sekret'", true},
        PatternCase{"pin_equals_digits", kStrong, 0, "PIN=1234", true},
        PatternCase{"quoted_value", kStrong, 0, "passwd=\"abcd\"", true},
        PatternCase{"nbsp_and_em_space_are_white_space", kStrong, 0, "password\u00a0:\u2003abcd", true},
        PatternCase{"three_chars_too_short", kStrong, 0, "password: abc", false},
        PatternCase{"value_cut_by_angle", kStrong, 0, "password: ab<cd", false},
        PatternCase{"word_inside_word", kStrong, 0, "mypassword: abcd", false},
        PatternCase{"polish_letter_before_is_word", kStrong, 0, "żpin: 1234", false},
        PatternCase{"digit_before_is_word", kStrong, 0, "1pin: 1234", false},
        PatternCase{"underscore_before_is_word", kStrong, 0, "_pin: 1234", false},
        PatternCase{"punctuation_before_is_boundary", kStrong, 0, "(pin: 1234", true},
        // A joiner bounds a word in the folded text, as any character that is no ASCII letter or digit.
        PatternCase{"joiner_before_bounds_a_word", kStrong, 0, "x\u200dpin: 1234", true},
        PatternCase{"combining_mark_before_is_word", kStrong, 0, "e\u0301pin: 1234", false},
        PatternCase{"circled_letter_before_is_word", kStrong, 0, "\u24b6pin: 1234", false},
        PatternCase{"word_then_letters", kStrong, 0, "pins: 1234", false},
        PatternCase{"no_assignment", kStrong, 0, "password is abcd", false},

        PatternCase{"kod_jednorazowy_six_digits", kStrong, 1, "kod jednorazowy 123456", true},
        PatternCase{"kod_capitals", kStrong, 1, "KOD JEDNORAZOWY: 123456", true},
        PatternCase{"kod_three_digits", kStrong, 1, "kod: 123", false},
        PatternCase{"kod_four_digits", kStrong, 1, "kod: 1234", true},
        PatternCase{"otp_glued_to_digits", kStrong, 1, "otp123456", false},
        PatternCase{"eleven_digits", kStrong, 1, "otp: 12345678901", false},
        PatternCase{"ten_digits", kStrong, 1, "otp: 1234567890", true},
        PatternCase{"digits_then_letter", kStrong, 1, "otp: 1234a", false},
        PatternCase{"digits_then_dot", kStrong, 1, "otp: 1234.", true},
        PatternCase{"arabic_indic_digits", kStrong, 1, "2FA: \u0661\u0662\u0663\u0664", true},
        PatternCase{"one_time_password", kStrong, 1, "One-Time Password - 987654", true},
        PatternCase{"onetime_joined", kStrong, 1, "onetime=4444", true},
        PatternCase{"nine_separators", kStrong, 1, "mfa:::::::::1234", false},
        PatternCase{"eight_separators", kStrong, 1, "mfa::::::::1234", true},
        PatternCase{"verification_code", kStrong, 1, "Your verification code 5521", true},
        PatternCase{"kodeks_is_not_kod", kStrong, 1, "kodeks 1234", false},

        PatternCase{"api_key_value", kStrong, 2, "API_KEY=sk_live_abcdefgh12", true},
        PatternCase{"api_key_with_blank", kStrong, 2, "api key: abcdefghijkl", true},
        PatternCase{"access_token_quoted", kStrong, 2, "access-token = 'abc.def-ghi_jk'", true},
        PatternCase{"secret_eleven_chars", kStrong, 2, "secret: abcdefghijk", false},
        PatternCase{"secretary_not_secret", kStrong, 2, "secretary: abcdefghijklmn", false},
        PatternCase{"bearer_assignment", kStrong, 2, "Bearer: abcdefghijklmnop", true},

        PatternCase{"rsa_private_key", kStrong, 3, "-----BEGIN RSA PRIVATE KEY-----", true},
        PatternCase{"plain_private_key_lower", kStrong, 3, "-----begin private key-----", true},
        PatternCase{"openssh_key", kStrong, 3, "-----BEGIN OPENSSH PRIVATE KEY-----", true},
        PatternCase{"public_key", kStrong, 3, "-----BEGIN PUBLIC KEY-----", false},
        PatternCase{"two_blanks_inside", kStrong, 3, "-----BEGIN PRIVATE  KEY-----", false},
        PatternCase{"four_hyphens", kStrong, 3, "----BEGIN PRIVATE KEY-----", false},
        PatternCase{"four_hyphens_at_end", kStrong, 3, "-----BEGIN PRIVATE KEY----", false},

        PatternCase{"authorization_header", kStrong, 4, "Authorization: Bearer eyJhbGciOi.x-y_z~+/==", true},
        PatternCase{"authorization_no_value", kStrong, 4, "Authorization: Bearer ", false},
        PatternCase{"xauthorization", kStrong, 4, "Xauthorization: Bearer abc", false},
        PatternCase{"basic_scheme", kStrong, 4, "Authorization: Basic abc", false}));

INSTANTIATE_TEST_SUITE_P(
    Medium, EachPattern,
    ::testing::Values(
        PatternCase{"login_then_password_next_line", kMedium, 0, "login: jan\npassword abcd", true},
        PatternCase{"blank_line_between", kMedium, 0, "login: jan\n\npassword abcd", false},
        PatternCase{"same_line", kMedium, 0, "Użytkownik: jan, hasło: qwer", true},
        PatternCase{"polish_capitals", kMedium, 0, "UŻYTKOWNIK jan HASŁO qwer", true},
        PatternCase{"value_too_short", kMedium, 0, "login: jan\npassword abc", false},
        PatternCase{"password_glued_to_value", kMedium, 0, "email x\npasswordabcd", false},
        PatternCase{"password_then_punct_value", kMedium, 0, "email x\npassword#abc", true},
        PatternCase{"login_glued_to_text", kMedium, 0, "loginx\npassword abcd", false},
        PatternCase{"login_then_punct", kMedium, 0, "login(x\npassword abcd", true},
        PatternCase{"password_inside_word", kMedium, 0, "login: jan\nmypassword abcd", false},
        PatternCase{"password_right_after_line_feed", kMedium, 0, "e-mail: jan@x.pl\npin 1234", true},
        PatternCase{"more_than_80_after_line_feed", kMedium, 0, "login: jan\n" + std::string(81, 'x') + " pin 1234",
                    false},
        PatternCase{"at_most_80_after_line_feed", kMedium, 0, "login: jan\n" + std::string(79, 'x') + " pin 1234",
                    true},
        PatternCase{"long_single_line", kMedium, 0, "login " + std::string(158, 'x') + " pin 1234", true},
        PatternCase{"too_long_single_line", kMedium, 0, "login " + std::string(166, 'x') + " pin 1234", false},

        PatternCase{"resetuj_haslo", kMedium, 1, "Resetuj hasło", true},
        PatternCase{"reset_capitals", kMedium, 1, "RESET HASŁA", true},
        PatternCase{"reset_password", kMedium, 1, "reset  password now", true},
        PatternCase{"temporary_password", kMedium, 1, "Your temporary password", true},
        PatternCase{"tymczasowe", kMedium, 1, "tymczasowe hasło.", true},
        PatternCase{"passwords_plural", kMedium, 1, "reset passwords", false},
        PatternCase{"hasl_then_letter", kMedium, 1, "reset hasłx", false},
        PatternCase{"preset_password", kMedium, 1, "preset password", false}));

// --- agreement with the Unicode form ---------------------------------------------------------------

// The patterns as a Unicode-aware engine reads them ((?iu) given as a flag). ICU's \s lacks a few
// White_Space characters, so it is spelled as the property.
const std::vector<std::pair<List, std::size_t>> kIds = {{kStrong, 0}, {kStrong, 1}, {kStrong, 2}, {kStrong, 3},
                                                        {kStrong, 4}, {kMedium, 0}, {kMedium, 1}};
const char* const kUnicodeForms[] = {
    R"(\b(password|passwd|passcode|hasł[oae]?|hasl[oae]?|pin)\b\s*[:=]\s*["']?[^\s"'<>]{4,}["']?)",
    R"(\b(otp|kod(?:\s+jednorazowy)?|verification code|security code|one[-\s]?time(?:\s+password)?|2fa|mfa)\b[\s:\-=]{0,8}\d{4,10}\b)",
    R"(\b(api[_\s-]?key|secret|access[_\s-]?token|refresh[_\s-]?token|bearer)\b\s*[:=]\s*["']?[A-Za-z0-9_\-\.=]{12,}["']?)",
    R"(-----BEGIN\s+(RSA|OPENSSH|EC|PGP)?\s*PRIVATE KEY-----)",
    R"(\bauthorization\s*:\s*bearer\s+[A-Za-z0-9\-._~+/]+=*)",
    R"(\b(login|username|użytkownik|uzytkownik|email|e-mail)\b[\s:\-=]{0,6}[^\n]{1,80}\n?[^\n]{0,80}\b(password|passwd|hasł[oae]?|hasl[oae]?|pin)\b[\s:\-=]{0,6}[^\s\n]{4,})",
    R"(\b(reset(?:uj)?\s+hasł[oae]?|reset\s+password|temporary password|tymczasowe hasł[oae]?)\b)",
};

std::unique_ptr<icu::RegexPattern> unicode_form(const char* text) {
  std::string p(text);
  for (std::size_t at = 0; (at = p.find("\\s", at)) != std::string::npos;) {
    p.replace(at, 2, "\\p{White_Space}");
    at += 15;
  }
  UParseError pe;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> re(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(p), UREGEX_CASE_INSENSITIVE, pe, status));
  EXPECT_TRUE(U_SUCCESS(status)) << text;
  return re;
}

bool unicode_match(const icu::RegexPattern& re, const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::RegexMatcher> m(re.matcher(u, status));
  bool found = m->find(status);
  EXPECT_TRUE(U_SUCCESS(status));
  return found;
}

// Random texts built from the patterns' words and the characters whose class decides a boundary.
// Avoided: letters whose full case folding differs from the simple one, and combining marks and
// joiners (ICU's \b skips them while the folded text is bounded by them, see the joiner case above).
TEST(SensitivePatterns, AgreeWithUnicodeForm) {
  const std::vector<std::string> pieces = {
      "password", "PASSWD", "passcode", "hasło", "HASŁA", "hasle", "haslo", "pin", "PIN", "otp", "kod",
      "jednorazowy", "verification code", "security code", "one-time", "one time", "password", "2fa", "MFA",
      "api_key", "api key", "secret", "access-token", "refresh_token", "bearer", "-----BEGIN", "RSA",
      "PRIVATE KEY-----", "-----", "authorization", "Bearer", "login", "username", "użytkownik", "UŻYTKOWNIK",
      "email", "e-mail", "reset", "resetuj", "temporary password", "tymczasowe", ":", "=", "-", " ", "  ",
      "\n", "\n\n", "\t", "\u00a0", "\u2003", "\u0085", "\u000b", "\"", "'", "<", ">", "1234", "123456",
      "12345678901", "\u0661\u0662\u0663\u0664", "abcdefghijkl", "x", "ż", "_", "9", ".", "/", "+", "~",
      "(", "é", "ab", "Ⓐ", "\u2160",
  };
  // Per pattern, a skeleton of slots, each filled from its options; slots are now and then replaced
  // or separated by random pieces, so texts land on both sides of every pattern's edges.
  using Slot = std::vector<std::string>;
  const std::vector<std::string> seps = {":", "=", " ", "", " : ", "\u00a0", "\n", "-", "::::::::"};
  const std::vector<std::string> words = {"abcd", "abc", "ab\"cd", "1234", "x<y>z", "'abcd'", "#abc", "abcde"};
  const std::vector<std::vector<Slot>> skeletons = {
      {{"password", "HASŁO", "hasla", "PIN", "passcode", "xpin"}, seps, words},
      {{"kod", "OTP", "kod jednorazowy", "one-time", "one time password", "2FA", "verification code"}, seps,
       {"1234", "123", "12345678901", "1234567890", "\u0661\u0662\u0663\u0664", "1234a", "123456."}},
      {{"api_key", "API KEY", "access token", "refresh-token", "secret", "bearer", "secrets"}, seps,
       {"abcdefghijkl", "abc.def-ghi_j", "abcdefghijk", "'abcdefghijkl'"}},
      {{"-----BEGIN", "----BEGIN"}, {" ", "  ", "", "\n"}, {"RSA", "", "OPENSSH", "EC", "PGP", "DSA"},
       {"", " ", "\t"}, {"PRIVATE KEY-----", "PRIVATE  KEY-----", "PRIVATE KEY----"}},
      {{"authorization", "Authorization", "xauthorization"}, {":", " :", "=", ": "}, {" ", "", "  "},
       {"bearer", "Bearer", "basic"}, {" ", "", "\t"}, {"abc+/==", "eyJ.x~y", ""}},
      {{"login", "username", "UŻYTKOWNIK", "email", "e-mail", "logins"}, seps,
       {"jan", "", "x", std::string(79, 'x'), std::string(85, 'y'), "jan kowalski,", "żż"},
       {"\n", "", "\n\n", " "}, {"", " ", "moje ", std::string(80, 'z'), "x"},
       {"password", "HASŁO", "pin", "passwd", "xpassword"}, seps, words},
      {{"reset", "RESETUJ", "tymczasowe", "temporary", "preset"}, {" ", "  ", "", "\n"},
       {"hasło", "HASŁA", "password", "passwords", "hasłx", "hasł"}, {"", ".", "x", " "}},
  };
  std::mt19937 rng(20261215);
  std::vector<std::unique_ptr<icu::RegexPattern>> forms;
  for (const char* f : kUnicodeForms) forms.push_back(unicode_form(f));
  int positives[7] = {};
  auto noise = [&] {
    if (rng() % 9 == 0) return std::string(1 + rng() % 90, "xy. "[rng() % 4]);
    return pieces[rng() % pieces.size()];
  };
  for (int round = 0; round < 14000; ++round) {
    std::string text;
    if (rng() % 2) text += noise();
    if (round % 3 == 0) {
      const int n = 2 + static_cast<int>(rng() % 14);
      for (int k = 0; k < n; ++k) text += noise();
    } else {
      for (const Slot& slot : skeletons[rng() % skeletons.size()]) {
        if (rng() % 7 == 0) text += noise();
        text += rng() % 8 == 0 ? noise() : slot[rng() % slot.size()];
      }
    }
    if (rng() % 2) text += noise();
    const std::string folded = fold_for_matching(text);
    bool any = false;
    for (std::size_t i = 0; i < kIds.size(); ++i) {
      const bool unicode = unicode_match(*forms[i], text);
      positives[i] += unicode;
      any = any || unicode;
      if (unicode) {
        ASSERT_TRUE(re2::RE2::PartialMatch(folded, pattern(kIds[i].first, kIds[i].second)))
            << "pattern " << i << " on [" << text << "]";
      }
    }
    if (any) {
      ASSERT_TRUE(matches_sensitive_pattern(text)) << "[" << text << "]";
    }
  }
  // The generator reaches every pattern's matches, not only its misses.
  for (int i = 0; i < 7; ++i) EXPECT_GT(positives[i], 30) << "pattern " << i;
}

// Long texts: a match anywhere in a long text is found, and a near miss (a no-break space inside a
// value, which ends the value) is none, alone or before the match.
TEST(SensitivePatterns, LongTexts) {
  std::string filler;
  while (filler.size() < (1u << 20)) filler += "lorem ipsum dolor sit amet, consectetur adipiscing elit\n";
  const std::string near_miss = "password: ab\u00a0cd\n";
  const std::string match = "kod jednorazowy: 123456\n";
  ASSERT_FALSE(matches_sensitive_pattern(near_miss));
  ASSERT_TRUE(matches_sensitive_pattern(match));
  for (const std::size_t at : {std::size_t{0}, std::size_t{65536 - 10}, std::size_t{300000}, filler.size()}) {
    for (const bool miss_first : {false, true}) {
      for (const bool with_match : {false, true}) {
        std::string text = miss_first ? near_miss + filler : filler;
        text.insert(std::min(text.size(), at), "\n" + (with_match ? match : near_miss));
        EXPECT_EQ(matches_sensitive_pattern(text), with_match) << "at " << at << (miss_first ? " after a near miss" : "");
      }
    }
  }
}

}  // namespace
}  // namespace velmora
