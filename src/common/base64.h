#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), with a strict decoder whose
// fault texts say exactly what is wrong.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora {

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Canonical text only: "Invalid byte {code}, offset {i}.", "Encoded text cannot have a 6-bit remainder.",
// "Invalid last symbol {code}, offset {i}.", "Invalid padding".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace velmora
