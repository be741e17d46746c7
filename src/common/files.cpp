/*
 * Creates a file that must not exist yet and writes all the bytes, going on after short writes; a
 * failure once it is created removes it again.
 */
#include "common/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

std::expected<void, int> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  auto give_up = [&](int err) {
    ::unlink(path.c_str());
    return std::unexpected(err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may change errno.
      int err = errno;
      ::close(fd);
      return give_up(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that came late, so its failure discards the file too.
  if (::close(fd) != 0) return give_up(errno);
  return {};
}

}  // namespace velmora
