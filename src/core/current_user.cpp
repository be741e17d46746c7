/*
 * Finds the user to work for: the one already set in the application state, or else one adopted
 * from the database files in the configuration directory. File names are collected and sorted
 * first, then the first that parses as a database name supplies the id, which is stored in the
 * state for later calls.
 */
#include "core/current_user.h"

#include "common/utf8.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace velmora {

std::optional<std::string> user_id_from_db_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "velmora_";
  constexpr std::string_view kSuffix = ".db";
  // Keeps the length subtraction below from wrapping: "velmora_a.db" has 12 bytes, and 12 - 8 - 3
  // leaves 1, the id "a".
  if (name.size() < kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  return std::string(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

std::optional<std::string> get_user_id_from_state(App& app) {
  if (auto current = app.current_user.get()) return current;

  auto dir = app.paths.config_dir();
  if (!dir) return std::nullopt;

  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) return std::nullopt;
  // Directory order differs between file systems; sorting makes the adopted user the same everywhere.
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
    auto name = entry.path().filename().string();
    if (!is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (auto id = user_id_from_db_file_name(name)) {
      // A user set meanwhile by a command wins over the adopted one.
      return app.current_user.set_if_empty(std::move(*id));
    }
  }
  return std::nullopt;
}

}  // namespace velmora
