#pragma once
// UTF-8 text: validity, encoding one code point, and the Unicode case mapping and white space the
// Unicode library (ICU) gives.
#include <string>
#include <string_view>

namespace velmora {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (maximal subparts, as Unicode recommends).
std::string to_valid_utf8(std::string_view text);

// `code_point` appended to `out` as UTF-8; a surrogate or a value above U+10FFFF, which no UTF-8 can
// hold, as U+FFFD. U+0000 is a character like any other.
void append_utf8(std::string& out, char32_t code_point);

// `text` lower-cased with the full Unicode mapping (the root locale: the default mapping of the Unicode
// standard, so "İ" gives "i" and a combining dot, and final sigma is seen); ill-formed UTF-8 reads as
// U+FFFD.
std::string unicode_lower(std::string_view text);

// `text` without Unicode White_Space at either end; ill-formed UTF-8 reads as U+FFFD (which is no white
// space), so the result is always valid UTF-8.
std::string trim_unicode_white_space(std::string_view text);

// True when `text` holds nothing but Unicode White_Space (or nothing at all); an ill-formed sequence
// reads as U+FFFD, which is no white space. It stops at the first other character, so a whole mail is
// not copied to learn that it is not blank.
bool only_unicode_white_space(std::string_view text);

}  // namespace velmora
