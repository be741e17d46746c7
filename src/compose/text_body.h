#pragma once
// The text of an outgoing message as mail carries it: every line break a CR LF (a text's canonical form,
// whatever the page or a stored draft gave), and a transfer encoding that says what its bytes are.
#include <string>
#include <string_view>

namespace velmora::compose {

// Whether every byte of `text` is ASCII.
bool is_ascii(std::string_view text);

// Each CR LF, lone CR and lone LF of `text` as CR LF.
std::string crlf_text(std::string_view text);

struct EncodedText {
  std::string_view transfer_encoding;  // "7bit", "8bit" or "quoted-printable"
  std::string body;                    // CR LF lines
};

// Whether `text` may go in a message as it stands under a 7bit label: ASCII without NUL, no line longer than a
// mail line (998 octets) whichever line breaks it has.
bool is_7bit_text(std::string_view text);

// The UTF-8 text for a message written by hand: as it stands (7bit when it is ASCII, else 8bit) while every
// line fits in a mail line (998 octets) and holds no NUL; quoted-printable otherwise.
EncodedText encode_plain_text(std::string_view text);

}  // namespace velmora::compose
