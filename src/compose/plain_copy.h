#pragma once
// The short plain-text message that is filed by IMAP APPEND as the copy of a sent mail and as a draft:
// fixed header lines, an empty line, the body as given.
#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"
#include "compose/message_id.h"

namespace velmora::compose {

struct PlainCopy {
  std::string_view from = {};
  std::string_view to = {};           // as typed
  std::string_view cc = {};           // trimmed here; no Cc line when that leaves nothing
  std::string_view subject = {};
  std::string_view message_id = {};   // "<…>"; empty: a new one on the domain of `from`
  std::string_view in_reply_to = {};  // no line when empty
  std::string_view references = {};   // no line when empty
  bool content_type_line = false;     // "Content-Type: text/plain; charset=UTF-8"
  std::string_view body = {};
};

// Lines end in CRLF; the body is not converted. Header values with non-ASCII text are encoded (RFC 2047);
// one with CR, LF or NUL is refused ("header {} contains CR, LF or NUL"), as is an id that is no msg-id.
Result<std::string> build_plain_copy(const PlainCopy& copy);

// "Tue, 15 Dec 2026 07:51:50 +0000".
std::string rfc2822_date_utc(std::chrono::system_clock::time_point t);

}  // namespace velmora::compose
