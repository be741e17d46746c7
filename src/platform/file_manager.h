#pragma once
// Showing a file in the desktop's file manager.
#include <filesystem>

#include "common/result.h"

namespace velmora::platform {

// Asks the file manager (D-Bus org.freedesktop.FileManager1.ShowItems) to show the file selected;
// without one, opens the file's folder with the default application (xdg-open, started through
// argv, never a shell). Does not wait for the program. The error is the system's text.
Result<void> show_in_file_manager(const std::filesystem::path& file);

}  // namespace velmora::platform
