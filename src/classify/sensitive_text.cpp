// Normalisation of mail text for the credential detector.
#include "classify/sensitive_text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/bytestream.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "classify/credential_rules.h"
#include "common/log.h"
#include "common/utf8.h"

namespace velmora {
namespace {

namespace table = credential_rules;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The table's references by name and its folds by code point, sorted once (the table's own order is
// not relied on).
template <class T, std::size_t N, class Key>
std::vector<T> sorted_by(const T (&items)[N], Key key) {
  std::vector<T> out(std::begin(items), std::end(items));
  std::ranges::sort(out, {}, key);
  return out;
}
const std::vector<table::Entity>& entities_by_name() {
  static const auto v = sorted_by(table::kEntities, &table::Entity::name);
  return v;
}
const std::vector<table::Fold>& folds_by_code() {
  static const auto v = sorted_by(table::kFolds, &table::Fold::from);
  return v;
}

std::optional<char32_t> named_entity(std::string_view name) {
  const auto& v = entities_by_name();
  auto it = std::ranges::lower_bound(v, name, {}, &table::Entity::name);
  if (it == v.end() || it->name != name) return std::nullopt;
  return it->code;
}

bool one_of(std::string_view name, auto const& list) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// The value of the href attribute in a tag's text (between "<" and ">"), if any.
std::optional<std::string> href_of(std::string_view tag) {
  for (std::size_t i = 0; i + 4 <= tag.size(); ++i) {
    const bool starts = i > 0 && (tag[i - 1] == ' ' || tag[i - 1] == '\t' || tag[i - 1] == '\n' ||
                                  tag[i - 1] == '\r' || tag[i - 1] == '\f' || tag[i - 1] == '/');
    if (!starts || ascii_lower(tag[i]) != 'h' || ascii_lower(tag[i + 1]) != 'r' || ascii_lower(tag[i + 2]) != 'e' ||
        ascii_lower(tag[i + 3]) != 'f')
      continue;
    std::size_t j = i + 4;
    while (j < tag.size() && (tag[j] == ' ' || tag[j] == '\t' || tag[j] == '\n' || tag[j] == '\r')) ++j;
    if (j >= tag.size() || tag[j] != '=') continue;
    ++j;
    while (j < tag.size() && (tag[j] == ' ' || tag[j] == '\t' || tag[j] == '\n' || tag[j] == '\r')) ++j;
    if (j >= tag.size()) return std::nullopt;
    if (tag[j] == '"' || tag[j] == '\'') {
      const char q = tag[j];
      const std::size_t end = tag.find(q, j + 1);
      return std::string(tag.substr(j + 1, end == std::string_view::npos ? std::string_view::npos : end - j - 1));
    }
    std::size_t end = j;
    while (end < tag.size() && tag[end] != ' ' && tag[end] != '\t' && tag[end] != '\n' && tag[end] != '\r') ++end;
    return std::string(tag.substr(j, end - j));
  }
  return std::nullopt;
}

// Position of `needle` (lower-case ASCII) in `text` from `from` on, compared without case; npos if none.
std::size_t find_ascii_nocase(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool is_line_break(UChar32 c) { return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

}  // namespace

std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '#') {
      ++j;
      const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
      if (hex) ++j;
      const std::size_t digits_from = j;
      std::uint32_t value = 0;
      bool too_big = false;
      while (j < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[j])) != 0
                                     : (text[j] >= '0' && text[j] <= '9'))) {
        const char d = text[j];
        const std::uint32_t v = d <= '9' ? static_cast<std::uint32_t>(d - '0')
                                         : static_cast<std::uint32_t>(ascii_lower(d) - 'a' + 10);
        if (value > 0x10FFFF) too_big = true;
        else value = value * (hex ? 16 : 10) + v;
        ++j;
      }
      if (j == digits_from || j >= text.size() || text[j] != ';') {
        out += c;
        ++i;
        continue;
      }
      if (too_big || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
      append_utf8(out, value);
      i = j + 1;
      continue;
    }
    while (j < text.size() && j - i <= 32 && ascii_alnum(text[j])) ++j;
    if (j > i + 1 && j < text.size() && text[j] == ';' && ascii_alpha(text[i + 1])) {
      if (auto code = named_entity(text.substr(i + 1, j - i - 1))) {
        append_utf8(out, *code);
        i = j + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::vector<std::string> links;
  // The next ">" at or after the scan point, so that a text full of "<" without any ">" stays linear.
  std::size_t next_gt = html.find('>');
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c != '<') {
      out += c;
      ++i;
      continue;
    }
    if (html.substr(i, 4) == "<!--") {
      const std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    const char n = i + 1 < html.size() ? html[i + 1] : '\0';
    if (!(ascii_alpha(n) || n == '/' || n == '!' || n == '?')) {
      out += c;
      ++i;
      continue;
    }
    if (next_gt != std::string_view::npos && next_gt <= i) next_gt = html.find('>', i + 1);
    if (next_gt == std::string_view::npos) {
      out += c;
      ++i;
      continue;
    }
    const std::string_view tag = html.substr(i + 1, next_gt - i - 1);
    std::size_t k = tag.empty() || tag[0] != '/' ? 0 : 1;
    std::string name;
    while (k < tag.size() && ascii_alnum(tag[k])) name += ascii_lower(tag[k++]);
    const bool closing = !tag.empty() && tag[0] == '/';
    i = next_gt + 1;
    if (one_of(name, table::kBlockElements)) out += '\n';
    else if (one_of(name, table::kCellElements)) out += ' ';
    if (!closing && (name == "a" || name == "area"))
      if (auto href = href_of(tag)) links.push_back(decode_html_entities(*href));
    if (!closing && (name == "script" || name == "style")) {
      // Never shown: skip to the element's end tag, which the loop then reads as a tag.
      const std::size_t end = find_ascii_nocase(html, name == "script" ? "</script" : "</style", i);
      i = end == std::string_view::npos ? html.size() : end;
    }
  }
  std::string text = decode_html_entities(out);
  if (!links.empty()) {
    text += "\n\n";
    for (std::size_t l = 0; l < links.size(); ++l) {
      if (l) text += '\n';
      text += links[l];
    }
  }
  return text;
}

std::string normalize_for_detection(std::string_view text) {
  // Mail text is mostly ASCII: every step works on UTF-8 and passes runs of ASCII through whole.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  std::string kept;
  kept.reserve(text.size());
  bool beyond_ascii = false;
  for (int32_t i = 0; i < len;) {
    if (s[i] < 0x80) {
      int32_t j = i + 1;
      while (j < len && s[j] < 0x80) ++j;
      kept.append(text.data() + i, static_cast<std::size_t>(j - i));
      i = j;
      continue;
    }
    beyond_ascii = true;
    const int32_t from = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) {
      kept += "\xEF\xBF\xBD";
      continue;
    }
    if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
    kept.append(text.data() + from, static_cast<std::size_t>(i - from));
  }

  // ASCII text is in NFKC as it stands.
  UErrorCode status = U_ZERO_ERROR;
  std::string normal;
  if (beyond_ascii) {
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_SUCCESS(status) &&
        !nfkc->isNormalizedUTF8(icu::StringPiece(kept.data(), static_cast<int32_t>(kept.size())), status)) {
      icu::StringByteSink<std::string> sink(&normal, static_cast<int32_t>(kept.size()));
      nfkc->normalizeUTF8(0, icu::StringPiece(kept.data(), static_cast<int32_t>(kept.size())), sink, nullptr, status);
    }
  }
  if (U_FAILURE(status)) {
    log::err("[classifier] normalizacja NFKC nie powiodła się: {}", u_errorName(status));
    normal.clear();
  }
  const std::string& in = normal.empty() ? kept : normal;

  const auto& folds = folds_by_code();
  std::string out;
  out.reserve(in.size());
  int line_breaks = -1;  // -1: not inside a run of white space
  const auto* u = reinterpret_cast<const uint8_t*>(in.data());
  const auto n = static_cast<int32_t>(in.size());
  const auto ascii_white = [](uint8_t b) { return b == ' ' || (b >= '\t' && b <= '\r'); };
  const auto end_white_run = [&] {
    if (line_breaks >= 0) out += line_breaks == 0 ? " " : line_breaks == 1 ? "\n" : "\n\n";
    line_breaks = -1;
  };
  UChar32 previous = 0;
  for (int32_t i = 0; i < n;) {
    if (u[i] < 0x80 && !ascii_white(u[i])) {
      // A run of ASCII goes through as it is, single blanks between its words too (which stay blanks).
      int32_t j = i + 1;
      while (j < n) {
        if (u[j] < 0x80 && !ascii_white(u[j])) ++j;
        else if (u[j] == ' ' && j + 1 < n && u[j + 1] < 0x80 && !ascii_white(u[j + 1])) j += 2;
        else break;
      }
      end_white_run();
      out.append(in.data() + i, static_cast<std::size_t>(j - i));
      previous = u[j - 1];
      i = j;
      continue;
    }
    const int32_t from = i;
    UChar32 c;
    U8_NEXT(u, i, n, c);
    if (c < 0) c = 0xFFFD;
    const bool white = c < 0x80 ? ascii_white(static_cast<uint8_t>(c)) : u_isUWhiteSpace(c) != 0;
    if (white) {
      if (line_breaks < 0) line_breaks = 0;
      // A carriage return and line feed pair is one line break.
      if (is_line_break(c) && !(c == '\n' && previous == '\r')) ++line_breaks;
      previous = c;
      continue;
    }
    previous = c;
    end_white_run();
    const auto f = std::ranges::lower_bound(folds, static_cast<char32_t>(c), {}, &table::Fold::from);
    if (f != folds.end() && f->from == static_cast<char32_t>(c)) out += f->to;
    else out.append(in.data() + from, static_cast<std::size_t>(i - from));
  }
  end_white_run();
  return out;
}

}  // namespace velmora
