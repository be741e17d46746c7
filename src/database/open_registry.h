#pragma once
// Which database files this process holds open, so a user's files are never deleted under a live
// connection.
#include <filesystem>
#include <memory>

namespace velmora {

// Counts one open connection to `path` for its lifetime.
class OpenFileRegistration {
 public:
  explicit OpenFileRegistration(std::filesystem::path path);
  ~OpenFileRegistration();
  OpenFileRegistration(const OpenFileRegistration&) = delete;
  OpenFileRegistration& operator=(const OpenFileRegistration&) = delete;

  // Counts one more connection to `path` only if one is counted already, in one step: nobody can see
  // the file closed between the look and the count. Null when none is.
  static std::unique_ptr<OpenFileRegistration> join_open(const std::filesystem::path& path);

 private:
  struct Counted {};
  OpenFileRegistration(std::filesystem::path normal_path, Counted) : path_(std::move(normal_path)) {}
  std::filesystem::path path_;
};

// True while at least one connection of this process has `path` open.
bool is_database_file_open(const std::filesystem::path& path);

}  // namespace velmora
