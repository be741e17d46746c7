#pragma once
// The detector's patterns are written as templates: RE2 knows neither Unicode \b nor Unicode \s, so the
// classes are spelled out from ICU's properties.
#include <string>
#include <string_view>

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

}  // namespace velmora
