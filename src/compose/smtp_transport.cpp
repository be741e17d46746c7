#include "compose/smtp_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/core.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/first_bytes.h"
#include "common/unique_fd.h"
#include "compose/compose_texts.h"

namespace velmora::compose {
namespace {

using Steady = std::chrono::steady_clock;

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// CURLM is the same type as CURL to the compiler: its deleter stands apart.
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SslFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one conversation saw of the server, and the message being read out.
struct Conversation {
  std::string_view data;
  std::size_t offset = 0;
  bool greeted = false;    // the server said something (its greeting, at first)
  bool logged_in = false;  // a 235 reply: the login was accepted
  bool refused_without_login = false;
  std::string last_refusal;  // the server's last 4xx or 5xx reply line, kept past the QUIT that follows it
  std::string partial;
  std::string first_record;  // the header of the first record the server sent to our TLS handshake
};

// Only what the server says is looked at; what we send (the login among it) is never kept.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* c = static_cast<Conversation*>(user);
  c->partial.append(data, size);
  std::size_t nl;
  while ((nl = c->partial.find('\n')) != std::string::npos) {
    std::string reply = c->partial.substr(0, nl);
    c->partial.erase(0, nl + 1);
    if (!reply.empty() && reply.back() == '\r') reply.pop_back();
    c->greeted = true;
    if (reply.starts_with("235")) c->logged_in = true;
    // A refusal counts until the server accepts something after it; the 221 to QUIT does not.
    if (reply.starts_with('4') || reply.starts_with('5')) c->last_refusal = std::move(reply);
    else if (!reply.starts_with("221")) c->last_refusal.clear();
  }
  return 0;
}

// Runs once the connection is set up (greeting, TLS, login) and before the transaction's first command.
// curl goes on without a login when the server offers no AUTH: such a server gets no MAIL FROM.
int before_transaction(void* user, char*, char*, int, int) {
  auto* c = static_cast<Conversation*>(user);
  if (c->logged_in) return CURL_PREREQFUNC_OK;
  c->refused_without_login = true;
  return CURL_PREREQFUNC_ABORT;
}

void keep_first_record(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  auto* c = static_cast<Conversation*>(arg);
  if (write_p || content_type != SSL3_RT_HEADER || !c->first_record.empty()) return;
  c->first_record.assign(static_cast<const char*>(buf), len);
}

// Every TLS handshake of the conversation keeps the first bytes the server answers it with.
CURLcode on_tls_context(CURL*, void* ctx, void* user) {
  SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(ctx), keep_first_record);
  SSL_CTX_set_msg_callback_arg(static_cast<SSL_CTX*>(ctx), user);
  return CURLE_OK;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Conversation*>(user);
  // Never without a login (the check before the transaction already stops it).
  if (!c->logged_in) {
    c->refused_without_login = true;
    return CURL_READFUNC_ABORT;
  }
  const std::size_t chunk = std::min(size * n, c->data.size() - c->offset);
  std::memcpy(buffer, c->data.data() + c->offset, chunk);
  c->offset += chunk;
  return chunk;
}

std::string host_for_url(const std::string& server) {
  // An IPv6 address goes in brackets.
  if (server.find(':') != std::string::npos && !server.starts_with("[")) return "[" + server + "]";
  return server;
}

std::unexpected<SmtpError> error(SmtpFailure kind, std::string text) {
  return std::unexpected(SmtpError{kind, std::move(text)});
}

int poll_ms(Steady::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

bool wait_fd(int fd, short events, Steady::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, poll_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Whether the server at `ip`:`port` answers a TLS ClientHello with a TLS record within `deadline`: only the
// hello goes out, and the connection is closed at the first bytes of the answer. Used when the server keeps
// silent where a plain-text greeting was awaited.
bool answers_tls(const std::string& ip, long port, const std::string& server_name, Steady::time_point deadline) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
  std::unique_ptr<addrinfo, SslFree> address(found);
  UniqueFd fd(::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) != 0) {
    int err = errno;
    socklen_t len = sizeof err;
    if (err != EINPROGRESS || !wait_fd(fd.get(), POLLOUT, deadline) ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      return false;
  }
  // The hello is made in memory and sent by hand, so that nothing here can raise SIGPIPE.
  std::unique_ptr<SSL_CTX, SslFree> ctx(SSL_CTX_new(TLS_client_method()));
  std::unique_ptr<SSL, SslFree> ssl(ctx ? SSL_new(ctx.get()) : nullptr);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || !in || !out) {
    BIO_free(in);
    BIO_free(out);
    return false;
  }
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, server_name.c_str(), &a4) != 1 && inet_pton(AF_INET6, server_name.c_str(), &a6) != 1)
    SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
  SSL_do_handshake(ssl.get());
  ERR_clear_error();
  char* hello = nullptr;
  const long size = BIO_get_mem_data(out, &hello);
  for (long sent = 0; sent < size;) {
    const ssize_t n = ::send(fd.get(), hello + sent, static_cast<std::size_t>(size - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && wait_fd(fd.get(), POLLOUT, deadline)) continue;
    return false;
  }
  std::string answer;
  while (answer.size() < 5 && wait_fd(fd.get(), POLLIN, deadline)) {
    char buf[5];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf - answer.size(), 0);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) break;
    if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  return classify_first_bytes(answer) == FirstBytes::kTlsRecord;
}

std::expected<std::unique_ptr<CURLU, CurlFree>, SmtpError> relay_url(const SmtpTransport& transport) {
  ensure_curl();
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  if (!url) return error(SmtpFailure::kTransport, "out of memory");
  const std::string host = host_for_url(transport.server);
  const std::string port = std::to_string(transport.port);
  if (auto rc = curl_url_set(url.get(), CURLUPART_SCHEME, transport.implicit_tls ? "smtps" : "smtp", 0); rc)
    return error(SmtpFailure::kTransport, curl_url_strerror(rc));
  if (auto rc = curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0); rc || transport.server.empty())
    return error(SmtpFailure::kTransport,
                 fmt::format("invalid host '{}': {}", transport.server, rc ? curl_url_strerror(rc) : "empty"));
  if (auto rc = curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0); rc || transport.port == 0)
    return error(SmtpFailure::kTransport,
                 fmt::format("invalid port {}: {}", transport.port, rc ? curl_url_strerror(rc) : "zero"));
  return url;
}

}  // namespace

std::expected<void, SmtpError> smtp_check(const SmtpTransport& transport) {
  auto url = relay_url(transport);
  if (!url) return std::unexpected(url.error());
  return {};
}

std::expected<void, SmtpError> smtp_send(const SmtpTransport& transport, const OutgoingMessage& message) {
  auto url = relay_url(transport);
  if (!url) return std::unexpected(url.error());

  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return error(SmtpFailure::kTransport, "out of memory");
  std::unique_ptr<curl_slist, CurlFree> recipients;
  for (const std::string& r : message.recipients) {
    curl_slist* next = curl_slist_append(recipients.get(), ("<" + r + ">").c_str());
    if (!next) return error(SmtpFailure::kTransport, "out of memory");
    recipients.release();
    recipients.reset(next);
  }
  Conversation conv;
  conv.data = message.bytes;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  const std::string from = "<" + message.sender + ">";

  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_CURLU, url->get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");  // mail never goes through an HTTP proxy of the environment
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
  if (!transport.implicit_tls) curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system trust store, as OpenSSL reads it, so that SSL_CERT_FILE and SSL_CERT_DIR apply here too.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(e, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  curl_easy_setopt(e, CURLOPT_USERNAME, transport.user.c_str());
  curl_easy_setopt(e, CURLOPT_PASSWORD, transport.password.c_str());
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(e, CURLOPT_READDATA, &conv);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.bytes.size()));
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);  // only to see the server's replies in on_debug
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &conv);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport.connect_limit.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(transport.total_limit.count()));

  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, before_transaction);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &conv);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &conv);

  // The conversation runs step by step so that a silent server can be looked at while curl waits for it.
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), e) != CURLM_OK) return error(SmtpFailure::kTransport, "out of memory");
  const auto start = Steady::now();
  std::optional<Steady::time_point> connected_at;
  bool probed = transport.implicit_tls;  // implicit TLS speaks first: there is no greeting to wait for
  bool speaks_tls = false;
  for (int running = 1;;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK || !running) break;
    int wait_ms = 1000;
    if (!probed && !conv.greeted) {
      char* ip = nullptr;
      curl_off_t connect_time = 0;
      curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_time);
      if (!connected_at && connect_time > 0 && ip && *ip) connected_at = Steady::now();
      if (connected_at) {
        const auto silent_until = *connected_at + kGreetingGrace;
        if (Steady::now() >= silent_until) {
          probed = true;
          long port = 0;
          curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
          const auto limit = std::min(Steady::now() + kTlsProbeLimit, start + transport.total_limit);
          speaks_tls = answers_tls(ip, port, transport.server, limit);
          if (speaks_tls) break;
        } else {
          wait_ms = std::min(wait_ms, std::max(1, poll_ms(silent_until)));
        }
      } else {
        wait_ms = 100;  // until the connection is made
      }
    }
    curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
  }
  // A conversation that did not come to its end (the loop stopped) is no success.
  CURLcode rc = CURLE_FAILED_INIT;
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued))
    if (m->msg == CURLMSG_DONE && m->easy_handle == e) rc = m->data.result;
  curl_multi_remove_handle(multi.get(), e);

  if (speaks_tls) return error(SmtpFailure::kSend, fmt::format(compose_texts::kSmtpPortSpeaksTls.pl, transport.port));
  if (rc == CURLE_OK) return {};
  if (rc == CURLE_OPERATION_TIMEDOUT) return error(SmtpFailure::kTimeout, errbuf.data());
  if (conv.refused_without_login)
    return error(SmtpFailure::kSend, "the server offers no authentication (AUTH); the message was not sent");
  std::string text = fmt::format("{} ({})", curl_easy_strerror(rc), static_cast<int>(rc));
  if (errbuf[0]) text += ": " + std::string(errbuf.data());
  // A refusal of the server (4xx or 5xx) says most about what went wrong.
  if (!conv.last_refusal.empty()) text += "; server: " + conv.last_refusal;
  // TLS begun with a server that greets in plain text: the port is one for STARTTLS (or none).
  if (transport.implicit_tls && classify_first_bytes(conv.first_record) == FirstBytes::kSmtpGreeting)
    text = fmt::format(compose_texts::kSmtpPortGreetsPlain.pl, transport.port, text);
  return error(SmtpFailure::kSend, std::move(text));
}

}  // namespace velmora::compose
