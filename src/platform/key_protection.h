#pragma once
// Per-user protection of the database key: sealed with AES-256-GCM under a wrapping key held in the
// Secret Service. Without a Secret Service the bytes stay plain (the key file is then 0600 and one
// log line says so).
//
// Sealed form: the 8-byte magic "VLMSEAL" 0x01, a 12-byte random nonce, the ciphertext (as long as the
// plain bytes) and the 16-byte GCM tag; the magic is the additional authenticated data. The wrapping key
// is 32 random bytes in a Secret Service item of the schema "org.velmora.KeyWrap" with the attribute
// purpose = "database-key", created in the default collection the first time it is needed. Nothing here
// prompts: a locked collection counts as no Secret Service, and a service that does not answer within
// a few seconds likewise; without a session bus the answer is immediate.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::platform {

// The sealed form of `plain`, or `plain` itself when no Secret Service answers (or it is locked); one
// line on stderr then says the key is stored in plain form. Safe to call from any thread.
std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain);

// The plain bytes when `data` is our sealed form and opens under one of this user's wrapping keys;
// nullopt for anything else (a plain key file, a foreign or damaged file, no Secret Service, a locked
// keyring). Safe to call from any thread.
std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> data);

// True when `data` starts with the sealed form's magic header. A plain key (64 letters and digits) never
// does, so a caller can tell a sealed file it cannot open (keyring locked or gone) from a plain one.
bool is_sealed(std::span<const std::uint8_t> data);

}  // namespace velmora::platform
