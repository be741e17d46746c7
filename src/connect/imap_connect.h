#pragma once
// Opening an authenticated IMAP session for an account: TCP, TLS with the server's name verified, a short
// pause, LOGIN under a time limit; and the retrying form that every synchronising caller uses.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "connect/connect_texts.h"
#include "connect/imap_client.h"

namespace velmora::imap {

// Attempts of every retried session (the synchronisation, the body on demand, the moves, the watchers).
inline constexpr std::uint32_t kConnectAttempts = 3;
// Pauses after the TLS handshake: the usual one, and the longer one the folder list and discovery give.
inline constexpr std::chrono::milliseconds kPauseAfterHandshake{500};
inline constexpr std::chrono::milliseconds kFolderPauseAfterHandshake{1000};
// What a session that words its own LOGIN time-out says (every one but the retrying connector).
inline constexpr std::string_view kLoginTimeoutText = connect_texts::kLoginTimeout.pl;

// What a connection needs of an account. The password is sent only in LOGIN and appears in no text.
struct ImapAccount {
  std::string email;  // the LOGIN user name
  std::string password;
  std::string imap_server;  // host name or address; also the name the certificate must carry
  std::uint16_t imap_port = 993;
};

struct ConnectOptions {
  std::chrono::milliseconds pause_after_handshake = kPauseAfterHandshake;
  std::chrono::milliseconds login_limit{30000};
  ImapTimeouts timeouts;
  // Replaces "Błąd logowania IMAP (timeout 30s): {}" when LOGIN runs out of time (the mail list fetch
  // words its own).
  std::optional<std::string> login_timeout_text;
};

// One attempt. Errors: "Błąd połączenia TCP: {}", "Błąd połączenia TLS: {}",
// "Błąd logowania IMAP (timeout 30s): {}", "Błąd logowania IMAP: {}".
Result<ImapSession> connect_to_imap(const ImapAccount& account, const ConnectOptions& options = {});

// Up to `max_attempts` attempts, pausing 1 s, 2 s, 4 s, ... between them; each failure is logged on stdout.
// Fails with "Failed to connect to IMAP after {} attempts. Last error: {}".
Result<ImapSession> connect_to_imap_with_retry(const ImapAccount& account, std::uint32_t max_attempts,
                                               const ConnectOptions& options = {});

}  // namespace velmora::imap
