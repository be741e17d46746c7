#pragma once
// The short plain-text message that is filed by IMAP APPEND as the copy of a sent mail and as a draft:
// fixed header lines, an empty line, the body (UTF-8 text, its lines ending in CR LF).
#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"
#include "compose/message_id.h"

namespace velmora::compose {

struct PlainCopy {
  std::string_view from = {};
  std::string_view to = {};           // as typed: addresses separated by commas or semicolons
  std::string_view cc = {};           // trimmed here; no Cc line when that leaves nothing
  std::string_view subject = {};
  std::string_view message_id = {};   // "<…>"; empty: a new one on the domain of `from`
  std::string_view in_reply_to = {};  // no line when empty
  std::string_view references = {};   // no line when empty
  std::string_view body = {};
};

// Lines end in CRLF; the body keeps its text, in the transfer encoding its bytes allow (7bit, 8bit, or
// quoted-printable for a line too long for mail). Recipients are written as the list of their mailboxes when
// each piece is one. Header values with non-ASCII text are encoded (RFC 2047); one with CR, LF or NUL is
// refused ("header {} contains CR, LF or NUL"), as is an id that is no msg-id.
Result<std::string> build_plain_copy(const PlainCopy& copy);

// "Tue, 15 Dec 2026 07:51:50 +0000".
std::string rfc2822_date_utc(std::chrono::system_clock::time_point t);

}  // namespace velmora::compose
