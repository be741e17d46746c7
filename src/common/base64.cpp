/*
 * Converts bytes to padded Base64 and back. Encoding packs three bytes into 24 bits and cuts them
 * into four symbols. Decoding first checks symbols, length, padding and leftover bits, in that
 * order, and only then produces bytes, so its last loop needs no checks.
 */
#include "common/base64.h"

#include <fmt/core.h>

namespace velmora {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> b) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain. The single byte 77 gives symbols 19 and 16, hence "TQ==".
  if (std::size_t rest = b.size() - i) {
    std::uint32_t v = b[i] << 16;
    if (rest == 2) v |= b[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Split off the padding: only trailing '=' can be padding; any other '=' is an invalid byte.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t pad = text.size() - data_len;
  for (std::size_t i = 0; i < data_len; ++i) {
    if (value_of(static_cast<unsigned char>(text[i])) < 0)
      return fail(fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned char>(text[i]), i));
  }
  const std::size_t rem = data_len % 4;
  if (rem == 1) return fail("Encoded text cannot have a 6-bit remainder.");
  const std::size_t want_pad = rem == 0 ? 0 : 4 - rem;
  if (pad != want_pad) return fail("Invalid padding");
  if (rem) {
    // The unused low bits of the last symbol must be zero (canonical encoding).
    int last = value_of(static_cast<unsigned char>(text[data_len - 1]));
    // Two symbols carry 12 bits for one byte, leaving 4; three carry 18 for two bytes, leaving 2.
    // "TR==" fails because R is 17 and 17 & 0x0F is 1.
    int mask = rem == 2 ? 0x0F : 0x03;
    if (last & mask)
      return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[data_len - 1]),
                              data_len - 1));
  }
  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Old bits may shift out of the top of acc; at most 12 are still needed here.
    acc = (acc << 6) | static_cast<std::uint32_t>(value_of(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace velmora
