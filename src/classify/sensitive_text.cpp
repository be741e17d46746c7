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

#include "common/log.h"
#include "common/utf8.h"

namespace velmora {
namespace {

struct Entity {
  std::string_view name;
  char32_t code;
};

// Sorted by name (byte order) once at first use; the page's detector carries the same list.
constexpr Entity kEntities[] = {
    {"nbsp", 0xA0},
    {"amp", 0x26},
    {"lt", 0x3C},
    {"gt", 0x3E},
    {"quot", 0x22},
    {"apos", 0x27},
    {"shy", 0xAD},
    {"zwnj", 0x200C},
    {"zwj", 0x200D},
    {"lrm", 0x200E},
    {"rlm", 0x200F},
    {"ensp", 0x2002},
    {"emsp", 0x2003},
    {"thinsp", 0x2009},
    {"ndash", 0x2013},
    {"mdash", 0x2014},
    {"hyphen", 0x2010},
    {"dash", 0x2010},
    {"minus", 0x2212},
    {"lsquo", 0x2018},
    {"rsquo", 0x2019},
    {"sbquo", 0x201A},
    {"ldquo", 0x201C},
    {"rdquo", 0x201D},
    {"bdquo", 0x201E},
    {"hellip", 0x2026},
    {"bull", 0x2022},
    {"middot", 0xB7},
    {"copy", 0xA9},
    {"reg", 0xAE},
    {"trade", 0x2122},
    {"euro", 0x20AC},
    {"pound", 0xA3},
    {"yen", 0xA5},
    {"cent", 0xA2},
    {"sect", 0xA7},
    {"para", 0xB6},
    {"deg", 0xB0},
    {"plusmn", 0xB1},
    {"times", 0xD7},
    {"divide", 0xF7},
    {"laquo", 0xAB},
    {"raquo", 0xBB},
    {"iexcl", 0xA1},
    {"iquest", 0xBF},
    {"colon", 0x3A},
    {"equals", 0x3D},
    {"num", 0x23},
    {"lowbar", 0x5F},
    {"period", 0x2E},
    {"comma", 0x2C},
    {"excl", 0x21},
    {"quest", 0x3F},
    {"sol", 0x2F},
    {"bsol", 0x5C},
    {"NewLine", 0xA},
    {"Tab", 0x9},
    {"ZeroWidthSpace", 0x200B},
    {"NoBreak", 0x2060},
    {"Agrave", 0xC0},
    {"Aacute", 0xC1},
    {"Acirc", 0xC2},
    {"Atilde", 0xC3},
    {"Auml", 0xC4},
    {"Aring", 0xC5},
    {"AElig", 0xC6},
    {"Ccedil", 0xC7},
    {"Egrave", 0xC8},
    {"Eacute", 0xC9},
    {"Ecirc", 0xCA},
    {"Euml", 0xCB},
    {"Igrave", 0xCC},
    {"Iacute", 0xCD},
    {"Icirc", 0xCE},
    {"Iuml", 0xCF},
    {"ETH", 0xD0},
    {"Ntilde", 0xD1},
    {"Ograve", 0xD2},
    {"Oacute", 0xD3},
    {"Ocirc", 0xD4},
    {"Otilde", 0xD5},
    {"Ouml", 0xD6},
    {"Oslash", 0xD8},
    {"Ugrave", 0xD9},
    {"Uacute", 0xDA},
    {"Ucirc", 0xDB},
    {"Uuml", 0xDC},
    {"Yacute", 0xDD},
    {"THORN", 0xDE},
    {"szlig", 0xDF},
    {"agrave", 0xE0},
    {"aacute", 0xE1},
    {"acirc", 0xE2},
    {"atilde", 0xE3},
    {"auml", 0xE4},
    {"aring", 0xE5},
    {"aelig", 0xE6},
    {"ccedil", 0xE7},
    {"egrave", 0xE8},
    {"eacute", 0xE9},
    {"ecirc", 0xEA},
    {"euml", 0xEB},
    {"igrave", 0xEC},
    {"iacute", 0xED},
    {"icirc", 0xEE},
    {"iuml", 0xEF},
    {"eth", 0xF0},
    {"ntilde", 0xF1},
    {"ograve", 0xF2},
    {"oacute", 0xF3},
    {"ocirc", 0xF4},
    {"otilde", 0xF5},
    {"ouml", 0xF6},
    {"oslash", 0xF8},
    {"ugrave", 0xF9},
    {"uacute", 0xFA},
    {"ucirc", 0xFB},
    {"uuml", 0xFC},
    {"yacute", 0xFD},
    {"thorn", 0xFE},
    {"yuml", 0xFF},
    {"Aogon", 0x104},
    {"aogon", 0x105},
    {"Cacute", 0x106},
    {"cacute", 0x107},
    {"Eogon", 0x118},
    {"eogon", 0x119},
    {"Lstrok", 0x141},
    {"lstrok", 0x142},
    {"Nacute", 0x143},
    {"nacute", 0x144},
    {"Sacute", 0x15A},
    {"sacute", 0x15B},
    {"Zacute", 0x179},
    {"zacute", 0x17A},
    {"Zdot", 0x17B},
    {"zdot", 0x17C}
};

struct Fold {
  char32_t from;
  char to;
};

// Letters that read as Latin ones and the dash forms, sorted by code point.
constexpr Fold kFolds[] = {
    {0x0131, 'i'},
    {0x0391, 'A'},
    {0x0392, 'B'},
    {0x0395, 'E'},
    {0x0396, 'Z'},
    {0x0397, 'H'},
    {0x0399, 'I'},
    {0x039A, 'K'},
    {0x039C, 'M'},
    {0x039D, 'N'},
    {0x039F, 'O'},
    {0x03A1, 'P'},
    {0x03A4, 'T'},
    {0x03A5, 'Y'},
    {0x03A7, 'X'},
    {0x03B1, 'a'},
    {0x03B9, 'i'},
    {0x03BA, 'k'},
    {0x03BD, 'v'},
    {0x03BF, 'o'},
    {0x03C1, 'p'},
    {0x03C5, 'u'},
    {0x03C7, 'x'},
    {0x03F2, 'c'},
    {0x03F3, 'j'},
    {0x03F9, 'C'},
    {0x0405, 'S'},
    {0x0406, 'I'},
    {0x0408, 'J'},
    {0x0410, 'A'},
    {0x0412, 'B'},
    {0x0415, 'E'},
    {0x041A, 'K'},
    {0x041C, 'M'},
    {0x041D, 'H'},
    {0x041E, 'O'},
    {0x0420, 'P'},
    {0x0421, 'C'},
    {0x0422, 'T'},
    {0x0423, 'Y'},
    {0x0425, 'X'},
    {0x0430, 'a'},
    {0x0435, 'e'},
    {0x043A, 'k'},
    {0x043E, 'o'},
    {0x0440, 'p'},
    {0x0441, 'c'},
    {0x0443, 'y'},
    {0x0445, 'x'},
    {0x0455, 's'},
    {0x0456, 'i'},
    {0x0458, 'j'},
    {0x04AE, 'Y'},
    {0x04AF, 'y'},
    {0x04BB, 'h'},
    {0x04CF, 'l'},
    {0x0501, 'd'},
    {0x051A, 'Q'},
    {0x051B, 'q'},
    {0x051C, 'W'},
    {0x051D, 'w'},
    {0x2010, '-'},
    {0x2011, '-'},
    {0x2012, '-'},
    {0x2013, '-'},
    {0x2014, '-'},
    {0x2015, '-'},
    {0x2212, '-'},
    {0xFE58, '-'},
    {0xFE63, '-'},
    {0xFF0D, '-'}
};

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

const std::vector<Entity>& entities_by_name() {
  static const std::vector<Entity> sorted = [] {
    std::vector<Entity> v(std::begin(kEntities), std::end(kEntities));
    std::sort(v.begin(), v.end(), [](const Entity& a, const Entity& b) { return a.name < b.name; });
    return v;
  }();
  return sorted;
}

std::optional<char32_t> named_entity(std::string_view name) {
  const auto& v = entities_by_name();
  auto it = std::lower_bound(v.begin(), v.end(), name, [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == v.end() || it->name != name) return std::nullopt;
  return it->code;
}

// Elements that start a new line where they open or close, and the cells that sit side by side.
constexpr std::string_view kBlockElements[] = {
    "address", "article", "aside", "blockquote", "body", "br", "caption", "center", "dd", "div", "dl",
    "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6",
    "head", "header", "hr", "html", "li", "main", "nav", "ol", "p", "pre", "section", "table", "tbody",
    "tfoot", "thead", "title", "tr", "ul", "option", "legend"};
constexpr std::string_view kCellElements[] = {"td", "th"};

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
    if (one_of(name, kBlockElements)) out += '\n';
    else if (one_of(name, kCellElements)) out += ' ';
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
  // Mail text is mostly ASCII: every step works on UTF-8 and passes ASCII through without a lookup.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  std::string kept;
  kept.reserve(text.size());
  for (int32_t i = 0; i < len;) {
    if (s[i] < 0x80) {
      kept += static_cast<char>(s[i++]);
      continue;
    }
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

  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  std::string normal;
  if (U_SUCCESS(status) && !nfkc->isNormalizedUTF8(icu::StringPiece(kept.data(), static_cast<int32_t>(kept.size())), status)) {
    icu::StringByteSink<std::string> sink(&normal, static_cast<int32_t>(kept.size()));
    nfkc->normalizeUTF8(0, icu::StringPiece(kept.data(), static_cast<int32_t>(kept.size())), sink, nullptr, status);
  }
  if (U_FAILURE(status)) {
    log::err("[classifier] normalizacja NFKC nie powiodła się: {}", u_errorName(status));
    normal.clear();
  }
  const std::string& in = normal.empty() ? kept : normal;

  std::string out;
  out.reserve(in.size());
  int line_breaks = -1;  // -1: not inside a run of white space
  const auto* u = reinterpret_cast<const uint8_t*>(in.data());
  const auto n = static_cast<int32_t>(in.size());
  UChar32 previous = 0;
  for (int32_t i = 0; i < n;) {
    const int32_t from = i;
    UChar32 c;
    U8_NEXT(u, i, n, c);
    if (c < 0) c = 0xFFFD;
    const bool white = c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : u_isUWhiteSpace(c) != 0;
    if (white) {
      if (line_breaks < 0) line_breaks = 0;
      // A carriage return and line feed pair is one line break.
      if (is_line_break(c) && !(c == '\n' && previous == '\r')) ++line_breaks;
      previous = c;
      continue;
    }
    previous = c;
    if (line_breaks >= 0) {
      out += line_breaks == 0 ? " " : line_breaks == 1 ? "\n" : "\n\n";
      line_breaks = -1;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const Fold* f = std::lower_bound(std::begin(kFolds), std::end(kFolds), static_cast<char32_t>(c),
                                     [](const Fold& a, char32_t b) { return a.from < b; });
    if (f != std::end(kFolds) && f->from == static_cast<char32_t>(c)) out += f->to;
    else out.append(in.data() + from, static_cast<std::size_t>(i - from));
  }
  if (line_breaks >= 0) out += line_breaks == 0 ? " " : line_breaks == 1 ? "\n" : "\n\n";
  return out;
}

}  // namespace velmora
