#pragma once
// The header fields of a message as sent: folded lines joined, encoded words left for decode_mime_header
// (GMime's own decoding loses text of adjacent encoded words).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora {

// For each name (compared without regard to case), the raw value of the first header of that name, unfolded,
// trimmed of blanks, valid UTF-8 and its control characters shown as U+FFFD, in the order of `names`. Fails
// with the parser's text when it finds no header section in `message`.
Result<std::vector<std::optional<std::string>>> first_header_values(std::string_view message,
                                                                    std::span<const std::string_view> names);

}  // namespace velmora
