#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/lib.h"

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kHugePages = "glibc.malloc.hugetlb=1";
// Set only between the two starts: "-" when there were no tunables, else "=" and what they were.
constexpr const char* kRestarted = "VELMORA_TUNED_START";

// Opening a mail with a large attachment fills tens of megabytes of fresh memory several times, and with
// 4 KB pages the page faults alone cost about a third of a second per copy on a virtual machine. glibc
// asks for transparent huge pages for its heap only when told at start-up, so the process starts itself
// once more with that setting, then puts the environment back as it was, so that the web view's
// processes, which it starts later, keep their own defaults. Anything that fails leaves the first start.
void start_with_huge_pages(char** argv) {
  if (const char* restarted = std::getenv(kRestarted)) {
    std::string before = restarted;  // a copy: unsetenv below may free what getenv gave
    if (before.starts_with("=")) setenv(kTunables, before.c_str() + 1, 1);
    else unsetenv(kTunables);
    unsetenv(kRestarted);
    return;
  }
  const char* current = std::getenv(kTunables);
  std::string tunables = current ? current : "";
  if (tunables.find("glibc.malloc.hugetlb") != std::string::npos) return;  // the user's own choice stands
  std::string before = current ? "=" + tunables : "-";
  tunables = tunables.empty() ? kHugePages : tunables + ":" + kHugePages;
  if (setenv(kRestarted, before.c_str(), 1) != 0 || setenv(kTunables, tunables.c_str(), 1) != 0) return;
  // By its own path, not /proc/self/exe, so that the process keeps its name.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    execv(self, argv);
  }
  // Could not start again: go on as started.
  if (before.starts_with("=")) setenv(kTunables, before.c_str() + 1, 1);
  else unsetenv(kTunables);
  unsetenv(kRestarted);
}

}  // namespace

int main(int argc, char** argv) {
  start_with_huge_pages(argv);
  velmora::run(argc, argv);
}
