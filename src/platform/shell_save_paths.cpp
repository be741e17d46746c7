/*
 * Holds one process-wide registry of paths behind a mutex: the exact text of saved paths, and the
 * lexically normal form of opened files with their parent folders. The two record functions add to
 * the sets and the two query functions only look paths up. Nothing is removed, so an entry counts
 * until the process ends.
 */
#include "platform/shell_save_paths.h"

#include <mutex>
#include <set>
#include <string>

namespace velmora::shell {
namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::string> saved;
  std::set<std::string> opened;         // lexically normal
  std::set<std::string> opened_folders;  // their parent folders, lexically normal
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: commands on the pool may ask while the process ends
  return *r;
}

}  // namespace

void record_save_dialog_path(const std::filesystem::path& path) {
  if (path.empty() || !path.is_absolute()) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.saved.insert(path.native());
}

bool is_save_dialog_path(const std::filesystem::path& path) {
  if (path.empty()) return false;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.saved.contains(path.native());
}

void record_open_dialog_path(const std::filesystem::path& path) {
  if (path.empty() || !path.is_absolute()) return;
  // For example, /home/u/x/../sig.html is stored as /home/u/sig.html with the folder /home/u.
  const auto normal = path.lexically_normal();
  if (!normal.has_filename()) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.opened.insert(normal.native());
  r.opened_folders.insert(normal.parent_path().native());
}

bool is_open_dialog_path_or_beside(const std::filesystem::path& path) {
  if (path.empty() || !path.is_absolute()) return false;
  const auto normal = path.lexically_normal();
  if (!normal.has_filename()) return false;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Only the direct parent is compared: after that example /home/u/logo.png passes,
  // /home/u/img/logo.png does not.
  return r.opened.contains(normal.native()) || r.opened_folders.contains(normal.parent_path().native());
}

}  // namespace velmora::shell
