// The templates' cheap forms against the exact one: for every character, each widened class of a
// checked form, with its check, takes exactly what the exact class takes (RE2's own \p{L} and \p{N}, the
// ICU-built %S, %D, %W and boundaries, each ignoring case or not), and the wide form takes at least that;
// and the shapes a checked form cannot vouch for have none.
#include <re2/re2.h>
#include <unicode/utf8.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "classify/unicode_classes.h"

namespace velmora {
namespace {

constexpr char32_t kLast = 0x10FFFF;
bool surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Every character once, in order, between two ASCII letters (so that no pattern sees the start or the
// end of the text), with the offset of each.
struct AllCharacters {
  std::string text = "a";
  std::vector<std::size_t> offset = std::vector<std::size_t>(kLast + 1, std::string::npos);
  AllCharacters() {
    for (char32_t c = 0; c <= kLast; ++c) {
      if (surrogate(c)) continue;
      offset[c] = text.size();
      char buf[4];
      int32_t n = 0;
      U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, static_cast<UChar32>(c));
      text.append(buf, static_cast<std::size_t>(n));
    }
    text += 'a';
  }
  char32_t at(std::size_t pos) const {
    UChar32 c;
    auto i = static_cast<int32_t>(pos);
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    return static_cast<char32_t>(c);
  }
};

const AllCharacters& all() {
  static const AllCharacters built;
  return built;
}

// The characters that `pattern` (one character a match) takes, found run by run.
std::vector<bool> taken(const std::string& pattern, bool case_sensitive) {
  re2::RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  options.set_max_mem(256 << 20);
  const re2::RE2 runs("(?:" + pattern + ")+", options);
  EXPECT_TRUE(runs.ok()) << runs.error() << " in " << pattern;
  std::vector<bool> out(kLast + 1, false);
  const AllCharacters& a = all();
  const re2::StringPiece text(a.text);
  re2::StringPiece run;
  for (std::size_t pos = 1; pos < a.text.size() - 1 &&
                            runs.Match(text, pos, a.text.size() - 1, re2::RE2::UNANCHORED, &run, 1);) {
    const auto from = static_cast<std::size_t>(run.data() - a.text.data());
    for (std::size_t i = from; i < from + run.size();) {
      const char32_t c = a.at(i);
      out[c] = true;
      i = a.offset[c] + (c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4);
    }
    pos = from + std::max<std::size_t>(run.size(), 1);
  }
  return out;
}

struct ClassCase {
  const char* name;
  std::string tmpl;  // one widened class
  bool case_sensitive;
};
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class WidenedClass : public ::testing::TestWithParam<ClassCase> {};

TEST_P(WidenedClass, CheckedTakesWhatTheExactClassTakes) {
  const ClassCase& c = GetParam();
  const CheckedPattern checked = checked_pattern(c.tmpl);
  ASSERT_TRUE(checked.ok);
  ASSERT_EQ(checked.groups.size(), 1u) << checked.pattern;
  const WidenedGroup& group = checked.groups[0];
  const std::vector<bool> exact = taken(expand_pattern(c.tmpl), c.case_sensitive);
  const std::vector<bool> widened = taken(checked.pattern, c.case_sensitive);
  const std::vector<bool> wide = taken(wide_pattern(c.tmpl), c.case_sensitive);
  int members = 0, differences = 0;
  for (char32_t ch = 0; ch <= kLast; ++ch) {
    if (surrogate(ch)) continue;
    members += exact[ch];
    const auto code = static_cast<std::uint32_t>(ch);
    if (ch < 0x80) {
      EXPECT_EQ(widened[ch], exact[ch]) << "U+" << std::hex << code;
    }
    const bool vouched = widened[ch] && widened_class_holds(group, ch, !c.case_sensitive);
    if (vouched != exact[ch] && ++differences <= 10) ADD_FAILURE() << "U+" << std::hex << code;
    if (exact[ch] && !wide[ch]) ADD_FAILURE() << "wide form misses U+" << std::hex << code;
  }
  EXPECT_EQ(differences, 0);
  EXPECT_GT(members, 5);
}

// Each class the templates widen, in the case modes they are read in.
INSTANTIATE_TEST_SUITE_P(
    Templates, WidenedClass,
    ::testing::Values(ClassCase{"letter_ignoring_case", R"(\p{L})", false},
                      ClassCase{"letter", R"(\p{L})", true},
                      ClassCase{"number_ignoring_case", R"(\p{N})", false},
                      ClassCase{"word_of_a_label_ignoring_case", R"([\p{L}\p{N}'\-])", false},
                      ClassCase{"word_of_a_label", R"([\p{L}\p{N}'\-])", true},
                      ClassCase{"boundary_before", "%B", false},
                      ClassCase{"boundary_after_case_sensitive", "%E", true},
                      ClassCase{"boundary_outside_a_link", "%U", false},
                      ClassCase{"white_space", "[%S]", false},
                      ClassCase{"separators", R"([%S:\-=])", false},
                      ClassCase{"digits", "[%D]", false},
                      ClassCase{"no_white_space", "[^%S]", false},
                      ClassCase{"value_character", R"([^%S"'<>])", false},
                      ClassCase{"non_word_on_the_line", R"([^%W\n])", false},
                      ClassCase{"neither_word_nor_white", "[^%W%S]", false}));

// Ignoring case, only KELVIN SIGN and LONG S bring ASCII letters into a class of characters beyond ASCII
// (what a wide class that names such a character adds), and a wide class takes what its exact one takes
// there too.
TEST(WideClass, FoldingBeyondAsciiBringsInOnlyKAndS) {
  const std::vector<bool> beyond = taken("[\\x{80}-\\x{10FFFF}]", false);
  std::string ascii;
  for (char32_t ch = 0; ch < 0x80; ++ch)
    if (beyond[ch]) ascii += static_cast<char>(ch);
  EXPECT_EQ(ascii, "KSks");
  for (const char* tmpl : {"[%D\u017f]", "[\\p{N}\u212a]", "[%S\u00e9]"}) {
    const std::vector<bool> exact = taken(expand_pattern(tmpl), false);
    const std::vector<bool> wide = taken(wide_pattern(tmpl), false);
    for (char32_t ch = 0; ch <= kLast; ++ch)
      if (!surrogate(ch) && exact[ch] && !wide[ch]) ADD_FAILURE() << tmpl << ": wide form misses U+" << std::hex << static_cast<std::uint32_t>(ch);
  }
}

struct ShapeCase {
  const char* name;
  std::string tmpl;
  bool ok;
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class CheckedShape : public ::testing::TestWithParam<ShapeCase> {};

// A group that repeats captures only its last round: a widened class inside it could not be checked.
TEST_P(CheckedShape, VouchesOnlyForWhatItCanCheck) { EXPECT_EQ(checked_pattern(GetParam().tmpl).ok, GetParam().ok); }

INSTANTIATE_TEST_SUITE_P(
    Shapes, CheckedShape,
    ::testing::Values(ShapeCase{"class_repeated_itself", R"(%Bkod\p{L}{0,3}[ ]x)", true},
                      ShapeCase{"in_an_optional_group", R"((?:ow\p{L}{0,3})?)", true},
                      ShapeCase{"in_a_repeated_group", R"((?:[ ]\p{L}){0,2})", false},
                      ShapeCase{"in_a_group_repeated_without_bound", R"((?:x|%B)+)", false},
                      ShapeCase{"in_a_group_inside_a_repeated_one", R"((?:(?:\p{L}))*)", false},
                      ShapeCase{"repeated_group_without_widened_class", R"((?:[ ][a-z]){0,2}\p{L})", true},
                      ShapeCase{"case_flag_of_its_own", R"((?i:kod)\p{L})", false}));

TEST(TemplateForms, WideFormLiftsUpperBoundsOnly) {
  EXPECT_EQ(wide_pattern("a{2,5}b{3}c{1,}(?:d){0,2}"), "a{2,}b{3}c{1,}(?:d){0,}");
  EXPECT_EQ(wide_pattern("(?<tok>x)"), "(?:x)");
  // A brace that is no repetition stays a literal.
  EXPECT_EQ(wide_pattern("x{,3}"), "x{,3}");
}

TEST(TemplateForms, CheckedFormNumbersItsGroupsAfterTheTemplatesOwn) {
  const CheckedPattern p = checked_pattern(R"((?<w1>\p{L})(x)%E)");
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.groups.size(), 2u);
  const re2::RE2 re(p.pattern);
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_EQ(re.NumberOfCapturingGroups(), 4);
  EXPECT_EQ(p.groups[0].index, 2);  // inside w1 (1)
  EXPECT_TRUE(p.groups[0].letters);
  EXPECT_EQ(p.groups[1].index, 4);  // after the plain group (3)
  EXPECT_TRUE(p.groups[1].negated && p.groups[1].word && p.groups[1].own_case);
}

}  // namespace
}  // namespace velmora
