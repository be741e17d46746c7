#pragma once
// The application handle that back-end code receives from the shell. It only serves to find the
// per-user folders; tests point it at temporary directories.
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace velmora {

struct AppHandle {
  // When set, used in place of the per-user configuration directory (tests, benchmarks).
  std::optional<std::filesystem::path> config_dir_override;
  // When set, used in place of the download folder.
  std::optional<std::filesystem::path> download_dir_override;

  // The per-user configuration directory ($XDG_CONFIG_HOME/velmora, else ~/.config/velmora). Not created;
  // an existing one loses the group's and others' permission bits (0700).
  Result<std::filesystem::path> config_dir() const;
  // The download folder (XDG download folder, else ~/Downloads, else the configuration directory).
  Result<std::filesystem::path> download_dir() const;
};

}  // namespace velmora
