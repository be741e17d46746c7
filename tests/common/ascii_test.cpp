// ASCII case and white space: the one helper every protocol reader and store rule uses.
#include "common/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace velmora {
namespace {

// Callers that used the C library's functions keep their behaviour: these are those of the "C"
// locale, whatever locale the process runs in, for every byte.
TEST(Ascii, EveryByteAsTheCLocaleReadsIt) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(ascii_lower(c), static_cast<char>(std::tolower(b))) << b;
    EXPECT_EQ(ascii_upper(c), static_cast<char>(std::toupper(b))) << b;
    EXPECT_EQ(is_ascii_white_space(c), std::isspace(b) != 0) << b;
  }
}

TEST(Ascii, CaseOfTexts) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Content-Type: TEXT/Plain", "content-type: text/plain", "CONTENT-TYPE: TEXT/PLAIN"},
      {"@[`{", "@[`{", "@[`{"},                        // the neighbours of A-Z and a-z
      {"ZAŻÓŁĆ gęślą", "zaŻÓŁĆ gęślą", "ZAŻÓŁĆ GęśLą"},  // UTF-8 bytes stay as they are
      {std::string("A\0b", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(ascii_upper(c.in), c.upper) << c.in;
  }
}

TEST(Ascii, ComparesWithoutCase) {
  struct Case {
    std::string_view a, b;
    bool equal, starts, ends;
  } cases[] = {
      {"", "", true, true, true},
      {"INBOX", "inbox", true, true, true},
      {"\\Seen", "\\SEEN", true, true, true},
      {"abc", "", false, true, true},
      {"", "a", false, false, false},
      {"SCRIPT>", "script", false, true, false},
      {"notes.TXT", ".txt", false, false, true},
      {"INBOX.Sent", "inbox", false, true, false},
      // Bytes one bit apart that are no letters, and letters outside ASCII, differ.
      {"@", "`", false, false, false},
      {"[x]", "{x}", false, false, false},
      {"Ą", "ą", false, false, false},
      {"STRASSE", "straße", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(ascii_istarts_with(c.a, c.b), c.starts) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iends_with(c.a, c.b), c.ends) << c.a << " / " << c.b;
  }
}

// What each set trims: all of C's white space, or only the blanks of a header line, or a caller's own.
TEST(Ascii, TrimsTheCharactersOfItsSet) {
  struct Case {
    std::string_view in;
    std::string_view set;
    std::string_view out;
  } cases[] = {
      {"", kAsciiWhiteSpace, ""},
      {" \t\r\n\v\f", kAsciiWhiteSpace, ""},
      {" \t\r\n\v\f a \t b \r\n", kAsciiWhiteSpace, "a \t b"},
      {"x", kAsciiWhiteSpace, "x"},
      {"\u00A0x\u3000", kAsciiWhiteSpace, "\u00A0x\u3000"},  // Unicode white space is another helper's
      {std::string_view("\0x\0", 3), kAsciiWhiteSpace, std::string_view("\0x\0", 3)},
      {" \t a; b \t ", kBlanks, "a; b"},
      {" \r\n a \r\n", kBlanks, "\r\n a \r\n"},
      {" \t ", kBlanks, ""},
      {"\v latin2 \f", " \t\n\f\r", "\v latin2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.in, c.set), c.out) << ::testing::PrintToString(c.in);
  EXPECT_EQ(trim_ascii(" \f x \v "), "x");  // C's white space unless told
}

TEST(Ascii, OnlyWhiteSpace) {
  struct Case {
    std::string_view text;
    bool blank;
  } cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {" . ", false},
      {"\u00A0", false},
      {std::string_view("\0", 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(only_ascii_white_space(c.text), c.blank) << ::testing::PrintToString(c.text);
    EXPECT_EQ(only_ascii_white_space(c.text), trim_ascii(c.text).empty()) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace velmora
