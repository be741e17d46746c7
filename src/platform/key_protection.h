#pragma once
// Per-user protection of the database key: sealed with AES-256-GCM under a wrapping key held in the
// Secret Service. Without a Secret Service the bytes stay plain (the key file is then 0600 and one
// log line says so).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::platform {

// The sealed form of `plain`, or `plain` itself when no Secret Service answers.
std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain);

// The plain bytes when `data` is our sealed form and opens under this user's wrapping key;
// nullopt for anything else (a plain key file, a foreign or damaged file, no Secret Service).
std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> data);

// True when `data` starts with the sealed form's magic header.
bool is_sealed(std::span<const std::uint8_t> data);

}  // namespace velmora::platform
