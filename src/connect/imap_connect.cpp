/*
 * Opens a logged-in IMAP session in one pass: TCP connect, TLS handshake, a blocking pause, then
 * LOGIN, where the first failure ends the attempt with its own message. The retrying form repeats
 * that whole pass on a new socket, whatever the failure was, a refused password included. Both
 * block the calling thread, sleeps included.
 */
#include "connect/imap_connect.h"

#include <thread>

#include "common/log.h"
#include "connect/connect_texts.h"
#include "connect/connection_limit.h"

namespace velmora::imap {

Result<ImapSession> connect_to_imap(const ImapAccount& account, const ConnectOptions& options) {
  auto socket = TlsSocket::connect_tcp(account.imap_server, account.imap_port, options.timeouts.connect,
                                     options.timeouts.keepalive);
  if (!socket) return fail(fmt::format(connect_texts::kConnectTcp.pl, socket.error()));
  // The handshake's time limit starts here, after the TCP connect, so a slow connect does not eat
  // into it.
  if (auto ok = socket->handshake(account.imap_server, Clock::now() + options.timeouts.io); !ok)
    return fail(fmt::format(connect_texts::kConnectTls.pl, ok.error()));
  std::this_thread::sleep_for(options.pause_after_handshake);
  ImapSession session(std::move(*socket), options.timeouts);
  if (auto ok = session.login(account.email, account.password, options.login_limit); !ok) {
    // Read the kind before the session is destroyed on return; it alone separates a time-out from
    // a refusal.
    if (session.last_error_kind() == ImapErrorKind::timeout) {
      if (options.login_timeout_text) return fail(*options.login_timeout_text);
      // Whole seconds, rounded down: 30000 ms gives 30, 1500 ms gives 1.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.login_limit).count();
      return fail(fmt::format(connect_texts::kLoginTimedOut.pl, seconds, ok.error()));
    }
    return fail(fmt::format(connect_texts::kLogin.pl, ok.error()));
  }
  return session;
}

Result<ImapSession> connect_to_imap_with_retry(const ImapAccount& account, std::uint32_t max_attempts,
                                               const ConnectOptions& options) {
  std::string last_error;
  // With `max_attempts` 0 nothing is tried and the final message carries an empty last error.
  for (std::uint32_t attempt = 1; attempt <= max_attempts && attempt != 0; ++attempt) {
    if (attempt >= 2) {
      // 1000 ms before the second attempt, doubling after; the shift is capped so that it cannot overflow.
      std::uint64_t pause_ms = 1000ull << std::min<std::uint32_t>(attempt - 2, 30);
      // Attempt 3 logs retry 2 after 2000ms (1000 << 1).
      log::info("[IMAP] Retry attempt {} after {}ms delay", attempt - 1, pause_ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    auto session = connect_to_imap(account, options);
    if (session) return session;
    last_error = session.error();
    log::info("[IMAP] Connection attempt {} failed: {}", attempt, last_error);
    // Leaves before making room, so no watcher gives up its connection when no attempt follows.
    if (attempt == max_attempts) break;
    // The server holds as many of the user's connections as it allows: the background watchers give one
    // up for this command before the next attempt.
    if (is_connection_limit_refusal(last_error)) make_room_for(account);
  }
  return fail(fmt::format("Failed to connect to IMAP after {} attempts. Last error: {}", max_attempts, last_error));
}

}  // namespace velmora::imap
