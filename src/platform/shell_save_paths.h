#pragma once
// The paths that the native file dialogs returned in this run. A command that writes a file the page
// names may only write to a path the save dialog returned, and a command that reads a local image may
// only read a file the user picked to open (or one beside it), so the page can never reach a file the
// user did not choose. Free of GTK, so the core can link it without the shell.
#include <filesystem>

namespace velmora::shell {

// Called by the save dialog with the path the user accepted. Thread-safe.
void record_save_dialog_path(const std::filesystem::path& path);

// True when `path` is, character for character, a path that the save dialog returned in this run.
// No normalisation: "a/link/../b" is not "a/b" once a link is involved, so only the exact text counts.
bool is_save_dialog_path(const std::filesystem::path& path);

// Called with each file the user picked to open (the native open dialog, the page's file input).
// Thread-safe.
void record_open_dialog_path(const std::filesystem::path& path);

// True when `path` is absolute and, taken lexically, is a file picked to open in this run or lies in the
// same folder as one (a signature's images beside its HTML file). The lexical reading is only sound for
// a caller that then refuses every link on the path.
bool is_open_dialog_path_or_beside(const std::filesystem::path& path);

}  // namespace velmora::shell
