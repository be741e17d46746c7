#include "platform/app_handle.h"

#include "platform/folders.h"

namespace velmora {

Result<std::filesystem::path> AppHandle::config_dir() const {
  if (config_dir_override) return *config_dir_override;
  return platform::config_dir();
}

Result<std::filesystem::path> AppHandle::download_dir() const {
  if (download_dir_override) return *download_dir_override;
  if (auto d = platform::user_download_dir()) return *d;
  return config_dir();
}

}  // namespace velmora
