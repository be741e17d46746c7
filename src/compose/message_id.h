#pragma once
// The identity of an outgoing message: its Message-ID, made once and carried by every copy of it (what the
// SMTP server receives, the copy filed in the Sent folder, the local row), and the In-Reply-To and References
// of a reply, taken from the stored mail it answers.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::compose {

// A msg-id longer than this is no identifier a reply can carry: a line of the header must stay within what
// SMTP servers take.
inline constexpr std::size_t kMaxMsgIdLength = 250;
// A reply names at most this many earlier messages: the first of the thread and the newest ones.
inline constexpr std::size_t kMaxReferences = 20;

// "<{32 hex digits}@{domain}>": 128 random bits from the system's CSPRNG on the domain of `sender` (an
// address, its domain in ASCII form). Nothing of the machine or the user goes in but that domain.
// Fails when the address has no usable domain.
Result<std::string> make_message_id(std::string_view sender);

struct MessageIds {
  std::string message_id;   // "<…>"; empty until the builder makes one
  std::string in_reply_to;  // "<…>", or empty when the message answers none
  std::string references;   // "<…> <…> …", or empty
};

// What a reply to `original` (a stored message, its header section at least) carries: In-Reply-To its
// Message-ID; References its References (else its In-Reply-To when that names one message) followed by
// its Message-ID. Nothing when the original has no well-formed Message-ID.
MessageIds reply_ids(std::string_view original);

// The msg-ids ("<…>", printable ASCII without blanks, at most kMaxMsgIdLength) of a header value, in order;
// anything else in it is left out.
std::vector<std::string> msg_ids(std::string_view value);

// Whether a header value we write is msg-ids alone, separated by one blank (exactly one id when `single`).
// Fails with "header {name} contains CR, LF or NUL" or "header {name} is not a list of message ids".
Result<void> check_msg_ids(std::string_view name, std::string_view value, bool single);

// A References or In-Reply-To value folded between its ids so that no line passes 78 characters; `name`
// is the header it goes in (its length counts on the first line). Lines are joined by CR LF and a blank.
std::string fold_ids(std::string_view name, std::string_view ids);

}  // namespace velmora::compose
