#pragma once
// The message text that is stored and shown for the bytes a server sent. Mail may carry 8-bit bodies in any
// charset and raw binary attachments; the stored text must still be UTF-8 that every reader can parse
// without losing a byte of a body or an attachment.
#include <string>
#include <string_view>

namespace velmora {

// Valid UTF-8 stays as it is. Anything else is parsed from the bytes as sent and written again with every
// part that holds 8-bit or binary data re-encoded to 7 bits (quoted-printable or base64, the shorter for its
// content) and header texts in raw 8-bit read in the message's charset (windows-1252 when it names none).
// What still is no UTF-8 after that (stray bytes outside any part) becomes U+FFFD. A message whose lines
// end in a bare CR is stored with CR LF line ends.
std::string stored_message_text(std::string_view bytes);
// The same, keeping the bytes without a copy when they are stored as they are.
std::string take_stored_message_text(std::string&& bytes);

}  // namespace velmora
