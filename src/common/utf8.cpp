#include "common/utf8.h"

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

}  // namespace velmora
