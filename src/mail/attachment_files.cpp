// The files of a stored mail's attachments in the attachments folder, and the mail's attachment rows.
#include "mail/attachment_files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/core.h>

#include "common/files.h"
#include "database/database.h"
#include "platform/folders.h"

namespace velmora {
namespace {

bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06d}+00:00", buf, micros);
}

// Whether the file at `path` is a regular file holding exactly `data`; links are not followed.
bool file_holds(const std::filesystem::path& path, const std::vector<std::uint8_t>& data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != data.size())
    return false;
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::size_t offset = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return offset == data.size();
    if (offset + static_cast<std::size_t>(n) > data.size() ||
        std::memcmp(data.data() + offset, buffer.data(), static_cast<std::size_t>(n)) != 0)
      return false;
    offset += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<AttachmentRecord> reuse_attachment_file(const AppHandle& app, std::string_view mail_id,
                                                      const std::vector<AttachmentRecord>& earlier,
                                                      std::vector<bool>& taken, const MimeAttachment& attachment) {
  auto config = app.config_dir();
  if (!config) return std::nullopt;
  const std::filesystem::path folder = *config / "attachments";
  taken.resize(earlier.size(), false);
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    const AttachmentRecord& row = earlier[i];
    if (taken[i] || row.mail_id != mail_id || row.filename != attachment.filename ||
        row.content_type != attachment.content_type || row.size != attachment.data.size())
      continue;
    // A row's path is only trusted as a file of ours: one plain name right inside the folder.
    const std::filesystem::path path(row.file_path);
    if (path.parent_path() != folder || !is_single_component(path.filename().string())) continue;
    if (!file_holds(path, attachment.data)) continue;
    taken[i] = true;
    return row;
  }
  return std::nullopt;
}

Result<AttachmentRecord> save_attachment_to_disk(const AppHandle& app, std::string_view mail_id,
                                                 const MimeAttachment& attachment) {
  auto config = app.config_dir();
  if (!config) return fail("Błąd pobierania katalogu danych: " + config.error());
  const std::filesystem::path folder = *config / "attachments";
  if (auto made = platform::create_private_dir(folder); !made)
    return fail("Błąd tworzenia katalogu załączników: " + made.error());

  const auto now = std::chrono::system_clock::now();
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::uint32_t random = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1)
    return fail("Błąd zapisywania załącznika: no random number available");
  const std::string hash = attachment_name_hash(attachment.filename);
  const std::string pieces = fmt::format("{}_{}_{}", hash, seconds, random);

  // Mail id and file name come from outside: each becomes one safe, bounded path component.
  constexpr std::size_t kMaxComponent = 200;
  const std::string base = safe_file_component(mail_id, 80) + "_" + pieces + "_";
  const std::string name_part = safe_file_component(attachment.filename, kMaxComponent - base.size());
  const std::string component = base + name_part;
  const auto [stem, ext] = split_extension(component);

  std::filesystem::path path;
  bool written = false;
  for (int attempt = 0; attempt < 1000 && !written; ++attempt) {
    std::string candidate = attempt == 0 ? component
                                         : fit_component(stem, fmt::format("-{}{}", attempt, ext), kMaxComponent);
    if (!is_single_component(candidate)) return fail("Błąd zapisywania załącznika: invalid file name");
    path = folder / candidate;
    auto r = write_new_file(path, attachment.data);
    if (r) written = true;
    else if (r.error() != EEXIST) return fail(std::string("Błąd zapisywania załącznika: ") + std::strerror(r.error()));
  }
  if (!written) return fail("Błąd zapisywania załącznika: no free file name");

  AttachmentRecord record;
  record.id = fmt::format("att_{}_{}", mail_id, pieces);
  record.mail_id = std::string(mail_id);
  record.filename = attachment.filename;
  record.content_type = attachment.content_type;
  record.size = attachment.data.size();
  record.file_path = path.string();
  record.created_at = rfc3339_utc(now);
  return record;
}

Result<std::vector<AttachmentRecord>> get_attachments_for_mail(const AppHandle& app,
                                                               const std::optional<std::string>& user_id,
                                                               const std::string& mail_id) {
  auto db = DatabaseManager::open(app, user_id);
  if (!db) return fail(db.error());
  return db->get_attachments_for_mail(mail_id);
}

}  // namespace velmora
