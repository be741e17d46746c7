// Attachments of stored mails, stored files, and local files the page writes or shows.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include <fmt/core.h>

#include "core/dispatch.h"
#include "common/base64.h"
#include "common/clock_text.h"
#include "common/files.h"
#include "common/log.h"
#include "mail/save_mail.h"
#include "parsermime/attachments.h"
#include "parsermime/mime_header.h"
#include "platform/file_manager.h"
#include "platform/folders.h"
#include "platform/shell_save_paths.h"
#include "core/store_frame.h"

namespace velmora::commands {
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

Result<std::string> save_encrypted_file(App& app, const Args& a) {
  VELMORA_ARG(file_name, a.text("fileName"));
  VELMORA_ARG(mime_type, a.text("mimeType"));
  VELMORA_ARG(content_base64, a.text("contentBase64"));
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  auto bytes = base64_decode(content_base64);
  if (!bytes) return fail("Błąd dekodowania base64 pliku: " + bytes.error());
  std::string id = new_stored_file_id();
  std::string name = trim_unicode_whitespace(file_name);
  if (name.empty()) return fail("Nazwa pliku nie może być pusta");
  if (trim_unicode_whitespace(mime_type).empty()) mime_type = "application/octet-stream";
  if (auto r = db->save_encrypted_file(id, name, mime_type, static_cast<std::int64_t>(bytes->size()), *bytes); !r)
    return fail(r.error());
  // Whole seconds, as the stored files have always been stamped.
  std::string now = rfc3339_utc(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  return json_of(EncryptedFileRecord{id, name, mime_type, bytes->size(), now, now});
}

Result<std::string> get_encrypted_file_content(App& app, const Args& a) {
  VELMORA_ARG(id, a.text("fileId"));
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

Result<std::string> download_encrypted_file(App& app, const Args& a) {
  VELMORA_ARG(id, a.text("fileId"));
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  auto file = db->get_encrypted_file_content(id);
  if (!file) return fail(file.error());
  auto folder = app.paths.download_dir();
  if (!folder) return fail("Błąd pobierania katalogu docelowego: " + folder.error());
  if (auto r = platform::create_private_dir(*folder); !r) return fail("Błąd tworzenia katalogu docelowego: " + r.error());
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
  if (!result) return fail(std::string("Błąd zapisu pliku na dysk: ") + std::strerror(result.error()));
  return json_string(target.string());
}

Result<std::string> write_text_file_to_path(App&, const Args& a) {
  VELMORA_ARG(path, a.text("path"));
  VELMORA_ARG(content, a.text("content"));
  // Only where the user chose to save in this run's save dialog: the page cannot name a path itself.
  if (!shell::is_save_dialog_path(path))
    return fail(fmt::format("Błąd zapisu pliku '{}': {}", path, "ścieżka nie została wybrana w oknie zapisu"));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(fmt::format("Błąd zapisu pliku '{}': {}", path, std::strerror(errno)));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return fail(fmt::format("Błąd zapisu pliku '{}': {}", path, std::strerror(errno)));
  return json_null();
}

Result<std::string> open_attachment(App& app, const Args& a) {
  VELMORA_ARG(file_path, a.text("filePath"));
  fs::path path(file_path);
  if (file_path.empty() || !path.has_parent_path() || path == path.root_path())
    return fail("Nie można znaleźć katalogu nadrzędnego");
  // Only attachment files are shown: the page cannot point the file manager anywhere else.
  auto config = app.paths.config_dir();
  std::error_code ec;
  fs::path folder = config ? fs::weakly_canonical(*config / "attachments", ec) : fs::path();
  fs::path target = fs::weakly_canonical(path, ec);
  auto rel = target.lexically_relative(folder);
  if (folder.empty() || ec || rel.empty() || *rel.begin() == ".." || rel.is_absolute() || rel == ".")
    return fail("Błąd otwierania folderu: plik nie leży w katalogu załączników");
  if (auto r = platform::show_in_file_manager(target); !r) return fail("Błąd otwierania folderu: " + r.error());
  return json_null();
}

Result<std::string> get_attachments_for_mail_from_db(App& app, const Args& a) {
  VELMORA_ARG(mail_id, a.text("mailId"));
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
  return json_of(*rows);
}

}  // namespace

std::vector<Command> file_commands() {
  return {
      {"get_attachments_for_mail_from_db", Runs::kTask, get_attachments_for_mail_from_db},
      {"open_attachment", Runs::kTask, open_attachment},
      {"write_text_file_to_path", Runs::kTask, write_text_file_to_path},
      {"save_encrypted_file_to_db", Runs::kTask, save_encrypted_file},
      {"get_encrypted_files_from_db", Runs::kTask,
       [](App& app, const Args&) {
         return with_user_db(app, [](DatabaseManager& db) { return db.get_encrypted_files(); });
       }},
      {"get_encrypted_file_content_from_db", Runs::kTask, get_encrypted_file_content},
      {"download_encrypted_file_to_disk", Runs::kTask, download_encrypted_file},
      {"delete_encrypted_file_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(id, a.text("fileId"));
         return with_user_db(app, [&](DatabaseManager& db) { return db.delete_encrypted_file(id); });
       }},
  };
}

}  // namespace velmora::commands
