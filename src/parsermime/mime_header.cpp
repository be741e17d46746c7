// RFC 2047 decoding of header texts and the mail-list preview.
#include "parsermime/mime_header.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>

#include "common/base64.h"
#include "common/utf8.h"

namespace velmora {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_fold_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
  std::string valid = to_valid_utf8(text);
  const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
  const auto len = static_cast<int32_t>(valid.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return valid.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string decode_q_encoded_word_to_bytes(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '=' && i + 2 < encoded.size() && is_hex(encoded[i + 1]) && is_hex(encoded[i + 2])) {
      out.push_back(static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2])));
      i += 2;
    } else if (c == '_') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string decode_mime_header(std::string_view header) {
  if (header.empty()) return "Brak";
  std::string out;
  out.reserve(header.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t start = header.find("=?", pos);
    if (start == std::string_view::npos) {
      out += to_valid_utf8(header.substr(pos));
      break;
    }
    out += to_valid_utf8(header.substr(pos, start - pos));
    const std::size_t charset_end = header.find('?', start + 2);
    const std::size_t encoding_end =
        charset_end == std::string_view::npos ? charset_end : header.find('?', charset_end + 1);
    const std::size_t word_end =
        encoding_end == std::string_view::npos ? encoding_end : header.find("?=", encoding_end + 1);
    if (word_end == std::string_view::npos) {
      // Not a complete word, so its "=?" is plain text. No later "=?" can complete a word either (each
      // would need a '?' or "?=" that these searches already failed to find), so the rest is plain text.
      out += to_valid_utf8(header.substr(start));
      break;
    }
    const std::string_view charset = header.substr(start + 2, charset_end - start - 2);
    const std::string_view encoding = header.substr(charset_end + 1, encoding_end - charset_end - 1);
    std::string_view text = header.substr(encoding_end + 1, word_end - encoding_end - 1);
    if (!text.empty() && text.back() == '?') text.remove_suffix(1);

    std::optional<std::string> bytes;
    if (encoding == "B" || encoding == "b") {
      if (auto decoded = base64_decode(text)) bytes = std::string(decoded->begin(), decoded->end());
    }
    else if (encoding == "Q" || encoding == "q") bytes = decode_q_encoded_word_to_bytes(text);

    if (bytes) out += decode_bytes_with_charset(*bytes, charset);
    else out += to_valid_utf8(header.substr(start, word_end + 2 - start));
    pos = word_end + 2;

    // Folding between two encoded words is not part of the text.
    std::size_t ws = pos;
    while (ws < header.size() && is_fold_space(header[ws])) ++ws;
    if (ws > pos && header.substr(ws).starts_with("=?")) pos = ws;
  }
  return trim_unicode_whitespace(out);
}

std::string build_preview_from_subject(std::string_view subject) {
  std::string trimmed = trim_unicode_whitespace(subject);
  if (trimmed.empty()) return "Brak podglądu";
  const auto* s = reinterpret_cast<const uint8_t*>(trimmed.data());
  const auto len = static_cast<int32_t>(trimmed.size());
  int32_t i = 0;
  int32_t count = 0;
  int32_t cut = 0;  // byte offset after the 47th character
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    ++count;
    if (count == 47) cut = i;
  }
  if (count <= 50) return trimmed;
  return trimmed.substr(0, static_cast<std::size_t>(cut)) + "...";
}

}  // namespace velmora
