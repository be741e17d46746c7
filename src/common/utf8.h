#pragma once
#include <string>
#include <string_view>

namespace velmora {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (maximal subparts, as Unicode recommends).
std::string to_valid_utf8(std::string_view text);

}  // namespace velmora
