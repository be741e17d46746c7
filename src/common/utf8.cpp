/*
 * Checks, repairs and builds UTF-8. One decoding step, sequence_length, decides what is well
 * formed for both the yes/no check and the repair, so the two cannot disagree; both jump over
 * ASCII with ascii_run_end first. Lower-casing and the white-space tests go through ICU, which
 * counts in signed 32-bit integers, so those functions need texts below 2 GiB. The functions keep
 * no state between calls.
 */
#include "common/utf8.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace velmora {
namespace {

// Length of the well-formed sequence at `i`, or 0 when ill-formed. `*consumed` gets the length of
// the maximal ill-formed subpart to replace by one U+FFFD.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* consumed) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *consumed = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  // The range of the second byte carries the special cases: E0 needs A0 or more and F0 needs 90 or
  // more, as less would be overlong; ED stops at 9F to keep surrogates out, and F4 at 8F to stay
  // within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // On failure `*consumed` counts the bytes that fitted so far: E2 82 41 gives 2, so one U+FFFD
    // stands for E2 82 and 41 is read again as "A".
    if (t < l || t > h) return 0;
    *consumed = k + 1;
  }
  return len;
}

// The end of the ASCII run that starts at `i`, eight bytes at a time.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, so byte order does not matter. The
    // loop below finds the exact byte, and also covers a tail shorter than eight.
    if (word & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i = ascii_run_end(text, i);
      continue;
    }
    std::size_t consumed;
    std::size_t n = sequence_length(text, i, &consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Well-formed runs are copied whole: a mail body is tens of megabytes, nearly all of it ASCII.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i = ascii_run_end(text, i);
      continue;
    }
    std::size_t consumed;
    std::size_t n = sequence_length(text, i, &consumed);
    if (n == 0) {
      // Flushes the good bytes before the fault; `run` then restarts after it. Text without faults
      // is copied by the single append at the end.
      out.append(text.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      i += consumed;
      run = i;
    } else {
      i += n;
    }
  }
  out.append(text.substr(run));
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  std::uint32_t c = code_point;
  // The replacement comes before the length is chosen, so U+FFFD takes the three-byte branch.
  // There U+20AC gives E2 82 AC.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string unicode_lower(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string trim_unicode_white_space(std::string_view text) {
  // An ill-formed sequence stops the trim as the U+FFFD it becomes would, so only what is kept needs
  // repairing.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t begin = 0;
  std::int32_t end = static_cast<std::int32_t>(text.size());
  while (begin < end) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    // ICU reports ill-formed bytes as a negative `c`. `begin` moves only after this test, so the
    // character that stops the loop is kept.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    // Stepping back is bounded by `begin`, so a text of nothing but white space ends with both
    // offsets equal and an empty result.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return to_valid_utf8(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool only_unicode_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace velmora
