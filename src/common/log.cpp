/*
 * Writes each message as one escaped line and flushes it at once. Both outputs go through put,
 * which has one_line escape the text; that walks the bytes and asks utf8_sequence about those from
 * 0x80 up. One mutex serves stdout and stderr alike.
 */
#include "common/log.h"

#include <fmt/format.h>

#include <mutex>

namespace velmora::log {
namespace {

std::mutex g_mutex;  // keeps lines from different threads whole

void put(std::FILE* f, std::string_view text) {
  // Escaping is done before the lock is taken, so other threads wait only for the write.
  const std::string safe = one_line(text);
  std::lock_guard lock(g_mutex);
  std::fwrite(safe.data(), 1, safe.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// Length of the well-formed UTF-8 sequence at the start of `s` (its first byte at least 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 2, cp = b0 & 0x1F, min = 0x80;
  else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, cp = b0 & 0x0F, min = 0x800;
  else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, cp = b0 & 0x07, min = 0x10000;
  else return 0;
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and values past
  // U+10FFFF are refused as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\t') {
      out.push_back('\t');
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c < 0x80) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else {
      char32_t cp = 0;
      const std::size_t n = utf8_sequence(text.substr(i), cp);
      // Only one byte is consumed, so whatever follows a broken sequence is examined afresh: a
      // newline after a stray lead byte is still escaped.
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
        out += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(cp));
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
    }
  }
  return out;
}

void line(std::string_view text) { put(stdout, text); }
void error(std::string_view text) { put(stderr, text); }

}  // namespace velmora::log
