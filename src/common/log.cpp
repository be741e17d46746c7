#include "common/log.h"

#include <mutex>

namespace velmora::log {
namespace {
std::mutex g_mutex;  // keeps lines from different threads whole
void put(std::FILE* f, std::string_view text) {
  std::lock_guard lock(g_mutex);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}
}  // namespace
void line(std::string_view text) { put(stdout, text); }
void error(std::string_view text) { put(stderr, text); }
}  // namespace velmora::log
