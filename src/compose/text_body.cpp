/*
 * Turns text into a mail body with CR LF line breaks and picks the transfer encoding its bytes
 * need. encode_plain_text normalizes the breaks through crlf_text, lets fits_as_it_stands judge
 * the result, and turns to GMime's quoted-printable encoder when a line is too long or a NUL
 * occurs. is_7bit_text applies the same tests without encoding.
 */
#include "compose/text_body.h"

#include <gmime/gmime.h>

#include <algorithm>

#include "compose/gmime_support.h"

namespace velmora::compose {
namespace {

// The longest line a message may carry, without its CR LF.
constexpr std::size_t kMaxLineOctets = 998;

// Expects the output of crlf_text. A line of 998 octets passes and its 999th octet fails; the CR
// LF itself is not counted.
bool fits_as_it_stands(std::string_view crlf) {
  std::size_t line = 0;
  for (std::size_t i = 0; i < crlf.size(); ++i) {
    if (crlf[i] == '\0') return false;
    if (crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n') {
      line = 0;
      ++i;
      continue;
    }
    if (++line > kMaxLineOctets) return false;
  }
  return true;
}

}  // namespace

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_7bit_text(std::string_view text) {
  const std::string crlf = crlf_text(text);
  return fits_as_it_stands(crlf) && is_ascii(crlf);
}

std::string crlf_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      // Skipping the LF makes a CR LF pair one break; otherwise "a\r\nb" would gain an empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

EncodedText encode_plain_text(std::string_view text) {
  std::string crlf = crlf_text(text);
  if (fits_as_it_stands(crlf)) {
    return {is_ascii(crlf) ? "7bit" : "8bit", std::move(crlf)};
  }
  // The encoder takes LF lines and gives LF lines.
  std::string lf;
  lf.reserve(crlf.size());
  for (std::size_t i = 0; i < crlf.size(); ++i)
    if (!(crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n')) lf.push_back(crlf[i]);
  ensure_gmime();
  GMimeEncoding state;
  g_mime_encoding_init_encode(&state, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  // The buffer is sized to the encoder's upper bound, then cut to the length that flush reports as
  // written.
  std::string encoded(g_mime_encoding_outlen(&state, lf.size()), '\0');
  encoded.resize(g_mime_encoding_flush(&state, lf.data(), lf.size(), encoded.data()));
  return {"quoted-printable", crlf_text(encoded)};
}

}  // namespace velmora::compose
