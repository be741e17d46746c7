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
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/base64.h"
#include "common/clock_text.h"
#include "common/files.h"
#include "common/utf8.h"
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

}  // namespace

Result<EncryptedFileRecord> save_encrypted_file(App& app, const std::string& file_name, std::string mime_type,
                                                const std::string& content_base64) {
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
  return target.string();
}

Result<void> write_text_file_to_path(const std::string& path, const std::string& content) {
  // Only where the user chose to save in this run's save dialog: the page cannot name a path itself.
  if (!shell::is_save_dialog_path(path))
    return fail(fmt::format("Błąd zapisu pliku '{}': {}", path, "ścieżka nie została wybrana w oknie zapisu"));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(fmt::format("Błąd zapisu pliku '{}': {}", path, std::strerror(errno)));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return fail(fmt::format("Błąd zapisu pliku '{}': {}", path, std::strerror(errno)));
  return {};
}

Result<void> open_attachment(App& app, const std::string& file_path) {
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
  return {};
}

Result<std::string> read_image_as_base64(const std::string& file_path) {
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) return fail("Plik nie istnieje: " + file_path);
  std::string name = fs::path(file_path).filename().string();
  std::string ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) ext.clear();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  const ImageType* type = nullptr;
  for (const auto& t : kImageTypes)
    if (ext == t.extension) type = &t;
  if (!type) return fail("Nieobsługiwany format obrazu: " + ext);
  // Only a regular file is read: a device or a pipe named like an image would block or never end.
  if (S_ISDIR(st.st_mode)) return fail(std::string("Błąd wczytywania pliku: ") + std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("Błąd wczytywania pliku: to nie jest zwykły plik");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxImageBytes)
    return fail(fmt::format("Błąd wczytywania pliku: plik jest większy niż {} MiB", kMaxImageBytes >> 20));
  std::ifstream in(file_path, std::ios::binary);
  if (!in) return fail(std::string("Błąd wczytywania pliku: ") + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::string("Błąd wczytywania pliku: ") + std::strerror(errno));
  return std::string("data:") + type->mime + ";base64," + base64_encode(bytes);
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
        lines.push_back(fmt::format("✅ {} - OK ({} bajtów)", c, text.size()));
        continue;
      }
      lines.push_back(fmt::format("❌ {} - BŁĄD: stream did not contain valid UTF-8", c));
      continue;
    }
    lines.push_back(fmt::format("❌ {} - BŁĄD: {}", c, std::strerror(errno ? errno : ENOENT)));
  }
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (!ec) lines.push_back(fmt::format("📁 Katalog roboczy: \"{}\"", cwd.string()));
  for (const char* c : candidates) {
    std::error_code sec;
    auto status = fs::status(c, sec);
    if (sec || !fs::exists(status)) continue;
    std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(c, sec) : 0;
    lines.push_back(fmt::format("📄 {} - istnieje ({} bajtów)", c, size));
  }
  std::string report;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) report += '\n';
    report += lines[i];
  }
  return report;
}

}  // namespace velmora
