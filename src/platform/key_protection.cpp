// Placeholder until the Secret Service sealing lands: bytes stay plain.
#include "platform/key_protection.h"

namespace velmora::platform {
std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain) { return {plain.begin(), plain.end()}; }
std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t>) { return std::nullopt; }
bool is_sealed(std::span<const std::uint8_t>) { return false; }
}  // namespace velmora::platform
