#include "mail/save_mail.h"

#include "common/log.h"
#include "mail/attachment_files.h"
#include "core/store_frame.h"

namespace velmora {

void replace_mail_attachments(App& app, DatabaseManager& db, const std::string& mail_id, const std::string& content,
                              AttachmentLog kind) {
  const bool listing = kind == AttachmentLog::kListing;
  const char* tag = listing ? "[DEBUG] get_attachments_for_mail_from_db() - " : "[DEBUG] save_mail_to_db() - ";
  if (!listing) log::info("{}parsuję załączniki dla maila {}", tag, mail_id);
  auto attachments = parse_attachments_from_mime(content);
  if (listing) log::info("{}znaleziono {} załączników w content", tag, attachments.size());
  else log::info("{}znaleziono {} załączników", tag, attachments.size());
  // Files of earlier saves that still hold an attachment are kept with their rows, so that listing or
  // saving a mail again writes nothing new. Unreadable rows only mean everything is written afresh.
  auto read_earlier = db.get_attachments_for_mail(mail_id);
  const std::vector<AttachmentRecord> earlier = read_earlier ? std::move(*read_earlier) : std::vector<AttachmentRecord>{};
  std::vector<bool> taken(earlier.size(), false);
  if (auto r = db.delete_attachments_for_mail(mail_id); !r)
    log::err("{}błąd usuwania starych załączników: {}", tag, r.error());
  std::size_t position = 0;
  for (const auto& att : attachments) {
    ++position;
    if (listing)
      log::info("{}przetwarzam załącznik {}/{}: {} ({} bajtów)", tag, position, attachments.size(), att.filename,
                att.data.size());
    else
      log::info("{}zapisuję załącznik: {} ({} bajtów)", tag, att.filename, att.data.size());
    Result<AttachmentRecord> record = fail("");
    if (auto kept = reuse_attachment_file(app.paths, mail_id, earlier, taken, att)) {
      record = std::move(*kept);
      log::info("{}załącznik {} jest już na dysku, ID: {}", tag, record->filename, record->id);
    } else {
      record = save_attachment_to_disk(app.paths, mail_id, att);
      if (record && listing) log::info("{}załącznik {} zapisany na dysk, ID: {}", tag, record->filename, record->id);
    }
    if (!record) {
      if (listing) log::err("{}błąd zapisywania załącznika {} na dysk", tag, att.filename);
      else log::err("{}błąd zapisywania załącznika na dysk", tag);
      continue;
    }
    if (auto r = db.save_attachment(*record); !r) {
      log::err("{}błąd zapisywania załącznika do bazy: {}", tag, r.error());
      continue;
    }
    if (listing) log::info("{}załącznik {} zapisany do bazy (ID: {})", tag, record->filename, record->id);
    else log::info("{}załącznik {} zapisany do bazy", tag, record->filename);
  }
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
  auto mail = db->get_mail_by_id(mail_id);
  if (mail && *mail && !(*mail)->content.empty()) {
    const std::string& content = (*mail)->content;
    log::info("{}parsuję załączniki z content ({} bajtów)", kTag, content.size());
    replace_mail_attachments(app, *db, mail_id, content, AttachmentLog::kListing);
  }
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
