// Small commands that run at once on the window's thread.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/core.h>

#include "core/dispatch.h"
#include "common/base64.h"
#include "common/log.h"
#include "common/utf8.h"
#include "parsermime/extract_image_from_mime.h"
#include "parsermime/readable_content.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// Larger files are not images the preview should hold in memory as a data URI.
constexpr std::uintmax_t kMaxImageBytes = 25u * 1024 * 1024;

struct ImageType {
  const char* extension;
  const char* mime;
};
constexpr ImageType kImageTypes[] = {{"png", "image/png"},   {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},
                                     {"gif", "image/gif"},   {"webp", "image/webp"},   {"svg", "image/svg+xml"},
                                     {"bmp", "image/bmp"}};

Result<std::string> read_image_as_base64(App&, const Args& a) {
  VELMORA_ARG(file_path, a.text("filePath"));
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
  return json_string(std::string("data:") + type->mime + ";base64," + base64_encode(bytes));
}

Result<std::string> extract_readable_content(App&, const Args& a) {
  VELMORA_ARG(mime, a.text("mimeContent"));
  auto text = extract_readable_content_from_mime(mime);
  if (!text) return fail(text.error());
  return json_string(*text);
}

Result<std::string> extract_images(App&, const Args& a) {
  VELMORA_ARG(mime, a.text("mimeContent"));
  log::info("[DEBUG] extract_images_from_mime_command() - wywołano z długością: {}", mime.size());
  auto images = extract_images_from_mime(mime);
  std::string out = "[";
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (i) out += ',';
    write_json(out, images[i]);
  }
  return out + "]";
}

Result<std::string> greet(App&, const Args& a) {
  VELMORA_ARG(name, a.text("name"));
  return json_string(fmt::format("Hello, {}! You've been greeted from Velmora!", name));
}

// Where a "mailboxes.json" could be found from the working directory (a leftover diagnostic).
Result<std::string> test_read(App&, const Args&) {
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
  return json_string(report);
}

}  // namespace

std::vector<Command> util_commands() {
  return {
      {"greet", Runs::kMain, greet},
      {"test_read", Runs::kMain, test_read},
      {"extract_readable_content_from_mime", Runs::kMain, extract_readable_content},
      {"read_image_as_base64", Runs::kMain, read_image_as_base64},
      {"extract_images_from_mime_command", Runs::kMain, extract_images},
  };
}

}  // namespace velmora::commands
