#pragma once
// Removing a benchmark's folder of stores as the application deletes a store: a dropped manager's
// connection stays open, kept for the next opening, and a checkpoint of its log may still be waiting
// or running. Both are closed (the checkpoint stopped and waited for) before the files go: removed
// under them, the checkpoint opens the files half-removed, fails on the log that is gone and makes it
// again, and the folder stays behind.
#include <filesystem>
#include <system_error>

#include "database/kept_connections.h"

namespace velmora::bench {

inline void remove_store_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".db") kept_connections::close_idle(it->path());
  fs::remove_all(dir, ec);
}

}  // namespace velmora::bench
