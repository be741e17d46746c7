/*
 * Keeps a process-wide count of registrations per normalised path, under one mutex: constructing
 * or joining raises it, destruction lowers it, and a path is in the map only while its count is
 * above zero.
 */
#include "database/open_registry.h"

#include <map>
#include <mutex>

namespace velmora {
namespace {
std::mutex g_mutex;
// Never destroyed: kept connections are closed at exit, after the statics.
std::map<std::filesystem::path, int>& open_counts() {
  static auto* counts = new std::map<std::filesystem::path, int>;
  return *counts;
}
// Works on the text alone: "a/./b" and "a/x/../b" both give "a/b", but links are not followed and
// a relative path stays relative.
std::filesystem::path key_of(const std::filesystem::path& p) { return p.lexically_normal(); }
}  // namespace

OpenFileRegistration::OpenFileRegistration(std::filesystem::path path) : path_(key_of(path)) {
  std::lock_guard lock(g_mutex);
  ++open_counts()[path_];
}

OpenFileRegistration::~OpenFileRegistration() {
  std::lock_guard lock(g_mutex);
  auto it = open_counts().find(path_);
  if (it != open_counts().end() && --it->second <= 0) open_counts().erase(it);
}

std::unique_ptr<OpenFileRegistration> OpenFileRegistration::join_open(const std::filesystem::path& path) {
  auto normal_path = key_of(path);
  std::lock_guard lock(g_mutex);
  auto it = open_counts().find(normal_path);
  if (it == open_counts().end()) return nullptr;
  // Counted here, so the private constructor must leave the map alone; the destructor takes this
  // count back.
  ++it->second;
  return std::unique_ptr<OpenFileRegistration>(new OpenFileRegistration(std::move(normal_path), Counted{}));
}

bool is_database_file_open(const std::filesystem::path& path) {
  std::lock_guard lock(g_mutex);
  return open_counts().contains(key_of(path));
}

}  // namespace velmora
