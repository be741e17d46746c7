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
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/files.h"
#include "common/unique_fd.h"
#include "database/database.h"
#include "database/database_texts.h"
#include "mail/mail_texts.h"
#include "platform/folders.h"

namespace velmora {
namespace {

// A slash or ".." would lead out of the folder, and a NUL byte would cut the path short once it is
// passed on as a C string.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Whole seconds go through gmtime_r and the remainder is appended as six digits: 1.5 seconds after
// the epoch gives 1970-01-01T00:00:01.500000+00:00.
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

// Reads whole blocks of a file and compares them with what comes in, piece by piece.
class FileComparison {
 public:
  // Opens the regular file at `path` (no link followed) when it holds exactly `size` bytes.
  static std::optional<FileComparison> open(const std::filesystem::path& path, std::uint64_t size) {
    // O_NONBLOCK keeps the open from waiting when the path turns out to be a FIFO; reads of a
    // regular file are not affected. The checks below use the descriptor, so they concern the very
    // file that is read later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
      return std::nullopt;
    return FileComparison(std::move(owned), size);
  }

  // Whether the file goes on with `bytes`; once false, it stays false.
  bool next(std::span<const std::uint8_t> bytes) {
    // Incoming pieces and file blocks need not line up. If reads fill the buffer, a first piece of
    // 300,000 bytes is compared as 262,144 bytes, then a refill, then the remaining 37,856.
    while (same_ && !bytes.empty()) {
      // Bytes are still coming in but the file has ended or cannot be read, which counts as a
      // difference.
      if (at_ == filled_ && !refill()) return same_ = false;
      const std::size_t n = std::min(bytes.size(), filled_ - at_);
      if (std::memcmp(buffer_.data() + at_, bytes.data(), n) != 0) return same_ = false;
      at_ += n;
      compared_ += n;
      bytes = bytes.subspan(n);
    }
    return same_;
  }
  // Whether everything came in, and nothing more than the file holds.
  bool whole() const { return same_ && compared_ == size_; }

 private:
  // The buffer has its full size at once because read() writes straight into it; at_ and filled_
  // both start at 0, so the first next() with bytes refills.
  FileComparison(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size), buffer_(kBlock) {}
  bool refill() {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at_ = 0;
      filled_ = static_cast<std::size_t>(n);
      return true;
    }
  }
  static constexpr std::size_t kBlock = 256 * 1024;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0, filled_ = 0;
  std::uint64_t compared_ = 0;
  bool same_ = true;
};

// A new file written in whole blocks; removed again unless it is finished.
class NewFile {
 public:
  // O_EXCL makes an existing name fail with EEXIST instead of being overwritten. The bare errno is
  // returned so that the caller can tell that case from the others and try another name.
  static std::expected<NewFile, int> create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno);
    return NewFile(fd, path);
  }
  // The source is left with descriptor -1; otherwise its destructor would close and delete the
  // file that the new object now owns.
  NewFile(NewFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), pending_(std::move(o.pending_)), error_(o.error_) {}
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile() {
    // A negative descriptor means the file was moved to another object or finish() has already
    // dealt with it.
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  bool add(std::span<const std::uint8_t> bytes) {
    if (error_) return false;
    // Buffered bytes go out first when the new ones do not fit: with 200 KiB pending, a piece of
    // 100 KiB causes a flush and is then buffered alone.
    if (pending_.size() + bytes.size() > kBlock && !flush()) return false;
    // A piece this large skips the buffer. The order holds because pending_ is empty here: it
    // either was already or has just been flushed.
    if (bytes.size() >= kBlock) return write_all(bytes);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return true;
  }
  // The file closed and kept, or why not (it is then removed).
  std::expected<void, int> finish() {
    if (!error_) flush();
    // The descriptor is still set here, so the destructor closes and removes the incomplete file.
    if (error_) return std::unexpected(error_);
    // Giving up the descriptor before closing keeps the destructor from closing it again or
    // deleting the finished file. A failed close must therefore remove the file here.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      // Saved first, because unlink may overwrite errno.
      const int err = errno;
      ::unlink(path_.c_str());
      return std::unexpected(err);
    }
    return {};
  }

 private:
  // add() never lets pending_ grow past one block, so this one reservation is enough.
  NewFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) { pending_.reserve(kBlock); }
  bool flush() {
    const bool ok = write_all(pending_);
    pending_.clear();
    return ok;
  }
  // write() may take fewer bytes than offered, so the loop goes on with the rest until nothing is
  // left.
  bool write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = errno;
        return false;
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }
  static constexpr std::size_t kBlock = 256 * 1024;
  int fd_ = -1;
  std::filesystem::path path_;
  std::vector<std::uint8_t> pending_;
  // The errno of the first failed write. Once set it stays: add() refuses more bytes and finish()
  // reports it.
  int error_ = 0;
};

// Lets bytes already in memory pass through the streaming overloads, as a single piece; empty data
// calls `piece` not at all and gives 0. The span owns nothing, so the data must outlive the
// reader.
ReadAttachment bytes_reader(std::span<const std::uint8_t> data) {
  return [data](const DecodedBytes& piece) -> Result<std::uint64_t> {
    if (!data.empty() && !piece(data)) return fail("the bytes were not taken");
    return static_cast<std::uint64_t>(data.size());
  };
}

AttachmentInfo info_of(const MimeAttachment& a) {
  return AttachmentInfo{a.filename, a.content_type, a.disposition, a.data.size()};
}

}  // namespace

std::optional<AttachmentRecord> reuse_attachment_file(const AppHandle& app, std::string_view mail_id,
                                                      const std::vector<AttachmentRecord>& earlier,
                                                      std::vector<bool>& taken, const MimeAttachment& attachment) {
  auto kept = reuse_attachment_file(app, mail_id, earlier, taken, info_of(attachment), bytes_reader(attachment.data));
  // A failed read and the lack of a matching file look the same to callers of this overload.
  if (!kept || !kept->record) return std::nullopt;
  return kept->record;
}

Result<Reused> reuse_attachment_file(const AppHandle& app, std::string_view mail_id,
                                     const std::vector<AttachmentRecord>& earlier, std::vector<bool>& taken,
                                     const AttachmentInfo& attachment, const ReadAttachment& read) {
  // Flags already set by earlier calls for the same mail are kept; rows without a flag start as
  // free.
  taken.resize(earlier.size(), false);
  auto config = app.config_dir();
  const std::optional<std::filesystem::path> folder =
      config ? std::optional(*config / "attachments") : std::nullopt;
  // Every earlier file that may hold the attachment is compared with its bytes as they are decoded.
  std::vector<std::pair<std::size_t, FileComparison>> candidates;
  // Without a config folder there are no candidates, but the attachment is still read below so
  // that its size can be reported.
  for (std::size_t i = 0; folder && i < earlier.size(); ++i) {
    const AttachmentRecord& row = earlier[i];
    if (taken[i] || row.mail_id != mail_id || row.filename != attachment.filename ||
        row.content_type != attachment.content_type)
      continue;
    // A row's path is only trusted as a file of ours: one plain name right inside the folder.
    const std::filesystem::path path(row.file_path);
    // The parent is compared as written: a path such as "<folder>/../x" has the parent
    // "<folder>/.." and is passed over.
    if (path.parent_path() != *folder || !is_single_component(path.filename().string())) continue;
    if (auto file = FileComparison::open(path, row.size)) candidates.emplace_back(i, std::move(*file));
  }
  auto size = read([&](std::span<const std::uint8_t> bytes) {
    // The results can be ignored because each comparison remembers a mismatch. Returning true even
    // when all have failed lets the decoding run to its end and give the full size.
    for (auto& [row, file] : candidates) file.next(bytes);
    return true;
  });
  if (!size) return fail(size.error());
  Reused out;
  out.size = *size;
  // The first full match in row order wins and only its row is flagged, leaving an identical later
  // row for the next equal attachment. An empty file matches an empty attachment.
  for (auto& [row, file] : candidates)
    if (file.whole() && earlier[row].size == *size) {
      taken[row] = true;
      out.record = earlier[row];
      break;
    }
  return out;
}

Result<AttachmentRecord> save_attachment_to_disk(const AppHandle& app, std::string_view mail_id,
                                                 const MimeAttachment& attachment) {
  auto saved = save_attachment_to_disk(app, mail_id, info_of(attachment), bytes_reader(attachment.data));
  if (!saved) return fail(saved.error());
  return std::move(saved->record);
}

Result<SavedAttachment> save_attachment_to_disk(const AppHandle& app, std::string_view mail_id,
                                                const AttachmentInfo& attachment, const ReadAttachment& read) {
  auto config = app.config_dir();
  if (!config) return fail(fmt::format(database_texts::kGetDataFolder.pl, config.error()));
  const std::filesystem::path folder = *config / "attachments";
  if (auto made = platform::create_private_dir(folder); !made)
    return fail(fmt::format(mail_texts::kCreateAttachmentsFolder.pl, made.error()));

  // Taken once, so that the file name, the record id and created_at carry the same moment.
  const auto now = std::chrono::system_clock::now();
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::uint32_t random = 0;
  // The random number separates attachments of the same name saved within one second.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1)
    return fail(fmt::format(database_texts::kSaveAttachment.pl, "no random number available"));
  const std::string hash = attachment_name_hash(attachment.filename);
  const std::string pieces = fmt::format("{}_{}_{}", hash, seconds, random);

  // Mail id and file name come from outside: each becomes one safe, bounded path component.
  constexpr std::size_t kMaxComponent = 200;
  const std::string base = safe_file_component(mail_id, 80) + "_" + pieces + "_";
  // The name gets what the mail id and the pieces leave of the 200, so the parts that tell files
  // apart are not the ones cut.
  const std::string name_part = safe_file_component(attachment.filename, kMaxComponent - base.size());
  const std::string component = base + name_part;
  const auto [stem, ext] = split_extension(component);

  std::filesystem::path path;
  std::optional<NewFile> file;
  // Creating the file is itself the test for a free name, so nothing can take it in between. A
  // taken name is tried again with "-1", "-2" and so on up to "-999" before the extension; any
  // other error ends the search.
  for (int attempt = 0; attempt < 1000 && !file; ++attempt) {
    std::string candidate = attempt == 0 ? component
                                         : fit_component(stem, fmt::format("-{}{}", attempt, ext), kMaxComponent);
    if (!is_single_component(candidate)) return fail(fmt::format(database_texts::kSaveAttachment.pl, "invalid file name"));
    path = folder / candidate;
    auto created = NewFile::create(path);
    if (created) file.emplace(std::move(*created));
    else if (created.error() != EEXIST) return fail(fmt::format(database_texts::kSaveAttachment.pl, std::strerror(created.error())));
  }
  if (!file) return fail(fmt::format(database_texts::kSaveAttachment.pl, "no free file name"));
  // The bytes go to the file as they are decoded.
  auto size = read([&](std::span<const std::uint8_t> bytes) { return file->add(bytes); });
  // Returning before finish() has succeeded destroys `file`, which removes what was written so
  // far.
  if (!size) return fail(fmt::format(database_texts::kSaveAttachment.pl, size.error()));
  if (auto done = file->finish(); !done) return fail(fmt::format(database_texts::kSaveAttachment.pl, std::strerror(done.error())));

  SavedAttachment out;
  out.size = *size;
  // The id shares hash, time and random number with the file name, but not a "-1" style suffix, so
  // the file is found through file_path and not through the id.
  out.record.id = fmt::format("att_{}_{}", mail_id, pieces);
  out.record.mail_id = std::string(mail_id);
  out.record.filename = attachment.filename;
  out.record.content_type = attachment.content_type;
  out.record.size = *size;
  out.record.file_path = path.string();
  out.record.created_at = rfc3339_utc(now);
  return out;
}

Result<std::vector<AttachmentRecord>> get_attachments_for_mail(const AppHandle& app,
                                                               const std::optional<std::string>& user_id,
                                                               const std::string& mail_id) {
  auto db = DatabaseManager::open(app, user_id);
  if (!db) return fail(db.error());
  return db->get_attachments_for_mail(mail_id);
}

}  // namespace velmora
