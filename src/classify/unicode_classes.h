#pragma once
// The detector's patterns are written as templates: RE2 knows neither Unicode \b nor Unicode \s, so the
// classes are spelled out from ICU's properties.
//
// Spelled out, the large classes (word characters, letters) make large programs that take long to
// build: RE2 writes a class as UTF-8 byte ranges and copies it for every count of a counted repetition,
// and folds the case of every range of a letter class. So a template has two cheaper forms besides its
// exact one, both exact on ASCII and admitting any other character where the exact form has one of
// those classes (the wide form also takes the ASCII letters that a class's own characters beyond ASCII
// fold to):
//  - the wide form, which also lifts the upper bound of every counted repetition, matches wherever
//    the exact form does (and elsewhere): it tells which patterns cannot match a text at all;
//  - the checked form keeps every bound and puts each widened class in a capture group of its own,
//    so that a match can be checked: when every character a widened class took is one the exact class
//    holds, the match is the exact form's own (the two differ only in what those classes admit, so the
//    exact form's first match, in the order the engine tries them, is the first one of the checked
//    form that passes the check); when one is not, only the exact form can say what it finds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// S white space (White_Space), D decimal digits (Nd), W word characters (Alphabetic, marks, Nd,
// connector punctuation, the joiners), each as the body of an RE2 class, e.g. "\x{9}-\x{D}\x{20}".
struct UnicodeClasses {
  std::string S, D, W;
};
const UnicodeClasses& unicode_classes();

// A template as an RE2 pattern: %S, %D and %W become class bodies (to be used inside [...]); %B is a
// word boundary before a word ("start of text or a non-word character") and %E one after it ("end of
// text or a non-word character"); %U is %B outside a link (no "?", "&", "/", "=", ".", "#" or "-"
// before the word, so a link's "?token=" is no label); for a yes/no search consuming that one neighbour
// is the same as looking at it. "(?<name>" becomes RE2's "(?P<name>"; "%%" is a percent sign.
std::string expand_pattern(std::string_view tmpl);

// The template's wide form (see above); named groups capture nothing in it.
std::string wide_pattern(std::string_view tmpl);

// A capture group of a checked form and what the exact class it stands for holds beyond ASCII: the
// characters of the sets it names (letters \p{L}, numbers \p{N}, white space %S, digits %D, word
// characters %W), or, `negated`, every character but those. %B, %E and %U are a negated %W that never
// ignores case (`own_case`).
struct WidenedGroup {
  int index = 0;
  bool letters = false, numbers = false, white = false, digits = false, word = false;
  bool negated = false, own_case = false;
};

struct CheckedPattern {
  std::string pattern;
  std::vector<WidenedGroup> groups;
  // False when the template has a shape the check cannot vouch for (a widened class inside a group
  // that repeats, which captures only its last round; a case flag of its own): only the exact form then.
  bool ok = true;
};
// With `exact_boundaries`, %B, %E and %U are written as in the exact form and only the letter classes are
// widened: where a checked match failed its check on a boundary (a letter beyond ASCII next to a word,
// as Polish text has), this form still avoids the largest programs.
CheckedPattern checked_pattern(std::string_view tmpl, bool exact_boundaries = false);

// Whether every character of `captured` (what the group's class took) is one the exact class holds, in
// a pattern that ignores case or not. Ill-formed UTF-8 is never vouched for.
bool widened_text_holds(const WidenedGroup& group, std::string_view captured, bool case_insensitive);

// Whether the exact class of `group` holds `c` (ASCII always: there the forms are exact). The tests hold
// this to RE2's own classes for every character.
bool widened_class_holds(const WidenedGroup& group, char32_t c, bool case_insensitive);

}  // namespace velmora
