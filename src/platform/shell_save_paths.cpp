#include "platform/shell_save_paths.h"

#include <mutex>
#include <set>
#include <string>

namespace velmora::shell {
namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::string> paths;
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
  r.paths.insert(path.native());
}

bool is_save_dialog_path(const std::filesystem::path& path) {
  if (path.empty()) return false;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.paths.contains(path.native());
}

}  // namespace velmora::shell
