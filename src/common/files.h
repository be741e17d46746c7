#pragma once
// Creating files from outside input: never over an existing file or through a link, private to the user.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

namespace velmora {

// Writes `bytes` to a new file at `path` (O_EXCL, no symlink followed, mode 0600). A partly written
// file is removed. The error is errno (EEXIST when the name is taken).
std::expected<void, int> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace velmora
