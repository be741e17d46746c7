#pragma once
// Per-user folders on Linux.
#include <filesystem>

#include "common/result.h"

namespace velmora::platform {

// $XDG_CONFIG_HOME/velmora when XDG_CONFIG_HOME is an absolute path, else ~/.config/velmora.
// Fails with "unknown path" when neither can be found. Does not create it.
Result<std::filesystem::path> config_dir();

// The XDG download folder, else ~/Downloads when it exists, else the configuration directory.
Result<std::filesystem::path> download_dir();

// Creates the directory with missing parents; the directories it creates get mode 0700.
// An existing directory is no error. The error is the operating system's text.
Result<void> create_private_dir(const std::filesystem::path& dir);

}  // namespace velmora::platform
