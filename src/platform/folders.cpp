// Placeholder folders (replaced by the XDG implementation).
#include "platform/folders.h"

#include <cstdlib>
#include <system_error>

#include "platform/app_handle.h"

namespace velmora::platform {
Result<std::filesystem::path> config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "velmora";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("unknown path");
  return std::filesystem::path(home) / ".config" / "velmora";
}
Result<std::filesystem::path> download_dir() { return config_dir(); }
Result<void> create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return {};
}
}  // namespace velmora::platform

namespace velmora {
Result<std::filesystem::path> AppHandle::config_dir() const {
  if (config_dir_override) return *config_dir_override;
  return platform::config_dir();
}
Result<std::filesystem::path> AppHandle::download_dir() const {
  if (download_dir_override) return *download_dir_override;
  return platform::download_dir();
}
}  // namespace velmora
