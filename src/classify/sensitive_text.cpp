// Normalisation of mail text for the credential detector.
#include "classify/sensitive_text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/uchar.h>
#include <unicode/bytestream.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "classify/credential_table.h"
#include "common/log.h"
#include "common/utf8.h"

namespace velmora {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<char32_t> named_entity(std::string_view name) {
  const auto& e = credential_table().entities;
  const auto it = e.find(name);
  if (it == e.end()) return std::nullopt;
  return it->second;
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
      // The text up to the next reference at once.
      const std::size_t next = std::min(text.find('&', i), text.size());
      out.append(text.substr(i, next - i));
      i = next;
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
      // The text up to the next tag at once.
      const std::size_t next = std::min(html.find('<', i), html.size());
      out.append(html.substr(i, next - i));
      i = next;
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
    if (credential_table().block_elements.contains(name)) out += '\n';
    else if (credential_table().cell_elements.contains(name)) out += closing ? " " : " | ";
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

namespace {

// Whether `text` is ASCII already in the normal form: then only white space could change, and each run
// of it is a single blank, one line feed or two.
bool ascii_in_normal_form(std::string_view text) {
  // 0: printable or another control character, kept as it is; 1: a blank; 2: a line feed; 3: other
  // white space or beyond ASCII.
  static constexpr auto kKind = [] {
    std::array<std::uint8_t, 256> k{};
    for (int b = 0x80; b < 256; ++b) k[b] = 3;
    for (char c : {'\t', '\v', '\f', '\r'}) k[static_cast<unsigned char>(c)] = 3;
    k[' '] = 1;
    k['\n'] = 2;
    return k;
  }();
  const auto* u = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t kind = kKind[u[i]];
    if (kind == 0) continue;
    if (kind == 3) return false;
    // The run of white space that starts here: " ", "\n" or "\n\n", then something kept or the end.
    std::size_t end = i + 1;
    if (kind == 2 && end < n && u[end] == '\n') ++end;
    if (end < n && kKind[u[end]] != 0) return false;
    i = end - 1;
  }
  return true;
}

// ASCII text in the normal form: each run of white space as its one blank, line feed or blank line
// (a carriage return and line feed pair is one line break); every other character as it is.
std::string ascii_normal_form(std::string_view text) {
  // 0: kept; 1: white space but no line break; 2: a line feed; 3: a carriage return.
  static constexpr auto kKind = [] {
    std::array<std::uint8_t, 128> k{};
    for (char c : {' ', '\t', '\v', '\f'}) k[static_cast<unsigned char>(c)] = 1;
    k['\n'] = 2;
    k['\r'] = 3;
    return k;
  }();
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    // Kept characters, with the single blanks between words (which stay blanks), copied at once.
    std::size_t j = i;
    while (j < n) {
      if (kKind[static_cast<unsigned char>(text[j])] == 0) ++j;
      else if (text[j] == ' ' && j + 1 < n && kKind[static_cast<unsigned char>(text[j + 1])] == 0) j += 2;
      else break;
    }
    out.append(text.data() + i, j - i);
    if (j == n) break;
    int breaks = 0;
    char previous = j > 0 ? text[j - 1] : '\0';
    for (; j < n; ++j) {
      const std::uint8_t kind = kKind[static_cast<unsigned char>(text[j])];
      if (kind == 0) break;
      if (kind == 3 || (kind == 2 && previous != '\r')) ++breaks;
      previous = text[j];
    }
    out += breaks == 0 ? " " : breaks == 1 ? "\n" : "\n\n";
    i = j;
  }
  return out;
}

bool ascii_only(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    if (w & kHigh) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

}  // namespace

// What the normal form asks of a code point beyond ASCII, for those below U+10000 worked out once each
// (a table in zeroed memory, of which only the pages of the code points met are ever written).
struct PointTraits {
  bool ignorable = false, white = false;
  char fold = 0;  // its ASCII twin in the table's folds, if any
  int digit = -1;  // the value of a decimal digit of any script
};
PointTraits traits_of(UChar32 c) {
  PointTraits t;
  t.ignorable = u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
  t.white = u_isUWhiteSpace(c) != 0;
  const auto& folds = credential_table().folds;
  if (const auto f = folds.find(static_cast<char32_t>(c)); f != folds.end()) t.fold = f->second;
  if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) t.digit = u_charDigitValue(c);
  return t;
}
struct KeptTraits {
  std::atomic<std::uint8_t> state{0};  // 0: not yet, 1: written down, 2: being written down
  PointTraits traits;
};
constexpr UChar32 kPastKeptTraits = 0x10000;
KeptTraits g_point_traits[kPastKeptTraits - 0x80];
PointTraits point_traits(UChar32 c) {
  if (c < 0x80 || c >= kPastKeptTraits) return traits_of(c);
  KeptTraits& k = g_point_traits[c - 0x80];
  std::uint8_t state = k.state.load(std::memory_order_acquire);
  if (state == 1) return k.traits;
  const PointTraits t = traits_of(c);
  // The first to work it out writes it down; any other works it out again meanwhile.
  if (state == 0 && k.state.compare_exchange_strong(state, 2, std::memory_order_acquire)) {
    k.traits = t;
    k.state.store(1, std::memory_order_release);
  }
  return t;
}

std::string normalize_for_detection(std::string_view text) {
  if (ascii_in_normal_form(text)) return std::string(text);
  // Nothing of ASCII is ignorable, composed, folded or another script's digit: only white space changes.
  if (ascii_only(text)) return ascii_normal_form(text);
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
    if (point_traits(c).ignorable) continue;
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
    const PointTraits traits = c < 0x80 ? PointTraits{} : point_traits(c);
    const bool white = c < 0x80 ? ascii_white(static_cast<uint8_t>(c)) : traits.white;
    if (white) {
      if (line_breaks < 0) line_breaks = 0;
      // A carriage return and line feed pair is one line break.
      if (is_line_break(c) && !(c == '\n' && previous == '\r')) ++line_breaks;
      previous = c;
      continue;
    }
    previous = c;
    end_white_run();
    if (traits.fold) out += traits.fold;
    else if (traits.digit >= 0) out += static_cast<char>('0' + traits.digit);
    else out.append(in.data() + from, static_cast<std::size_t>(i - from));
  }
  end_white_run();
  return out;
}

}  // namespace velmora

namespace velmora {
namespace {

bool ascii_white(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// One stretch without ASCII white space, beyond ASCII, folded through ICU: NFKC, small letters, NFD with
// the marks dropped, the table's letters, decimal digits, white space.
void fold_through_icu(std::string_view piece, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) {
    out.append(piece);
    return;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
  icu::UnicodeString composed = nfkc->normalize(u, status);
  composed.toLower(icu::Locale::getRoot());
  const icu::UnicodeString split = nfd->normalize(composed, status);
  if (U_FAILURE(status)) {
    out.append(piece);
    return;
  }
  const auto& letters = credential_table().fold_letters;
  for (int32_t i = 0; i < split.length();) {
    const UChar32 c = split.char32At(i);
    i += U16_LENGTH(c);
    if (U_GET_GC_MASK(c) & U_GC_M_MASK) continue;
    if (const auto f = letters.find(static_cast<char32_t>(c)); f != letters.end()) {
      out += f->second;
    } else if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      out += static_cast<char>('0' + u_charDigitValue(c));
    } else if (c != '\n' && u_isUWhiteSpace(c)) {
      out += ' ';
    } else {
      append_utf8(out, static_cast<char32_t>(c));
    }
  }
}

// The fold of the code points of two and three bytes in UTF-8 (U+0080 to U+FFFF: the Latin letters with
// marks, Greek, Cyrillic, the invisible characters and punctuation of U+2000 on, ...), each worked out
// once; the table is zeroed memory, of which only the pages of the code points met are ever written. A
// code point with a normalization boundary before it interacts with none before it, and small letters
// depend on no neighbour but for the capital sigma's: such a code point folds alone as it does in any
// stretch.
struct PointFold {
  std::atomic<std::uint8_t> state{0};  // kUnknown, kAlone, kInContext, kBeingRead
  std::uint8_t size = 0;
  std::array<char, 14> bytes{};
};
enum : std::uint8_t { kUnknown, kAlone, kInContext, kBeingRead };
constexpr char32_t kFirstPoint = 0x80, kPastPoints = 0x10000;
PointFold g_point_folds[kPastPoints - kFirstPoint];

// Whether `c` folds alone; its fold then in `out`.
bool fold_alone(char32_t c, std::string& out) {
  PointFold& p = g_point_folds[c - kFirstPoint];
  std::uint8_t state = p.state.load(std::memory_order_acquire);
  if (state == kAlone) {
    out.append(p.bytes.data(), p.size);
    return true;
  }
  if (state == kInContext) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return false;
  std::string one, folded;
  append_utf8(one, c);
  fold_through_icu(one, folded);
  // The capital sigma's small letter depends on what follows it; any code point that stands for one
  // ("Ϲ") is read with its neighbours.
  const bool sigma = nfkc->normalize(icu::UnicodeString(static_cast<UChar32>(c)), status).indexOf(static_cast<char16_t>(0x3A3)) >= 0;
  const bool alone =
      U_SUCCESS(status) && !sigma && nfkc->hasBoundaryBefore(static_cast<UChar32>(c)) && folded.size() <= p.bytes.size();
  // The first to read it writes it down; any other reads it again meanwhile.
  if (state == kUnknown && p.state.compare_exchange_strong(state, kBeingRead, std::memory_order_acquire)) {
    std::copy(folded.begin(), folded.end(), p.bytes.begin());
    p.size = static_cast<std::uint8_t>(folded.size());
    p.state.store(alone ? kAlone : kInContext, std::memory_order_release);
  }
  if (alone) out += folded;
  return alone;
}

// One stretch without ASCII white space, beyond ASCII: code point by code point where each folds
// alone, else through ICU as a whole.
void fold_stretch(std::string_view piece, std::string& out) {
  const std::size_t start = out.size();
  const auto* s = reinterpret_cast<const uint8_t*>(piece.data());
  const auto n = static_cast<int32_t>(piece.size());
  for (int32_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      // A run of ASCII in small letters at once.
      int32_t j = i + 1;
      while (j < n && s[j] < 0x80) ++j;
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(j - i));
      for (int32_t k = i; k < j; ++k) out[at + static_cast<std::size_t>(k - i)] = ascii_lower(static_cast<char>(s[k]));
      i = j;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= static_cast<UChar32>(kFirstPoint) && c < static_cast<UChar32>(kPastPoints) &&
        fold_alone(static_cast<char32_t>(c), out))
      continue;
    out.resize(start);
    fold_through_icu(piece, out);
    return;
  }
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Percent-decoding as the page's URI component decoding does it: nothing when a "%" is not followed by
// two hexadecimal digits or the decoded bytes are no UTF-8 (each byte of a character escaped itself).
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const auto byte_at = [&](std::size_t at) -> int {
    if (at + 2 >= text.size() || text[at] != '%' || !hex_digit(text[at + 1]) || !hex_digit(text[at + 2])) return -1;
    return hex_value(text[at + 1]) * 16 + hex_value(text[at + 2]);
  };
  while (i < text.size()) {
    if (text[i] != '%') {
      const std::size_t next = std::min(text.find('%', i), text.size());
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    const int b = byte_at(i);
    if (b < 0) return std::nullopt;
    i += 3;
    if (b < 0x80) {
      out += static_cast<char>(b);
      continue;
    }
    int more = 0;
    char32_t c = 0, least = 0;
    if ((b & 0xE0) == 0xC0) more = 1, c = b & 0x1F, least = 0x80;
    else if ((b & 0xF0) == 0xE0) more = 2, c = b & 0x0F, least = 0x800;
    else if ((b & 0xF8) == 0xF0) more = 3, c = b & 0x07, least = 0x10000;
    else return std::nullopt;
    for (int k = 0; k < more; ++k) {
      const int n = byte_at(i);
      if (n < 0 || (n & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | static_cast<char32_t>(n & 0x3F);
      i += 3;
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    append_utf8(out, c);
  }
  return out;
}

// Every tag replaced by a blank, as "<[^>]*>" would do it, in linear time.
std::string replace_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  std::size_t next_gt = text.find('>');
  while (i < text.size()) {
    const std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) break;
    if (next_gt != std::string_view::npos && next_gt < lt) next_gt = text.find('>', lt);
    if (next_gt == std::string_view::npos) break;
    out.append(text.substr(i, lt - i)).push_back(' ');
    i = next_gt + 1;
  }
  out.append(text.substr(i));
  return out;
}

constexpr std::string_view kMessageHeaders[] = {"from",     "to", "subject",      "date",        "mime-version",
                                                "content-type", "message-id", "received", "return-path", "reply-to",
                                                "cc",       "delivered-to", "x-original-mailbox"};

}  // namespace

std::string fold_for_matching(std::string_view text) {
  // ASCII folds byte for byte: small letters, a blank for white space but the line feed.
  static constexpr auto kAscii = [] {
    std::array<char, 128> t{};
    for (int c = 0; c < 128; ++c) t[c] = ascii_lower(static_cast<char>(c));
    for (char c : {'\t', '\v', '\f', '\r'}) t[static_cast<unsigned char>(c)] = ' ';
    return t;
  }();
  // Eight bytes at a time where none is beyond ASCII or a control character: capitals to small letters.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const auto word_at = [&](std::size_t i) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    return w;
  };
  const auto plain = [&](std::uint64_t w) { return ((w | ((w - 0x20 * kOnes) & ~w)) & kHigh) == 0; };
  std::string out;
  out.reserve(text.size());
  const auto ascii = [&](std::size_t from, std::size_t to) {
    const std::size_t at = out.size();
    out.resize(at + (to - from));
    char* dst = out.data() + at - from;
    std::size_t i = from;
    for (; i + 8 <= to; i += 8) {
      const std::uint64_t w = word_at(i);
      if (!plain(w)) {
        for (std::size_t k = i; k < i + 8; ++k) dst[k] = kAscii[static_cast<unsigned char>(text[k])];
        continue;
      }
      const std::uint64_t capitals = (w + (0x80 - 'A') * kOnes) & ~(w + (0x7F - 'Z') * kOnes) & kHigh;
      const std::uint64_t small = w | (capitals >> 2);
      std::memcpy(dst + i, &small, sizeof small);
    }
    for (; i < to; ++i) dst[i] = kAscii[static_cast<unsigned char>(text[i])];
  };
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t beyond = i;
    while (beyond + 8 <= text.size() && (word_at(beyond) & kHigh) == 0) beyond += 8;
    while (beyond < text.size() && static_cast<unsigned char>(text[beyond]) < 0x80) ++beyond;
    if (beyond == text.size()) break;
    // The stretch that holds it runs between ASCII white space.
    std::size_t from = beyond, to = beyond;
    while (from > i && !ascii_white(static_cast<unsigned char>(text[from - 1]))) --from;
    while (to < text.size() && !ascii_white(static_cast<unsigned char>(text[to]))) ++to;
    ascii(i, from);
    fold_stretch(text.substr(from, to - from), out);
    i = to;
  }
  ascii(i, text.size());
  return out;
}

std::string decode_quoted_printable_for_sensitivity(std::string_view text) {
  // Without "=" and "%" there is nothing to decode (most text).
  if (text.find('=') == std::string_view::npos && text.find('%') == std::string_view::npos) return std::string(text);
  // Soft line breaks taken out, then each "=XX" written as "%XX" and the whole percent-decoded.
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find('='); at != std::string_view::npos; at = text.find('=', at + 1)) {
    const std::size_t soft = text.substr(at + 1, 1) == "\n" ? 1 : text.substr(at + 1, 2) == "\r\n" ? 2 : 0;
    if (soft == 0) continue;
    escaped.append(text.substr(from, at - from));
    from = at + 1 + soft;
    at += soft;
  }
  escaped.append(text.substr(from));
  for (std::size_t at = escaped.find('='); at != std::string::npos; at = escaped.find('=', at + 1))
    if (at + 2 < escaped.size() && hex_digit(escaped[at + 1]) && hex_digit(escaped[at + 2])) escaped[at] = '%';
  auto decoded = percent_decoded(escaped);
  return decoded ? std::move(*decoded) : std::string(text);
}

std::vector<std::string> sensitivity_scan_parts(std::string_view text) {
  std::vector<std::string> parts;
  parts.emplace_back(text);
  parts.push_back(replace_tags(text));
  // Without "=" and "%" the decoding gives the text again (most text, which is not copied for it).
  if (text.find('=') == std::string_view::npos && text.find('%') == std::string_view::npos) return parts;
  std::string decoded = decode_quoted_printable_for_sensitivity(text);
  if (decoded != text) {
    std::string blanked = replace_tags(decoded);
    parts.push_back(std::move(decoded));
    parts.push_back(std::move(blanked));
  }
  return parts;
}

std::string_view message_body(std::string_view content) {
  // The first blank line: a line feed, or a carriage return and line feed, right after another.
  std::size_t blank = std::string_view::npos, after = 0;
  for (std::size_t i = content.find('\n'); i != std::string_view::npos; i = content.find('\n', i + 1)) {
    const std::size_t j = i + 1;
    if (j < content.size() && content[j] == '\n') after = j + 1;
    else if (j + 1 < content.size() && content[j] == '\r' && content[j + 1] == '\n') after = j + 2;
    else continue;
    blank = i > 0 && content[i - 1] == '\r' ? i - 1 : i;
    break;
  }
  if (blank == std::string_view::npos) return content;
  bool own = false;
  std::string_view head = content.substr(0, blank);
  while (true) {
    const std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) {
      std::size_t k = 0;
      while (k < line.size() && (ascii_alnum(line[k]) || line[k] == '-')) ++k;
      if (k == 0 || k >= line.size() || line[k] != ':') return content;
      std::string name(line.substr(0, k));
      for (char& c : name) c = ascii_lower(c);
      own = own || std::ranges::find(kMessageHeaders, name) != std::end(kMessageHeaders);
    }
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  return own ? content.substr(after) : content;
}

std::string decode_quoted_printable_loosely(std::string_view text) {
  // Soft line breaks out, the text between them copied in runs.
  std::string joined;
  joined.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find('='); at != std::string_view::npos; at = text.find('=', at + 1)) {
    const std::size_t soft = at + 1 < text.size() && text[at + 1] == '\n'                             ? 1
                             : at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n' ? 2
                                                                                                    : 0;
    if (soft == 0) continue;
    joined.append(text.substr(from, at - from));
    from = at + 1 + soft;
    at += soft;
  }
  joined.append(text.substr(from));
  std::string out;
  out.reserve(joined.size());
  const auto escape_at = [&](std::size_t i) {
    return i + 2 < joined.size() && joined[i] == '=' && hex_digit(joined[i + 1]) && hex_digit(joined[i + 2]);
  };
  std::string bytes;
  for (std::size_t i = 0; i < joined.size();) {
    const std::size_t at = joined.find('=', i);
    if (at == std::string::npos) {
      out.append(joined, i, std::string::npos);
      break;
    }
    out.append(joined, i, at - i);
    i = at;
    if (!escape_at(i)) {
      out += joined[i++];
      continue;
    }
    std::size_t end = i;
    bytes.clear();
    while (escape_at(end)) {
      bytes += static_cast<char>(hex_value(joined[end + 1]) * 16 + hex_value(joined[end + 2]));
      end += 3;
    }
    if (is_valid_utf8(bytes)) out += bytes;
    else out.append(joined, i, end - i);
    i = end;
  }
  return out;
}

namespace {

bool ascii_iequals_prefix(std::string_view line, std::string_view lower_prefix) {
  if (line.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i)
    if (ascii_lower(line[i]) != lower_prefix[i]) return false;
  return true;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// The lines of `text`, split at line feeds (a last empty one when it ends with one).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (true) {
    const std::size_t nl = text.find('\n', from);
    lines.push_back(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) return lines;
    from = nl + 1;
  }
}

// A line that parts a multipart message's parts: "--" and a boundary.
bool boundary_line(std::string_view line) {
  if (line.size() < 3 || line.size() > 102 || !line.starts_with("--")) return false;
  constexpr std::string_view kExtra = "'()+_,./:=?-";
  for (std::size_t i = 2; i < line.size(); ++i)
    if (!ascii_alnum(line[i]) && kExtra.find(line[i]) == std::string_view::npos) return false;
  return true;
}

// "Content-...:", "MIME-Version:", "X-...:": a part's header line.
bool part_header(std::string_view line) {
  const auto name_then_colon = [&](std::size_t from) {
    std::size_t i = from;
    while (i < line.size() && (ascii_alnum(line[i]) || line[i] == '-')) ++i;
    return i < line.size() && line[i] == ':';
  };
  if (ascii_iequals_prefix(line, "content-")) return name_then_colon(8);
  if (ascii_iequals_prefix(line, "x-")) return name_then_colon(2);
  return ascii_iequals_prefix(line, "mime-version:");
}

// "base64" or "quoted-printable" when `line` is a Content-Transfer-Encoding header naming one.
std::string_view transfer_encoding(std::string_view line) {
  constexpr std::string_view kName = "content-transfer-encoding:";
  if (!ascii_iequals_prefix(line, kName)) return {};
  std::string_view v = line.substr(kName.size());
  while (!v.empty() && blank_or_tab(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank_or_tab(v.back())) v.remove_suffix(1);
  for (std::string_view e : {std::string_view("base64"), std::string_view("quoted-printable")})
    if (v.size() == e.size() && ascii_iequals_prefix(v, e)) return e;
  return {};
}

}  // namespace

std::optional<std::string> quoted_printable_parts_read(std::string_view text) {
  constexpr std::string_view kName = "content-transfer-encoding:";
  std::string out;
  bool any = false;
  int state = 0;  // 1: among a quoted-printable part's headers, 2: in its body
  std::size_t body = 0;
  std::size_t from = 0;
  for (bool last = false; !last;) {
    const std::size_t nl = text.find('\n', from);
    last = nl == std::string_view::npos;
    const std::string_view line = text.substr(from, last ? std::string_view::npos : nl - from);
    const std::string_view bare = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    const bool header = ascii_iequals_prefix(bare, kName);
    if (state == 2 && (header || line.starts_with("--"))) {
      // The body's lines, without the line feed before this one.
      if (from > body) {
        out += decode_quoted_printable_loosely(text.substr(body, from - 1 - body));
        out += '\n';
      }
      state = 0;
    }
    if (state != 2) {
      if (header) state = transfer_encoding(bare) == "quoted-printable" ? 1 : 0;
      else if (state == 1 && bare.empty()) state = 2, body = last ? text.size() : nl + 1;
      // Up to the first such body the text is as it was: copied at once when that body starts.
      if (!any && state == 2) out.assign(text.substr(0, body)), any = true;
      else if (any) {
        out.append(line);
        if (!last) out += '\n';
      }
    }
    from = last ? text.size() : nl + 1;
  }
  if (state == 2) out += decode_quoted_printable_loosely(text.substr(std::min(body, text.size())));
  if (!any) return std::nullopt;
  return out;
}

namespace {

// The longest stretch of `s` from its start of at most `n` code points.
std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; i < s.size() && k < n; ++k) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

constexpr std::size_t kMaxFileName = 255;

// The file name a part's header line gives ("name=" or "filename=", quoted or not), or nothing.
std::string_view file_name_in(std::string_view line) {
  for (std::size_t i = 0; i + 5 <= line.size(); ++i) {
    if (i > 0 && line[i - 1] != ';' && !blank_or_tab(line[i - 1])) continue;
    std::size_t j = i;
    if (ascii_iequals_prefix(line.substr(j), "file")) j += 4;
    if (!ascii_iequals_prefix(line.substr(j), "name")) continue;
    j += 4;
    if (j < line.size() && line[j] == '*') ++j;
    if (j >= line.size() || line[j] != '=') continue;
    ++j;
    if (j < line.size() && line[j] == '"') {
      const std::size_t close = line.find('"', j + 1);
      if (close == std::string_view::npos) continue;
      const std::string_view quoted = line.substr(j + 1, close - j - 1);
      if (first_code_points(quoted, kMaxFileName).size() == quoted.size()) return quoted;
      continue;
    }
    std::size_t end = j;
    while (end < line.size() && line[end] != ';' && line[end] != '"' && !blank_or_tab(line[end])) ++end;
    if (end > j) return first_code_points(line.substr(j, end - j), kMaxFileName);
  }
  return {};
}

// A part's lines as its reader sees them: none in base64, decoded in quoted-printable.
void append_part(std::vector<std::string>& out, std::vector<std::string_view>& lines, std::string_view encoding) {
  if (encoding == "quoted-printable") {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) (i ? text += '\n' : text).append(lines[i]);
    out.push_back(decode_quoted_printable_loosely(text));
  } else if (encoding != "base64") {
    for (std::string_view l : lines) out.emplace_back(l);
  }
  lines.clear();
}

std::string parts_text(std::string_view body, std::string_view encoding) {
  std::vector<std::string> out;
  std::vector<std::string_view> part;
  bool headers = false;
  std::string_view named;
  for (std::string_view line : split_lines(body)) {
    const std::string_view bare = without_cr(line);
    if (boundary_line(bare)) {
      append_part(out, part, encoding);
      headers = true;
      encoding = {};
      named = {};
      continue;
    }
    if (headers) {
      if (bare.empty()) {
        headers = false;
        continue;
      }
      if (part_header(bare) || blank_or_tab(bare.front())) {
        if (const std::string_view e = transfer_encoding(bare); !e.empty()) encoding = e;
        const std::string_view file = file_name_in(bare);
        if (!file.empty() && file != named) {
          out.emplace_back();
          out.emplace_back(file);
          out.emplace_back();
        }
        if (!file.empty()) named = file;
        continue;
      }
      headers = false;
    }
    part.push_back(line);
  }
  append_part(out, part, encoding);
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) (i ? text += '\n' : text).append(out[i]);
  return text;
}

}  // namespace

std::string reader_body(std::string_view content) {
  const std::string_view body = message_body(content);
  if (body.size() == content.size()) return std::string(content);
  std::string_view encoding;
  bool multipart = false;
  for (std::string_view line : split_lines(content.substr(0, content.size() - body.size()))) {
    line = without_cr(line);
    if (const std::string_view e = transfer_encoding(line); !e.empty() && encoding.empty()) encoding = e;
    if (ascii_iequals_prefix(line, "content-type:")) {
      std::string_view v = line.substr(13);
      while (!v.empty() && blank_or_tab(v.front())) v.remove_prefix(1);
      multipart = multipart || ascii_iequals_prefix(v, "multipart/");
    }
  }
  if (multipart) return parts_text(body, encoding);
  if (encoding == "base64") return {};
  return encoding == "quoted-printable" ? decode_quoted_printable_loosely(body) : std::string(body);
}

bool looks_like_html(std::string_view text) {
  for (std::size_t i = text.find('<'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('<', i + 1))
    if (const char n = text[i + 1]; ascii_alpha(n) || n == '/' || n == '!') return true;
  for (std::size_t i = text.find('&'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('&', i + 1))
    if (const char n = text[i + 1]; ascii_alpha(n) || n == '#') return true;
  return false;
}

std::string readable_text(std::string_view text) {
  const auto view = [](std::string_view v) {
    return looks_like_html(v) ? normalize_for_detection(html_to_text(v)) : normalize_for_detection(v);
  };
  // Without "=" and "%" the decoding gives the text again (most text, which is not copied for it).
  if (text.find('=') == std::string_view::npos && text.find('%') == std::string_view::npos) return view(text);
  const std::string decoded = decode_quoted_printable_for_sensitivity(text);
  if (decoded == text) return view(text);
  return view(text) + "\n\n" + view(decoded);
}

}  // namespace velmora
