// The wordings as found (a pass telling which rules can match, the cheap forms, the exact ones only
// where a cheap match cannot be vouched for) against the plain way (every rule's exact pattern on
// every text): the same answer, on texts that put characters beyond ASCII where the cheap forms widen.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "classify/sensitive_wordings.h"

namespace velmora {
namespace {

struct WordingCase {
  const char* name;
  std::string text, subject;
  std::optional<std::string_view> reason;
};
void PrintTo(const WordingCase& c, std::ostream* os) { *os << c.name; }

class WordingFound : public ::testing::TestWithParam<WordingCase> {};

TEST_P(WordingFound, AsTheExactPatternsFindIt) {
  const WordingCase& c = GetParam();
  EXPECT_EQ(find_credential_wording_exactly(c.text, c.subject), c.reason);
  EXPECT_EQ(find_credential_wording(c.text, c.subject), c.reason);
}

// Where a cheap form takes a character its exact class does not hold, the exact form answers: a word
// with a sign in it is no word before "code" (the line's own "code" counts), a letter glued to a keyword
// is no boundary, and a letter beyond ASCII in a word or after a keyword is one; the Kelvin sign and the
// long s fold to k and s under the rules' case folding, in either form.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, WordingFound,
    ::testing::Values(
        WordingCase{"sign_in_word_then_code_on_a_line", "Your ab\u20accd\ncode: 592637", "", "otp-code"},
        WordingCase{"sign_in_word_before_code", "Your ab\u20accd code: 592637", "", std::nullopt},
        WordingCase{"letter_glued_before_keyword", "\u017ckod to 5926", "", std::nullopt},
        WordingCase{"letter_glued_after_code", "kod to 5926\u0105", "", std::nullopt},
        WordingCase{"polish_word_before_code", "Tw\u00f3j bie\u017c\u0105cy kod to 592637", "", "otp-code"},
        WordingCase{"polish_ending_of_a_qualifier", "kod weryfikacyjn\u0105: 592637", "", "otp-code"},
        WordingCase{"sign_ending_a_qualifier", "kod weryfikacyjn\u20ac: 592637", "", std::nullopt},
        WordingCase{"subject_word_glued_to_letter", "592637", "zaloguj\u0105", std::nullopt},
        WordingCase{"subject_ending_in_polish_letters", "Hello\n592637\nBye", "Kod\u00f3w", "otp-code"},
        WordingCase{"kelvin_sign_folds_to_k", "Your \u212Aod: K7PQ2X", "", "otp-code"},
        WordingCase{"long_s_in_keyword", "\u017fms code: 592637", "", "otp-code"},
        WordingCase{"address_cut_after_its_bound",
                    "https://x.example/login/" + std::string(990, 'a') + "b1c2d3e4f5g6h7i8j9k0", "", std::nullopt},
        WordingCase{"address_within_its_bound", "https://x.example/login/a1b2c3d4e5f6g7h8i9j0kk", "",
                    "sign-in-link"}));

// Every rule's exact form builds: one that did not would answer "cannot clear" for every text, and the
// cheap forms, which most texts never get past, would hide that.
TEST(CredentialWordings, ExactFormsBuildAndClearCleanText) {
  EXPECT_EQ(find_credential_wording_exactly("Hello,\nsee you on Monday.", "Your sign-in code"), std::nullopt);
  EXPECT_EQ(find_credential_wording_exactly("https://x.example/a", "Zaloguj si\u0119"), std::nullopt);
}

// Random texts of the rules' words, separators and characters beyond ASCII: the two ways agree, and the
// texts reach every reason.
TEST(CredentialWordings, FindAsTheExactPatternsDo) {
  const std::vector<std::string> pieces = {
      "your", "Your", "tw\u00f3j", "TW\u00d3J", "twoim", "code", "kod", "kodu", "kodem", "verification", "sms", "SMS",
      "weryfikacyjny", "weryfikacyjn", "jednorazow", "jednorazowe", "has\u0142o", "haslo", "password", "Password", "pin",
      "PIN", "token", "api", "key", "klucz", "secret", "recovery", "zip", "promo", "for", "dla", "is", "to", "jest",
      "the", "enter", "reset", "your password", "592637", "4821", "123 456", "123-456", "K7PQ2X", "k7pq2x", "Zima2024",
      "Sunflower", "Required", "Zq8xW2pL9kT4vB7nR3mY", "ghp_abcdefghijklmnop1234", "https://x.example/login/",
      "?token=", "a1b2c3d4e5f6g7h8i9j0kL", " ", " ", " ", "\n", "\n\n", ": ", "=", "-", ".", "!", "\"", "\u201e", "'",
      "(", "\u017c", "\u0105", "\u00f3", "\u0142", "\u0119", "\u00c9", "\u20ac", "\u2122", "\U0001F511", "e\u0301",
      "\u0345", "\u212A", "\u017f", "\u00a0", "\u0663", "_", "x", "ab", "\u0141\u00f3d\u017a",
  };
  const std::vector<std::string> subjects = {"", "Hello", "Your sign-in code", "Kod logowania", "Zaloguj si\u0119",
                                             "Kod\u00f3w", "zaloguj\u0105", "Verify: K7PQ2X", "\u017ckod 592637"};
  std::mt19937 rng(20261217);
  int found = 0, reasons = 0;
  std::vector<std::string_view> seen;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      text += pieces[rng() % pieces.size()];
      if (rng() % 3 == 0) text += ' ';
    }
    const std::string& subject = subjects[rng() % subjects.size()];
    const auto expected = find_credential_wording_exactly(text, subject);
    ASSERT_EQ(find_credential_wording(text, subject), expected) << "[" << text << "] subject [" << subject << "]";
    if (expected) {
      ++found;
      if (std::find(seen.begin(), seen.end(), *expected) == seen.end()) seen.push_back(*expected), ++reasons;
    }
  }
  EXPECT_GT(found, 300);
  EXPECT_EQ(reasons, 5);  // otp-code, password-value, password-reset-link, api-token, sign-in-link
}

}  // namespace
}  // namespace velmora
