// Stored files and the local files the page writes, shows or reads.
#include "core/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/clock_text.h"
#include "common/files.h"
#include "common/utf8.h"
#include "core/core_texts.h"
#include "core/store_frame.h"
#include "parsermime/attachments.h"
#include "parsermime/mime_header.h"
#include "platform/file_manager.h"
#include "platform/folders.h"
#include "platform/shell_save_paths.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string new_stored_file_id() {
  std::random_device rd;
  return fmt::format("encf_{}_{}", now_millis(), static_cast<std::uint32_t>(rd()));
}

// Larger files are not images the preview should hold in memory as a data URI.
constexpr std::uintmax_t kMaxImageBytes = 25u * 1024 * 1024;

struct ImageType {
  const char* extension;
  const char* mime;
};
constexpr ImageType kImageTypes[] = {{"png", "image/png"},   {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},
                                     {"gif", "image/gif"},   {"webp", "image/webp"},   {"svg", "image/svg+xml"},
                                     {"bmp", "image/bmp"}};

// A descriptor closed with its owner.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Gives the descriptor up, for a caller that closes it itself to see close()'s outcome.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The image file at an absolute path, read without going through any symbolic link (in the folders on
// the way or the file itself) and only when it is a regular file: a link named like an image could
// point anywhere, and a device or a pipe would block or never end.
Result<std::string> read_image_file(const fs::path& given) {
  const fs::path path = given.lexically_normal();  // sound here: no link on the path is followed
  if (!path.is_absolute() || !path.has_filename()) return fail(std::string(core_texts::kPathNotAbsolute.pl));
  auto link_or = [](int dir, const std::string& part, int err) -> std::string {
    struct stat ls {};
    if (::fstatat(dir, part.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(ls.st_mode))
      return std::string(core_texts::kPathThroughLink.pl);
    return std::strerror(err);
  };
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(std::string(std::strerror(errno)));
  const fs::path folder = path.parent_path().relative_path();
  for (const auto& part : folder) {
    UniqueFd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(link_or(dir.get(), part.string(), errno));
    struct stat ds {};
    if (::fstat(next.get(), &ds) != 0 || !S_ISDIR(ds.st_mode))
      return fail(link_or(dir.get(), part.string(), ENOTDIR));
    dir = std::move(next);
  }
  const std::string leaf = path.filename().string();
  struct stat before {};
  if (::fstatat(dir.get(), leaf.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(std::string(std::strerror(errno)));
  if (S_ISLNK(before.st_mode)) return fail(std::string(core_texts::kPathThroughLink.pl));
  if (S_ISDIR(before.st_mode)) return fail(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(before.st_mode)) return fail(std::string(core_texts::kNotRegularFile.pl));
  // Non-blocking and without following: if the name was swapped for a pipe or a link meanwhile, the
  // open neither hangs nor leaves the folder, and the check below sees the change.
  UniqueFd fd(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(link_or(dir.get(), leaf, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode) || st.st_dev != before.st_dev || st.st_ino != before.st_ino)
    return fail(std::string(core_texts::kNotRegularFile.pl));
  const std::string too_large = fmt::format(core_texts::kFileTooLarge.pl, kMaxImageBytes >> 20);
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxImageBytes) return fail(too_large);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(std::strerror(errno)));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxImageBytes) return fail(too_large);  // it grew while being read
  }
  return bytes;
}

// The image type the bytes begin with, or null when they are none of the types above. SVG is text:
// after an optional byte order mark, white space, XML declaration, comments and doctype, its root
// element must be <svg>.
const char* sniff_image_type(std::string_view b) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("BM") && b.size() >= 26) {
    // The info header that follows the 14-byte file header has one of a few known sizes.
    const auto size = static_cast<std::uint32_t>(static_cast<unsigned char>(b[14])) |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(b[15])) << 8 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(b[16])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(b[17])) << 24;
    for (std::uint32_t known : {12u, 40u, 52u, 56u, 64u, 108u, 124u})
      if (size == known) return "image/bmp";
  }
  std::string_view t = b.substr(0, 64 * 1024);
  if (t.starts_with("\xef\xbb\xbf")) t.remove_prefix(3);
  for (;;) {
    const auto first = t.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return nullptr;
    t.remove_prefix(first);
    auto skip_to = [&](std::string_view end) {
      const auto at = t.find(end);
      if (at == std::string_view::npos) return false;
      t.remove_prefix(at + end.size());
      return true;
    };
    if (t.starts_with("<?xml")) {
      if (!skip_to("?>")) return nullptr;
    } else if (t.starts_with("<!--")) {
      if (!skip_to("-->")) return nullptr;
    } else if (t.starts_with("<!DOCTYPE")) {
      if (!skip_to(">")) return nullptr;
    } else {
      if (!t.starts_with("<svg") || t.size() < 5) return nullptr;
      const char after = t[4];
      return after == ' ' || after == '\t' || after == '\r' || after == '\n' || after == '>' || after == '/'
                 ? "image/svg+xml"
                 : nullptr;
    }
  }
}

}  // namespace

Result<EncryptedFileRecord> save_encrypted_file(App& app, const std::string& file_name, std::string mime_type,
                                                const std::string& content_base64) {
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  auto bytes = base64_decode(content_base64);
  if (!bytes) return fail(fmt::format(core_texts::kDecodeFileBase64.pl, bytes.error()));
  std::string id = new_stored_file_id();
  std::string name = trim_unicode_white_space(file_name);
  if (name.empty()) return fail(std::string(core_texts::kEmptyFileName.pl));
  if (trim_unicode_white_space(mime_type).empty()) mime_type = "application/octet-stream";
  if (auto r = db->save_encrypted_file(id, name, mime_type, static_cast<std::int64_t>(bytes->size()), *bytes); !r)
    return fail(r.error());
  // Whole seconds, as the stored files have always been stamped.
  std::string now = rfc3339_utc(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  return EncryptedFileRecord{id, name, mime_type, bytes->size(), now, now};
}

Result<std::string> get_encrypted_file_content_json(App& app, const std::string& id) {
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  auto file = db->get_encrypted_file_content(id);
  if (!file) return fail(file.error());
  std::string out = "{\"record\":";
  write_json(out, file->record);
  out += ",\"content_base64\":";
  write_json_string(out, base64_encode(file->content));
  return out + "}";
}

Result<std::string> download_encrypted_file_to_disk(App& app, const std::string& id) {
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  auto file = db->get_encrypted_file_content(id);
  if (!file) return fail(file.error());
  auto folder = app.paths.download_dir();
  if (!folder) return fail(fmt::format(core_texts::kGetTargetFolder.pl, folder.error()));
  if (auto r = platform::create_private_dir(*folder); !r) return fail(fmt::format(core_texts::kCreateTargetFolder.pl, r.error()));
  std::string safe = file->record.file_name.empty() ? "encrypted_file.bin" : safe_file_component(file->record.file_name);
  // Never over an existing file: the time in front, then a counter if even that is taken.
  fs::path target = *folder / safe;
  auto result = write_new_file(target, file->content);
  for (int attempt = 0; !result && result.error() == EEXIST && attempt < 100; ++attempt) {
    std::string prefixed = attempt == 0 ? fmt::format("{}_{}", now_millis(), safe)
                                        : fmt::format("{}_{}_{}", now_millis(), attempt, safe);
    target = *folder / safe_file_component(prefixed, 240);
    result = write_new_file(target, file->content);
  }
  if (!result) return fail(fmt::format(core_texts::kWriteFileToDisk.pl, std::strerror(result.error())));
  return target.string();
}

Result<void> write_text_file_to_path(const std::string& path, const std::string& content) {
  auto refused = [&](std::string_view why) { return fail(fmt::format(core_texts::kWriteFile.pl, path, why)); };
  // Only where the user chose to save in this run's save dialog: the page cannot name a path itself.
  if (!shell::is_save_dialog_path(path)) return refused(core_texts::kNotChosenInSaveDialog.pl);
  // The name was chosen in the dialog, but what lies there can change afterwards: a link planted in its place
  // would carry the write to a file the user never chose, so the last component is opened without following
  // links, and only a regular file is written. Not truncated before that check: a device or a pipe is left
  // as it is. O_NONBLOCK keeps a pipe without a reader from holding the call.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return refused(core_texts::kPathIsLink.pl);
    return refused(std::strerror(err));
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return refused(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refused(core_texts::kPathNotRegularFile.pl);
  if (::ftruncate(file.get(), 0) != 0) return refused(std::strerror(errno));
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return refused(std::strerror(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  if (::close(file.release()) != 0) return refused(std::strerror(errno));
  return {};
}

Result<void> open_attachment(App& app, const std::string& file_path) {
  fs::path path(file_path);
  if (file_path.empty() || !path.has_parent_path() || path == path.root_path())
    return fail(std::string(core_texts::kNoParentFolder.pl));
  // Only attachment files are shown: the page cannot point the file manager anywhere else.
  auto config = app.paths.config_dir();
  std::error_code ec;
  fs::path folder = config ? fs::weakly_canonical(*config / "attachments", ec) : fs::path();
  fs::path target = fs::weakly_canonical(path, ec);
  auto rel = target.lexically_relative(folder);
  if (folder.empty() || ec || rel.empty() || *rel.begin() == ".." || rel.is_absolute() || rel == ".")
    return fail(fmt::format(core_texts::kOpenFolder.pl, core_texts::kNotInAttachmentsFolder.pl));
  if (auto r = platform::show_in_file_manager(target); !r) return fail(fmt::format(core_texts::kOpenFolder.pl, r.error()));
  return {};
}

Result<std::string> read_image_as_base64(const std::string& file_path) {
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) return fail(fmt::format(core_texts::kFileMissing.pl, file_path));
  std::string name = fs::path(file_path).filename().string();
  std::string ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) ext.clear();
  ext = ascii_lower(ext);
  const ImageType* type = nullptr;
  for (const auto& t : kImageTypes)
    if (ext == t.extension) type = &t;
  if (!type) return fail(fmt::format(core_texts::kUnsupportedImageFormat.pl, ext));
  // The page names the path: only what the user picked to open in this run, or a file beside it.
  if (!shell::is_open_dialog_path_or_beside(file_path))
    return fail(fmt::format(core_texts::kReadFile.pl, core_texts::kNotChosenInOpenDialog.pl));
  auto bytes = read_image_file(file_path);
  if (!bytes) return fail(fmt::format(core_texts::kReadFile.pl, bytes.error()));
  // A name is no proof: the bytes must be an image, and the URI names the type they are.
  const char* mime = sniff_image_type(*bytes);
  if (!mime) return fail(fmt::format(core_texts::kReadFile.pl, core_texts::kNotAnImage.pl));
  return std::string("data:") + mime + ";base64," + base64_encode(*bytes);
}

// Where a "mailboxes.json" could be found from the working directory (a leftover diagnostic).
std::string test_read() {
  const char* candidates[] = {"config/mailboxes.json",      "../config/mailboxes.json",
                              "../../config/mailboxes.json", "./config/mailboxes.json",
                              "/etc/velmora/mailboxes.json", "mailboxes.json",
                              "./mailboxes.json",            "../mailboxes.json",
                              "../../mailboxes.json",        "build/debug/config/mailboxes.json",
                              "./build/debug/config/mailboxes.json", "../build/debug/config/mailboxes.json",
                              "../../build/debug/config/mailboxes.json"};
  std::vector<std::string> lines;
  for (const char* c : candidates) {
    std::ifstream in(c, std::ios::binary);
    std::error_code ec;
    if (in && !fs::is_directory(c, ec)) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (is_valid_utf8(text)) {
        lines.push_back(fmt::format(core_texts::kReadTestRead.pl, c, text.size()));
        continue;
      }
      lines.push_back(fmt::format(core_texts::kReadTestFailed.pl, c, "stream did not contain valid UTF-8"));
      continue;
    }
    lines.push_back(fmt::format(core_texts::kReadTestFailed.pl, c, std::strerror(errno ? errno : ENOENT)));
  }
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (!ec) lines.push_back(fmt::format(core_texts::kReadTestWorkingFolder.pl, cwd.string()));
  for (const char* c : candidates) {
    std::error_code sec;
    auto status = fs::status(c, sec);
    if (sec || !fs::exists(status)) continue;
    std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(c, sec) : 0;
    lines.push_back(fmt::format(core_texts::kReadTestExists.pl, c, size));
  }
  std::string report;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) report += '\n';
    report += lines[i];
  }
  return report;
}

}  // namespace velmora
