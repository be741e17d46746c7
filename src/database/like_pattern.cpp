/*
 * Puts a backslash before LIKE's wildcards and the backslash itself: `50%_` becomes `%50\%\_%`.
 */
#include "database/like_pattern.h"

namespace velmora {

std::string like_pattern_containing(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

}  // namespace velmora
