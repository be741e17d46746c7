#pragma once
// A TCP connection with TLS on it, for the IMAP client: every read and write waits at most until a deadline,
// and the server's certificate chain and name are always verified against the system trust store (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::imap {

using Clock = std::chrono::steady_clock;

// Why a socket operation failed, for callers that react to the kind (a time limit, a closed connection).
enum class IoError { none, timeout, closed, failed };

// TCP keepalive on every IMAP connection. A server that went away without a FIN (power lost, a NAT or
// firewall that forgot the connection) is otherwise never noticed on a connection that only waits, as one in
// IDLE does: with nothing sent for `idle`, the kernel probes every `interval` and fails the connection after
// `probes` unanswered probes, i.e. idle + interval * probes (2 minutes) after the last sign of the peer.
// The probes also keep NAT and firewall state of a quiet connection from expiring.
inline constexpr std::chrono::seconds kKeepAliveIdle{60};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr int kKeepAliveProbes = 4;

struct TcpKeepAlive {
  std::chrono::seconds idle = kKeepAliveIdle;
  std::chrono::seconds interval = kKeepAliveInterval;
  int probes = kKeepAliveProbes;
};

class TlsSocket {
 public:
  // Resolves the host and tries its addresses in turn until one accepts. A zero `timeout` leaves the limit to
  // the operating system. Keepalive is switched on with `keepalive`. The error is the operating system's message.
  static Result<TlsSocket> connect_tcp(const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds timeout, const TcpKeepAlive& keepalive = {});

  TlsSocket(TlsSocket&&) noexcept;
  TlsSocket& operator=(TlsSocket&&) noexcept;
  ~TlsSocket();

  // Runs the TLS handshake with `server_name` sent for name indication (unless it is an address) and verified
  // against the certificate. The error carries the TLS library's diagnostic and the verification failure.
  Result<void> handshake(const std::string& server_name, Clock::time_point deadline);

  // Reads at least one byte into `buffer` (appending). Fails with the kind in last_error().
  Result<void> read_some(std::string& buffer, Clock::time_point deadline);
  Result<void> write_all(std::string_view bytes, Clock::time_point deadline);

  IoError last_error() const { return last_error_; }
  void close();
  bool is_open() const;

 private:
  struct State;
  explicit TlsSocket(std::unique_ptr<State> state);
  Result<void> wait_io(bool for_write, Clock::time_point deadline);
  std::unique_ptr<State> state_;
  IoError last_error_ = IoError::none;
};

}  // namespace velmora::imap
