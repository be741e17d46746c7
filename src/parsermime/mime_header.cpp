// RFC 2047 decoding of header texts and the mail-list preview.
#include "parsermime/mime_header.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/utf8.h"
#include "parsermime/parsermime_texts.h"

namespace velmora {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_fold_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_control_byte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
bool is_c1_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// Raw header text between encoded words: valid UTF-8, its folds joined.
std::string plain_header_text(std::string_view raw) {
  std::string text = to_valid_utf8(raw);
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

}  // namespace

std::string with_visible_controls(std::string text) {
  constexpr std::string_view kStandIn = "\uFFFD";
  std::size_t i = 0;
  while (i < text.size() && !is_control_byte(static_cast<unsigned char>(text[i])) && !is_c1_at(text, i)) ++i;
  if (i == text.size()) return text;
  std::string out(text, 0, i);
  out.reserve(text.size() + 8);
  for (; i < text.size(); ++i) {
    if (is_control_byte(static_cast<unsigned char>(text[i]))) {
      out += kStandIn;
    } else if (is_c1_at(text, i)) {
      out += kStandIn;
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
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

namespace {

struct EncodedWord {
  std::size_t end = 0;               // just after the closing "?="
  std::string_view charset;
  std::optional<std::string> bytes;  // nothing when the word is malformed (kept as it stands)
};

// The encoded word that starts at `start` ("=?"), or nothing when no complete word starts there.
std::optional<EncodedWord> read_encoded_word(std::string_view text, std::size_t start) {
  const std::size_t charset_end = text.find('?', start + 2);
  if (charset_end == std::string_view::npos) return std::nullopt;
  const std::size_t encoding_end = text.find('?', charset_end + 1);
  if (encoding_end == std::string_view::npos) return std::nullopt;
  const std::size_t word_end = text.find("?=", encoding_end + 1);
  if (word_end == std::string_view::npos) return std::nullopt;
  EncodedWord word;
  word.end = word_end + 2;
  word.charset = text.substr(start + 2, charset_end - start - 2);
  const std::string_view encoding = text.substr(charset_end + 1, encoding_end - charset_end - 1);
  std::string_view encoded = text.substr(encoding_end + 1, word_end - encoding_end - 1);
  if (!encoded.empty() && encoded.back() == '?') encoded.remove_suffix(1);
  if (encoding == "B" || encoding == "b") {
    if (auto decoded = base64_decode(encoded)) word.bytes = std::string(decoded->begin(), decoded->end());
  } else if (encoding == "Q" || encoding == "q") {
    word.bytes = decode_q_encoded_word_to_bytes(encoded);
  }
  return word;
}

bool only_fold_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_fold_space);
}

}  // namespace

std::string decode_header_words(std::string_view header) {
  std::string out;
  out.reserve(header.size());
  // Decoded words in a row that share a charset are converted together, so that a character whose bytes
  // a sender split over two words stays whole.
  std::string run_bytes;
  std::string_view run_charset;
  bool in_run = false;
  auto end_run = [&] {
    if (in_run) out += with_visible_controls(decode_bytes_with_charset(run_bytes, run_charset));
    run_bytes.clear();
    in_run = false;
  };

  std::size_t pos = 0;
  while (pos < header.size()) {
    const std::size_t start = header.find("=?", pos);
    std::optional<EncodedWord> word;
    if (start != std::string_view::npos) word = read_encoded_word(header, start);
    if (!word) {
      // Not a complete word, so its "=?" is plain text. No later "=?" can complete a word either (each
      // would need a '?' or "?=" that these searches already failed to find), so the rest is plain text.
      end_run();
      out += with_visible_controls(plain_header_text(header.substr(pos)));
      break;
    }
    const std::string_view between = header.substr(pos, start - pos);
    // Only blanks and line breaks between two encoded words are not part of the text.
    const bool joins = in_run && word->bytes && only_fold_space(between);
    if (!joins) {
      end_run();
      out += with_visible_controls(plain_header_text(between));
    }
    if (!word->bytes) {
      out += with_visible_controls(plain_header_text(header.substr(start, word->end - start)));
    } else {
      if (in_run && !ascii_iequals(run_charset, word->charset)) end_run();
      run_charset = word->charset;
      run_bytes += *word->bytes;
      in_run = true;
    }
    pos = word->end;
  }
  end_run();
  return out;
}

std::string decode_mime_header(std::string_view header) {
  if (header.empty()) return std::string(parsermime_texts::placeholders::kNoHeader.pl);
  return trim_unicode_white_space(decode_header_words(header));
}

std::string stored_header_text(std::string_view stored) {
  if (stored.empty()) return std::string(parsermime_texts::placeholders::kNoHeader.pl);
  return with_visible_controls(trim_unicode_white_space(stored));
}

std::string build_preview_from_subject(std::string_view subject) {
  std::string trimmed = trim_unicode_white_space(subject);
  if (trimmed.empty()) return std::string(parsermime_texts::placeholders::kNoPreview.pl);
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
