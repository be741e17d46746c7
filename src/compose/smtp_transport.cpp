#include "compose/smtp_transport.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace velmora::compose {
namespace {

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one conversation saw of the server, and the message being read out.
struct Conversation {
  std::string_view data;
  std::size_t offset = 0;
  bool logged_in = false;  // a 235 reply: the login was accepted
  bool refused_without_login = false;
  std::string last_refusal;  // the server's last 4xx or 5xx reply line, kept past the QUIT that follows it
  std::string partial;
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
    if (reply.starts_with("235")) c->logged_in = true;
    // A refusal counts until the server accepts something after it; the 221 to QUIT does not.
    if (reply.starts_with('4') || reply.starts_with('5')) c->last_refusal = std::move(reply);
    else if (!reply.starts_with("221")) c->last_refusal.clear();
  }
  return 0;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Conversation*>(user);
  // curl goes on without a login when the server offers no AUTH; the message must not go out then.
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

  const CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) return {};
  if (rc == CURLE_OPERATION_TIMEDOUT) return error(SmtpFailure::kTimeout, errbuf.data());
  if (conv.refused_without_login)
    return error(SmtpFailure::kSend, "the server offers no authentication (AUTH); the message was not sent");
  std::string text = fmt::format("{} ({})", curl_easy_strerror(rc), static_cast<int>(rc));
  if (errbuf[0]) text += ": " + std::string(errbuf.data());
  // A refusal of the server (4xx or 5xx) says most about what went wrong.
  if (!conv.last_refusal.empty()) text += "; server: " + conv.last_refusal;
  return error(SmtpFailure::kSend, std::move(text));
}

}  // namespace velmora::compose
