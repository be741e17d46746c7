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

class TlsSocket {
 public:
  // Resolves the host and tries its addresses in turn until one accepts. A zero `timeout` leaves the limit to
  // the operating system. The error is the operating system's message.
  static Result<TlsSocket> connect_tcp(const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds timeout);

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
