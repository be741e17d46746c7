#include "connect/imap_tls_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fmt/core.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/first_bytes.h"
#include "common/unique_fd.h"
#include "connect/connect_texts.h"

namespace velmora::imap {

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Every byte of a session leaves through send() with MSG_NOSIGNAL, so that a write to a connection the peer has
// closed or reset fails with EPIPE instead of raising SIGPIPE, which would end the process. OpenSSL writes on
// its own as well (an alert while it reads a broken record, a key update, close_notify), so the guard sits
// in the socket layer under every TLS call rather than around some of them.
int nosignal_write(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  errno = 0;
  ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  BIO_clear_retry_flags(b);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int nosignal_puts(BIO* b, const char* text) { return nosignal_write(b, text, static_cast<int>(std::strlen(text))); }

// OpenSSL's socket BIO with its write replaced; made once and kept for the life of the process.
const BIO_METHOD* nosignal_socket_method() {
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE");
    if (!m) return static_cast<BIO_METHOD*>(nullptr);
    if (BIO_meth_set_write(m, nosignal_write) != 1 || BIO_meth_set_puts(m, nosignal_puts) != 1 ||
        BIO_meth_set_read(m, BIO_meth_get_read(socket)) != 1 || BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket)) != 1 ||
        BIO_meth_set_create(m, BIO_meth_get_create(socket)) != 1 ||
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket)) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

// Remaining milliseconds for poll(), rounded up so that we never wake just before the deadline.
int poll_ms(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// The OpenSSL error queue of this thread as text, emptied.
std::string ssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

bool is_address(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Switches keepalive on with the given schedule; a value the kernel refuses is an error, never ignored, so
// that a watcher never waits on a connection it believes is watched.
Result<void> set_keepalive(int fd, const TcpKeepAlive& k) {
  const int on = 1;
  const int idle = static_cast<int>(std::max<std::int64_t>(k.idle.count(), 1));
  const int interval = static_cast<int>(std::max<std::int64_t>(k.interval.count(), 1));
  const int probes = std::max(k.probes, 1);
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
    return fail("cannot enable TCP keepalive: " + os_error(errno));
  return {};
}

// Keeps the header of the first record the server sent (`arg` is the text to fill): when the handshake
// fails, those bytes tell a plain-text greeting from a TLS server's answer.
void keep_first_record(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  auto* first = static_cast<std::string*>(arg);
  if (write_p || content_type != SSL3_RT_HEADER || !first->empty()) return;
  first->assign(static_cast<const char*>(buf), len);
}

}  // namespace

struct TlsSocket::State {
  UniqueFd fd;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  std::uint16_t port = 0;
  std::string first_record;  // the first bytes of the server's answer to the handshake
};

TlsSocket::TlsSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsSocket::TlsSocket(TlsSocket&&) noexcept = default;
TlsSocket& TlsSocket::operator=(TlsSocket&&) noexcept = default;
TlsSocket::~TlsSocket() { close(); }

bool TlsSocket::is_open() const { return state_ && state_->fd.get() >= 0; }


void TlsSocket::close() {
  if (!state_) return;
  if (state_->ssl && state_->fd.get() >= 0 && SSL_is_init_finished(state_->ssl.get())) {
    // A courtesy close_notify; the socket is non-blocking, so this never waits.
    ERR_clear_error();
    SSL_shutdown(state_->ssl.get());
    ERR_clear_error();
  }
  state_->ssl.reset();
  state_->ctx.reset();
  state_->fd.reset();
}

Result<TlsSocket> TlsSocket::connect_tcp(const std::string& host, std::uint16_t port,
                                         std::chrono::milliseconds timeout, const TcpKeepAlive& keepalive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? os_error(errno) : std::string(gai_strerror(rc));
    return fail("failed to resolve " + host + ": " + text);
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  std::string last_error = "no address found";
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (fd.get() < 0) {
      last_error = os_error(errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = os_error(errno);
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      auto deadline = Clock::now() + timeout;
      int ready;
      do {
        ready = ::poll(&p, 1, timeout.count() > 0 ? poll_ms(deadline) : -1);
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        last_error = os_error(ETIMEDOUT);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (ready < 0) {
        err = errno;
      } else if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
      if (err != 0) {
        last_error = os_error(err);
        continue;
      }
    }
    if (auto ok = set_keepalive(fd.get(), keepalive); !ok) return fail(ok.error());
    auto state = std::make_unique<State>();
    state->fd = std::move(fd);
    state->port = port;
    return TlsSocket(std::move(state));
  }
  return fail(last_error);
}

Result<void> TlsSocket::wait_io(bool for_write, Clock::time_point deadline) {
  pollfd p{state_->fd.get(), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    int ms = poll_ms(deadline);
    if (ms == 0) {
      last_error_ = IoError::timeout;
      return fail("timed out waiting for the server");
    }
    int ready = ::poll(&p, 1, ms);
    if (ready > 0) return {};  // readable, writable or an error that the next TLS call reports
    if (ready < 0 && errno != EINTR) {
      last_error_ = IoError::failed;
      return fail(os_error(errno));
    }
  }
}

Result<void> TlsSocket::handshake(const std::string& server_name, Clock::time_point deadline) {
  last_error_ = IoError::failed;
  if (!is_open()) return fail("connection is closed");
  if (server_name.empty()) return fail("no server name to verify");
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail("cannot create TLS context: " + ssl_errors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // The system trust store; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR here. Verification has no off switch.
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
    return fail("cannot load the system trust store: " + ssl_errors());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return fail("cannot create TLS session: " + ssl_errors());
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const BIO_METHOD* method = nosignal_socket_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return fail("cannot attach TLS: " + ssl_errors());
  BIO_set_fd(bio, state_->fd.get(), BIO_NOCLOSE);
  SSL_set_bio(ssl.get(), bio, bio);  // the session owns the BIO from here
  if (is_address(server_name)) {
    // Name indication carries host names only; an address is checked against the certificate's IP entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), server_name.c_str()) != 1)
      return fail("invalid server address");
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl.get(), server_name.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), server_name.c_str()) != 1)
      return fail("invalid server name: " + ssl_errors());
  }
  state_->first_record.clear();
  SSL_set_msg_callback(ssl.get(), keep_first_record);
  SSL_set_msg_callback_arg(ssl.get(), &state_->first_record);
  state_->ctx = std::move(ctx);
  state_->ssl = std::move(ssl);
  SSL* s = state_->ssl.get();
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(s);
    if (rc == 1) {
      last_error_ = IoError::none;
      return {};
    }
    int err = SSL_get_error(s, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto ok = wait_io(err == SSL_ERROR_WANT_WRITE, deadline); !ok) {
        close();
        return fail("TLS handshake: " + ok.error());
      }
      continue;
    }
    int saved_errno = errno;
    std::string detail = ssl_errors();
    long verify = SSL_get_verify_result(s);
    if (verify != X509_V_OK) {
      detail += (detail.empty() ? "" : " ");
      detail += "(certificate verification failed: " + std::string(X509_verify_cert_error_string(verify)) + ")";
    }
    if (detail.empty()) {
      detail = err == SSL_ERROR_SYSCALL && saved_errno != 0 ? os_error(saved_errno)
                                                            : std::string("connection closed during handshake");
    }
    const bool plain_greeting = classify_first_bytes(state_->first_record) == FirstBytes::kImapGreeting;
    const std::uint16_t port = state_->port;
    close();
    // A server that greets in plain text is one that speaks IMAP without TLS on this port: say so, and
    // what to change, in front of the TLS library's words.
    if (plain_greeting)
      return fail(fmt::format(connect_texts::kPlainImapPort.pl, port, "TLS handshake failed: " + detail));
    return fail("TLS handshake failed: " + detail);
  }
}

Result<void> TlsSocket::read_some(std::string& buffer, Clock::time_point deadline) {
  if (!is_open() || !state_->ssl) {
    last_error_ = IoError::closed;
    return fail("connection is closed");
  }
  SSL* s = state_->ssl.get();
  char chunk[16384];
  for (;;) {
    std::size_t n = 0;
    ERR_clear_error();
    int rc = SSL_read_ex(s, chunk, sizeof chunk, &n);
    if (rc == 1) {
      buffer.append(chunk, n);
      last_error_ = IoError::none;
      return {};
    }
    int err = SSL_get_error(s, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto ok = wait_io(err == SSL_ERROR_WANT_WRITE, deadline); !ok) return ok;
      continue;
    }
    int saved_errno = errno;
    if (err == SSL_ERROR_ZERO_RETURN ||
        (err == SSL_ERROR_SYSCALL && (saved_errno == 0 || saved_errno == ECONNRESET || saved_errno == EPIPE)) ||
        (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      ERR_clear_error();
      last_error_ = IoError::closed;
      return fail("connection closed by the server");
    }
    last_error_ = IoError::failed;
    std::string detail = ssl_errors();
    if (detail.empty()) detail = os_error(saved_errno);
    return fail("read failed: " + detail);
  }
}

Result<void> TlsSocket::write_all(std::string_view bytes, Clock::time_point deadline) {
  if (!is_open() || !state_->ssl) {
    last_error_ = IoError::closed;
    return fail("connection is closed");
  }
  SSL* s = state_->ssl.get();
  while (!bytes.empty()) {
    std::size_t n = 0;
    ERR_clear_error();
    int rc = SSL_write_ex(s, bytes.data(), bytes.size(), &n);
    if (rc == 1) {
      bytes.remove_prefix(n);
      continue;
    }
    int err = SSL_get_error(s, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto ok = wait_io(err == SSL_ERROR_WANT_WRITE, deadline); !ok) return ok;
      continue;
    }
    int saved_errno = errno;
    if (err == SSL_ERROR_ZERO_RETURN ||
        (err == SSL_ERROR_SYSCALL && (saved_errno == EPIPE || saved_errno == ECONNRESET || saved_errno == 0))) {
      ERR_clear_error();
      last_error_ = IoError::closed;
      return fail("connection closed by the server");
    }
    last_error_ = IoError::failed;
    std::string detail = ssl_errors();
    if (detail.empty()) detail = os_error(saved_errno);
    return fail("write failed: " + detail);
  }
  last_error_ = IoError::none;
  return {};
}

}  // namespace velmora::imap
