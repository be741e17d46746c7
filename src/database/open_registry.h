#pragma once
// Which database files this process holds open, so a user's files are never deleted under a live
// connection.
#include <filesystem>

namespace velmora {

// Counts one open connection to `path` for its lifetime.
class OpenFileRegistration {
 public:
  explicit OpenFileRegistration(std::filesystem::path path);
  ~OpenFileRegistration();
  OpenFileRegistration(const OpenFileRegistration&) = delete;
  OpenFileRegistration& operator=(const OpenFileRegistration&) = delete;

 private:
  std::filesystem::path path_;
};

// True while at least one connection of this process has `path` open.
bool is_database_file_open(const std::filesystem::path& path);

}  // namespace velmora
