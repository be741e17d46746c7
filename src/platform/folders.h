#pragma once
// Per-user folders on Linux.
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace velmora::platform {

// $XDG_CONFIG_HOME/velmora when XDG_CONFIG_HOME is an absolute path, else ~/.config/velmora (the home
// directory from an absolute $HOME, else the password database). Fails with "unknown path" when no home
// directory can be found. Does not create it.
Result<std::filesystem::path> config_dir();

// The XDG download folder (XDG_DOWNLOAD_DIR in user-dirs.dirs, else the XDG_DOWNLOAD_DIR environment
// variable; relative values ignored) when it is an existing directory, else ~/Downloads when it exists,
// else nullopt. Read afresh on every call (GLib caches its answer for the life of the process).
std::optional<std::filesystem::path> user_download_dir();

// user_download_dir(), else the configuration directory.
Result<std::filesystem::path> download_dir();

// Takes the group's and others' permission bits off an existing directory (following a symbolic link to
// it); nothing is created and an absent directory is no error. The error is the operating system's text.
Result<void> tighten_private_dir(const std::filesystem::path& dir);

// Creates the directory with missing parents; the directories it creates get mode 0700, existing ones are
// left as they are. An existing directory is no error. The error is the operating system's text.
Result<void> create_private_dir(const std::filesystem::path& dir);

}  // namespace velmora::platform
