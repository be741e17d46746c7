#pragma once
// Delivering one built message over SMTP with libcurl: implicit TLS, or STARTTLS that must succeed; the
// server's certificate and name always verified; a login always made (a server that offers none is refused
// before the transaction starts). A TLS mode the port does not speak is told as such, at the first bytes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "compose/compose_attachments.h"

namespace velmora::compose {

struct SmtpTransport {
  std::string server;  // host name or address; also the name the certificate must carry
  std::uint16_t port = 465;
  bool implicit_tls = true;  // false: STARTTLS required
  std::string user;
  std::string password;  // sent only in the login; appears in no text
  std::chrono::milliseconds total_limit{30000};  // the whole conversation
  std::chrono::milliseconds connect_limit{30000};
};

// For STARTTLS, how long a connected server may stay silent before the port is asked whether it speaks TLS
// from the first byte (a server that greets slowly is only asked, never hurried), and how long that asking
// may take.
inline constexpr std::chrono::milliseconds kGreetingGrace{3000};
inline constexpr std::chrono::milliseconds kTlsProbeLimit{5000};

enum class SmtpFailure {
  kTransport,  // the relay cannot be set up (a host or port curl cannot use)
  kTimeout,    // the total limit ran out
  kSend,       // the conversation failed: connection, TLS, STARTTLS, login, envelope, data
};

struct SmtpError {
  SmtpFailure kind;
  std::string text;  // the client's error with the server's last refusal, when there was one
};

// Whether the relay can be set up at all (host and port), before anything is built or sent.
std::expected<void, SmtpError> smtp_check(const SmtpTransport& transport);

std::expected<void, SmtpError> smtp_send(const SmtpTransport& transport, const OutgoingMessage& message);

}  // namespace velmora::compose
