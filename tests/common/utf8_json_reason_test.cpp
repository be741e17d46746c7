#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <atomic>
#include <cstdint>
#include <random>

#include "common/json_reason.h"
#include "common/task_pool.h"
#include "common/utf8.h"

namespace velmora {
namespace {

TEST(Utf8, ValidityAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"", true, ""},
      {"zażółć", true, "zażółć"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                      // truncated: one replacement
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(to_valid_utf8(c.in), c.repaired) << c.in;
  }
}

TEST(Utf8, AppendsOneCodePoint) {
  struct Case {
    char32_t code_point;
    std::string utf8;
  } cases[] = {
      {0x41, "A"},
      {0x0, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      // No UTF-8 holds these.
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + c.utf8) << std::hex << static_cast<std::uint32_t>(c.code_point);
  }
}

// Ill-formed bytes of every kind, for the functions that read them as U+FFFD.
const char* const kIllFormed[] = {"a\xFF" "b", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80",
                                  "\xC2 x", "\xE0\x82\xA0x"};

TEST(Utf8, LowerCaseIsTheFullMappingOfTheRootLocale) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"ZAŻÓŁĆ Gęślą", "zażółć gęślą"},
      {"\u0130", "i\u0307"},                 // İ: two bytes become three
      {"\u1E9E", "\u00DF"},                  // capital sharp s
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\U00010400", "\U00010428"},          // above U+FFFF
      {"a\xFF" "B", "a\uFFFD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
  // The user's locale changes nothing: a Turkish "I" still lower-cases to "i".
  const icu::Locale before = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr"), status);
  EXPECT_EQ(unicode_lower("I"), "i");
  icu::Locale::setDefault(before, status);
  // Ill-formed bytes read exactly as to_valid_utf8 replaces them.
  for (const char* text : kIllFormed) EXPECT_EQ(unicode_lower(text), unicode_lower(to_valid_utf8(text))) << text;
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" a \t b\n", "a \t b"},
      {"\u00A0\u3000\u2028\u0085\u1680x\u202F\u205F\u2009", "x"},
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},  // zero-width space and BOM are no White_Space
      {"\U0001F600 ", "\U0001F600"},
      // Ill-formed bytes are no white space, and come back as U+FFFD: a lead byte before a blank is not
      // a no-break space, nor is an overlong form of one.
      {"\xC2 x", "\uFFFD x"},
      {"\xE0\x82\xA0", "\uFFFD\uFFFD\uFFFD"},
      {" \xED\xA0\x80 ", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
    EXPECT_EQ(only_unicode_white_space(c.in), c.out.empty()) << c.in;
  }

  // On any bytes: the same as trimming the text once repaired, and always valid UTF-8.
  const std::string pieces[] = {" ", "\t", "\u00A0", "\u3000", "\u2000", "a", "\u0142", "\U0001F600",
                                "\xC2", "\xE2\x80", "\x80", "\xED\xA0\x80", "\xF0", "\xE0\x82\xA0"};
  std::mt19937 next(7);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int k = static_cast<int>(next() % 7); k > 0; --k) text += pieces[next() % std::size(pieces)];
    const std::string trimmed = trim_unicode_white_space(text);
    EXPECT_EQ(trimmed, trim_unicode_white_space(to_valid_utf8(text))) << ::testing::PrintToString(text);
    EXPECT_TRUE(is_valid_utf8(trimmed)) << ::testing::PrintToString(text);
    // A text is blank exactly when the trim leaves nothing.
    EXPECT_EQ(only_unicode_white_space(text), trimmed.empty()) << ::testing::PrintToString(text);
  }
}

TEST(JsonReason, DescribesValues) {
  using nlohmann::json;
  EXPECT_EQ(invalid_type(json("500"), "u32"), "invalid type: string \"500\", expected u32");
  EXPECT_EQ(invalid_value(json(-1), "u32"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(invalid_value(json::parse("70000"), "u16"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(invalid_type(json(2.5), "u32"), "invalid type: floating point `2.5`, expected u32");
  EXPECT_EQ(invalid_type(json(true), "a string"), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(invalid_type(json(nullptr), "a boolean"), "invalid type: null, expected a boolean");
  EXPECT_EQ(invalid_type(json::array(), "a string"), "invalid type: sequence, expected a string");
  EXPECT_EQ(invalid_type(json::object(), "a string"), "invalid type: map, expected a string");
  // Bytes that are not UTF-8 still give a readable text instead of an exception.
  EXPECT_EQ(describe_json_value(json(std::string("a\xFF"))), "string \"a\xEF\xBF\xBD\"");
}

TEST(TaskPool, RunsEveryTaskAndSurvivesThrowingOnes) {
  std::atomic<int> done{0};
  {
    TaskPool pool(3);
    for (int i = 0; i < 100; ++i)
      pool.spawn([&done, i] {
        if (i % 10 == 0) throw std::runtime_error("boom");
        ++done;
      });
    pool.wait_idle();
    EXPECT_EQ(done.load(), 90);
  }
}

}  // namespace
}  // namespace velmora
