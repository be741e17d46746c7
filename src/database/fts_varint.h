#pragma once
// The numbers of FTS5's own records (its pages, the structure record, the token counts of each row) are
// SQLite varints: the high bits first, seven to a byte with 0x80 on every byte but the last, and a
// ninth byte, when there is one, of eight bits.
#include <cstddef>
#include <cstdint>

namespace velmora::fts_varint {

inline constexpr std::size_t kMaxBytes = 9;

// The varint at p[*at], *at moved past it; false when it would run past `end`.
inline bool get(const unsigned char* p, std::size_t end, std::size_t* at, std::uint64_t* value) {
  std::uint64_t v = 0;
  std::size_t i = *at;
  for (std::size_t n = 0; n < kMaxBytes; ++n, ++i) {
    if (i >= end) return false;
    const unsigned char b = p[i];
    if (n == kMaxBytes - 1) {
      v = (v << 8) | b;
      *at = i + 1;
      *value = v;
      return true;
    }
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) {
      *at = i + 1;
      *value = v;
      return true;
    }
  }
  return false;
}

}  // namespace velmora::fts_varint
