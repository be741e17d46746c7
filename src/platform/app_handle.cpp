#include "platform/app_handle.h"

#include <atomic>

#include "common/log.h"
#include "platform/folders.h"

namespace velmora {

Result<std::filesystem::path> AppHandle::config_dir() const {
  auto dir = config_dir_override ? Result<std::filesystem::path>(*config_dir_override) : platform::config_dir();
  // It holds every user's database and key: an existing folder made readable to others (by an earlier
  // version, or by hand) is closed again the first time the application looks it up, and each time after.
  if (dir) {
    if (auto tight = platform::tighten_private_dir(*dir); !tight) {
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) log::err("[FOLDERS] ⚠️ the configuration folder stays open to others: {}", tight.error());
    }
  }
  return dir;
}

Result<std::filesystem::path> AppHandle::download_dir() const {
  if (download_dir_override) return *download_dir_override;
  if (auto d = platform::user_download_dir()) return *d;
  return config_dir();
}

}  // namespace velmora
