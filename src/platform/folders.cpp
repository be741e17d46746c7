#include "platform/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::platform {
namespace fs = std::filesystem;

namespace {

std::string os_text(int err) { return std::system_category().message(err); }

// The home directory: an absolute $HOME, else the password database's entry for this user.
std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found && found->pw_dir && found->pw_dir[0] == '/') return fs::path(found->pw_dir);
  return std::nullopt;
}

// XDG base directories must be absolute; a relative value is treated as unset.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v && v[0] == '/') return fs::path(v);
  return std::nullopt;
}

std::optional<fs::path> user_config_home() {
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return xdg;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

// One value of user-dirs.dirs, read the way GLib reads it: `XDG_DOWNLOAD_DIR="$HOME/sub"` or
// `XDG_DOWNLOAD_DIR="/abs"`; anything else is skipped. The last valid line wins.
std::optional<fs::path> user_dirs_value(const fs::path& file, std::string_view key, const fs::path& home) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::optional<fs::path> result;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view s = line;
    auto skip_ws = [&] { while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1); };
    skip_ws();
    if (!s.starts_with(key)) continue;
    s.remove_prefix(key.size());
    skip_ws();
    if (!s.starts_with('=')) continue;
    s.remove_prefix(1);
    skip_ws();
    if (!s.starts_with('"')) continue;
    s.remove_prefix(1);
    auto end = s.find('"');
    if (end == std::string_view::npos) continue;
    s = s.substr(0, end);
    std::string value;
    if (s.starts_with("$HOME")) {
      std::string_view rest = s.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      value = home.string();
      value.append(rest);
    } else if (s.starts_with('/')) {
      value.assign(s);
    } else {
      continue;
    }
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    result = fs::path(value);
  }
  return result;
}

bool is_dir(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<fs::path> config_dir() {
  auto base = user_config_home();
  if (!base) return fail("unknown path");
  return *base / "velmora";
}

std::optional<fs::path> user_download_dir() {
  auto home = home_dir();
  std::optional<fs::path> xdg;
  if (home) {
    if (auto cfg = user_config_home()) xdg = user_dirs_value(*cfg / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", *home);
  }
  if (!xdg) xdg = absolute_env("XDG_DOWNLOAD_DIR");
  if (xdg && is_dir(*xdg)) return xdg;
  if (home) {
    if (fs::path d = *home / "Downloads"; is_dir(d)) return d;
  }
  return std::nullopt;
}

Result<fs::path> download_dir() {
  if (auto d = user_download_dir()) return *d;
  return config_dir();
}

Result<void> tighten_private_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return fail(os_text(errno));
  }
  Result<void> result;
  struct stat st{};
  if (::fstat(fd, &st) != 0) result = fail(os_text(errno));
  else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) result = fail(os_text(errno));
  ::close(fd);
  return result;
}

Result<void> create_private_dir(const fs::path& dir) {
  if (dir.empty()) return fail(os_text(ENOENT));
  // Walk down from the root so that every directory we make is created 0700 and nothing that already
  // exists is touched.
  std::vector<fs::path> parts;
  for (const auto& part : dir.lexically_normal())
    if (!part.empty()) parts.push_back(part);
  fs::path prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const fs::path& part = parts[i];
    prefix /= part;
    if (part == "/" || part == "." || part == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken bits away; the owner needs all three.
      if (::chmod(prefix.c_str(), 0700) != 0) return fail(os_text(errno));
      continue;
    }
    int err = errno;
    // Something that exists in the middle is passed over: if it is no directory, the next step
    // reports that, as the system would for the whole path.
    if (err == EEXIST && (i + 1 < parts.size() || is_dir(prefix))) continue;
    return fail(os_text(err));
  }
  return {};
}

}  // namespace velmora::platform
