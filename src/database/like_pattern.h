#pragma once
// The store's one way to search a column for a text with LIKE.
#include <string>
#include <string_view>

namespace velmora {

// A LIKE pattern that finds `text` literally anywhere in a value, for use with ESCAPE '\'.
std::string like_pattern_containing(std::string_view text);

}  // namespace velmora
