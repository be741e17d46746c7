/*
 * Normalises a subject in three steps, each relying on the one before: trimming and lower-casing,
 * stripping prefixes until none is left, then rebuilding the text with single blanks.
 */
#include "database/thread_key.h"

#include <array>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/utf8.h"

namespace velmora {
namespace {

// U8_NEXT gives a negative value for ill-formed bytes; these count as ordinary text and stay in
// the key.
bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string thread_key_of(std::string_view subject) {
  std::string text = unicode_lower(trim_unicode_white_space(subject));
  static constexpr std::array<std::string_view, 4> kPrefixes = {"re:", "fw:", "fwd:", "odp:"};
  // One pass tries the prefixes in list order, so "fwd: re: offer" loses "fwd:" in the first pass
  // and "re:" in the second; a third changes nothing and ends the loop.
  for (;;) {
    const std::string before = text;
    for (std::string_view prefix : kPrefixes)
      if (std::string_view(text).starts_with(prefix))
        text = trim_unicode_white_space(std::string_view(text).substr(prefix.size()));
    if (text == before) break;
  }
  // The pieces between runs of white space, joined by one blank.
  std::string key;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  auto piece = [&](std::int32_t from, std::int32_t to) {
    if (to <= from) return;
    if (!key.empty()) key.push_back(' ');
    key.append(text, static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  };
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (is_white_space(c)) {
      piece(start, at);
      start = i;
    }
  }
  piece(start, n);
  return key;
}

}  // namespace velmora
