#pragma once
// The paths that the native save dialog returned in this run. A command that writes a file the page
// names may only write to one of these, so the page can never pick a target the user did not choose.
// Free of GTK, so the core can link it without the shell.
#include <filesystem>

namespace velmora::shell {

// Called by the save dialog with the path the user accepted. Thread-safe.
void record_save_dialog_path(const std::filesystem::path& path);

// True when `path` is, character for character, a path that the save dialog returned in this run.
// No normalisation: "a/link/../b" is not "a/b" once a link is involved, so only the exact text counts.
bool is_save_dialog_path(const std::filesystem::path& path);

}  // namespace velmora::shell
