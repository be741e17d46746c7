#include "mail/save_mail.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "common/log.h"
#include "mail/attachment_files.h"
#include "core/store_frame.h"

namespace velmora {

namespace {

// One attachment of the content on disk: its file's record (or why it has none), and its bytes.
struct AttachmentOnDisk {
  std::string filename;
  std::uint64_t size = 0;
  bool reused = false;
  Result<AttachmentRecord> record = fail("");
};

// Every attachment of `content` with its file: an earlier row's file where it still holds the bytes,
// else a new file. The bytes go from the decoder to the comparison or the file, never held whole; an
// attachment is decoded once, twice when an earlier file was a candidate but differs. Empty ones get
// no file. Touches no row.
std::vector<AttachmentOnDisk> attachments_on_disk(App& app, const std::string& mail_id, std::string_view content,
                                                  const std::vector<AttachmentRecord>& earlier) {
  std::vector<AttachmentOnDisk> out;
  std::vector<bool> taken(earlier.size(), false);
  for_each_attachment(content, [&](const AttachmentInfo& info, const ReadAttachment& read) -> Result<std::uint64_t> {
    bool candidates = false;
    for (std::size_t i = 0; i < earlier.size(); ++i)
      candidates = candidates || (!taken[i] && earlier[i].mail_id == mail_id && earlier[i].filename == info.filename &&
                                  earlier[i].content_type == info.content_type);
    AttachmentOnDisk file;
    file.filename = info.filename;
    if (candidates) {
      auto kept = reuse_attachment_file(app.paths, mail_id, earlier, taken, info, read);
      if (!kept) return fail(kept.error());
      if (kept->size == 0) return std::uint64_t{0};
      file.size = kept->size;
      if (kept->record) {
        file.reused = true;
        file.record = std::move(*kept->record);
        out.push_back(std::move(file));
        return out.back().size;
      }
    }
    auto saved = save_attachment_to_disk(app.paths, mail_id, info, read);
    if (!saved) {
      // The bytes could not be written; how many there are is still told, from a reading of its own.
      if (!candidates) {
        auto counted = read([](std::span<const std::uint8_t>) { return true; });
        if (!counted) return fail(counted.error());
        file.size = *counted;
      }
      if (file.size == 0) return std::uint64_t{0};
      file.record = fail(saved.error());
    } else {
      if (saved->size == 0) {
        std::error_code ec;
        std::filesystem::remove(saved->record.file_path, ec);
        return std::uint64_t{0};
      }
      file.size = saved->size;
      file.record = std::move(saved->record);
    }
    out.push_back(std::move(file));
    return out.back().size;
  });
  return out;
}

// Deletes the mail's attachment rows and stores one for each attachment that has its file.
void store_attachment_rows(DatabaseManager& db, const std::string& mail_id, std::vector<AttachmentOnDisk>& files,
                           AttachmentLog kind) {
  const bool listing = kind == AttachmentLog::kListing;
  const char* tag = listing ? "[DEBUG] get_attachments_for_mail_from_db() - " : "[DEBUG] save_mail_to_db() - ";
  if (listing) log::info("{}znaleziono {} załączników w content", tag, files.size());
  else log::info("{}znaleziono {} załączników", tag, files.size());
  if (auto r = db.delete_attachments_for_mail(mail_id); !r)
    log::err("{}błąd usuwania starych załączników: {}", tag, r.error());
  std::size_t position = 0;
  for (auto& file : files) {
    ++position;
    if (listing)
      log::info("{}przetwarzam załącznik {}/{}: {} ({} bajtów)", tag, position, files.size(), file.filename, file.size);
    else
      log::info("{}zapisuję załącznik: {} ({} bajtów)", tag, file.filename, file.size);
    if (!file.record) {
      if (listing) log::err("{}błąd zapisywania załącznika {} na dysk", tag, file.filename);
      else log::err("{}błąd zapisywania załącznika na dysk", tag);
      continue;
    }
    if (file.reused) log::info("{}załącznik {} jest już na dysku, ID: {}", tag, file.record->filename, file.record->id);
    else if (listing) log::info("{}załącznik {} zapisany na dysk, ID: {}", tag, file.record->filename, file.record->id);
    if (auto r = db.save_attachment(*file.record); !r) {
      log::err("{}błąd zapisywania załącznika do bazy: {}", tag, r.error());
      continue;
    }
    if (listing) log::info("{}załącznik {} zapisany do bazy (ID: {})", tag, file.record->filename, file.record->id);
    else log::info("{}załącznik {} zapisany do bazy", tag, file.record->filename);
  }
}

// The rows of earlier saves: files of theirs that still hold an attachment are kept, so that listing or
// saving a mail again writes nothing new. Unreadable rows only mean everything is written afresh.
std::vector<AttachmentRecord> earlier_rows(DatabaseManager& db, const std::string& mail_id) {
  auto rows = db.get_attachments_for_mail(mail_id);
  return rows ? std::move(*rows) : std::vector<AttachmentRecord>{};
}

}  // namespace

void replace_mail_attachments(App& app, DatabaseManager& db, const std::string& mail_id, std::string_view content,
                              AttachmentLog kind) {
  if (kind == AttachmentLog::kSave) log::info("[DEBUG] save_mail_to_db() - parsuję załączniki dla maila {}", mail_id);
  const auto earlier = earlier_rows(db, mail_id);
  auto files = attachments_on_disk(app, mail_id, content, earlier);
  store_attachment_rows(db, mail_id, files, kind);
}

Result<void> save_mail_to_db(App& app, const MailRecord& mail) {
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  if (auto r = db->save_mail(mail); !r) return fail(r.error());
  if (mail.content.empty()) return {};
  replace_mail_attachments(app, *db, mail.id, mail.content, AttachmentLog::kSave);
  return {};
}

Result<std::vector<AttachmentRecord>> get_attachments_for_mail_from_db(App& app, const std::string& mail_id) {
  constexpr const char* kTag = "[DEBUG] get_attachments_for_mail_from_db() - ";
  log::info("{}pobieram załączniki dla maila {}", kTag, mail_id);
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  const auto earlier = earlier_rows(*db, mail_id);
  // The files are made while the stored content is read, in place: a 40 MB mail is not copied for it.
  std::optional<std::vector<AttachmentOnDisk>> files;
  auto read = db->read_mail_content(mail_id, [&](std::string_view content) {
    if (content.empty()) return;
    log::info("{}parsuję załączniki z content ({} bajtów)", kTag, content.size());
    files = attachments_on_disk(app, mail_id, content, earlier);
  });
  if (read && files) store_attachment_rows(*db, mail_id, *files, AttachmentLog::kListing);
  auto rows = get_attachments_for_mail(app.paths, db->user_id(), mail_id);
  if (!rows) {
    log::err("{}błąd: {}", kTag, rows.error());
    return fail(rows.error());
  }
  log::info("{}zwracam {} załączników", kTag, rows->size());
  for (const auto& r : *rows) log::info("{}załącznik: {} ({})", kTag, r.filename, r.content_type);
  return rows;
}

}  // namespace velmora
