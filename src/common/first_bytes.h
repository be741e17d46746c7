#pragma once
// What the first bytes a server sent say of the way it speaks on that port: a TLS record, or a plain-text
// greeting. A connection that fails at its start is told apart by them: TLS begun with a server that greets
// in plain text, or plain text awaited from one that waits for TLS.
#include <string_view>

namespace velmora {

enum class FirstBytes {
  kUnknown,       // nothing, too little, or neither kind
  kTlsRecord,     // a TLS record's header (record type 20 to 23, version 3.x)
  kSmtpGreeting,  // an SMTP reply: three digits, then a blank or a hyphen
  kImapGreeting,  // "* OK", "* PREAUTH" or "* BYE"
};

// Reads the first bytes received (at least the 4 or 5 a TLS record header or a greeting needs).
FirstBytes classify_first_bytes(std::string_view bytes);

}  // namespace velmora
