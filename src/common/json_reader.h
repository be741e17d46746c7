#pragma once
// Reading a JSON text into nlohmann's value, as nlohmann's own parser reads it, but with strings
// scanned in bulk: the library's parser takes tens of nanoseconds per character, so the page's 40 MB
// mail sent back to a command took over a second to read.
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

// The value of `text`, equal to nlohmann::json::parse(text) in kinds and values; a discarded value
// (is_discarded()) where that parser finds the text ill-formed.
nlohmann::json read_json(std::string_view text);

}  // namespace velmora
