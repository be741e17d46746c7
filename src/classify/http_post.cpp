/*
 * Sends one JSON POST through libcurl and hands back the status and body, refusing first a request
 * that may not leave. The URL is parsed once into a libcurl URL object, the scheme and host read
 * from it decide whether a key may travel, and that same object then drives the transfer, so what
 * was checked is what is contacted. The check is also offered alone, without sending. Small owning
 * pointers release the libcurl handles on each early return, and one-time global setup precedes
 * the first transfer.
 */
#include "classify/http_post.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "classify/classify_texts.h"
#include "common/ascii.h"

namespace velmora {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Threads that arrive during the first call wait in call_once until the global setup is done.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Judges the text of the host alone, with no name lookup: another name that resolves to this
// machine is not loopback here. The copy lets the brackets of an IPv6 host go, as "[::1]" becomes
// "::1", which inet_pton can read.
bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (ascii_iequals(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Copies the part out, because libcurl allocates it and wants it back through curl_free. A part
// that is absent or unreadable comes back empty.
std::string url_part(CURLU* url, CURLUPart which) {
  char* part = nullptr;
  if (curl_url_get(url, which, &part, 0) != CURLUE_OK || !part) return {};
  std::string out(part);
  curl_free(part);
  return out;
}

struct ParsedUrl {
  Url handle;
  std::string scheme;  // lower case
  std::string host;
};

Result<ParsedUrl> parse_url(std::string_view url) {
  Url handle(curl_url());
  if (!handle) return fail("out of memory");
  const std::string text(url);
  // No guessing of a missing scheme: a URL must say how it is reached.
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return fail(fmt::format(classify_texts::kInvalidUrl.pl, curl_url_strerror(rc)));
  ParsedUrl out;
  // Both parts are read before the handle is moved into the result; after the move the local
  // pointer is null.
  out.scheme = ascii_lower(url_part(handle.get(), CURLUPART_SCHEME));
  out.host = url_part(handle.get(), CURLUPART_HOST);
  out.handle = std::move(handle);
  if (out.scheme != "http" && out.scheme != "https") return fail(fmt::format(classify_texts::kInvalidUrl.pl, classify_texts::kOnlyHttpAndHttps.pl));
  return out;
}

// Relies on parse_url having let through only http and https, so whatever is not https here is
// plain HTTP.
Result<void> check_parsed(const ParsedUrl& url) {
  if (url.scheme == "https") return {};
  if (is_loopback_host(url.host)) return {};
  return fail(std::string(classify_texts::kKeyOnlyEncrypted.pl));
}

// libcurl calls this for each piece of the body that arrives. Returning any count other than the
// one it was given would abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<void> check_key_transport(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return fail(parsed.error());
  return check_parsed(*parsed);
}

Result<HttpAnswer> http_post_json(const HttpPost& request) {
  init_curl_once();
  auto url = parse_url(request.url);
  if (!url) return fail(url.error());
  const bool plain_http = url->scheme == "http";
  if (request.carries_key)
    if (auto ok = check_parsed(*url); !ok) return fail(ok.error());

  // Everything the transfer points at outlives the handle.
  std::array<char, CURL_ERROR_SIZE> error{};
  HttpAnswer answer;
  List headers;
  for (const auto& line : request.headers) {
    // A line break would end the header early and start another one of the value's making. The value
    // (often a key) stays out of the text.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail(std::string(classify_texts::kLineBreakInHeader.pl));
    // The append returns null on failure and leaves the old list intact, still owned by `headers`.
    // On success it returns the head, usually the same pointer, so ownership is released before
    // the reset, which would otherwise free the list just extended.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return fail("out of memory");
    (void)headers.release();
    headers.reset(next);
  }
  // Sent at once: no waiting for "100 Continue" before the body.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    (void)headers.release();
    // Failure to append this line is not an error; the request then goes out with the headers
    // gathered so far.
    headers.reset(next);
  }

  Easy easy(curl_easy_init());
  if (!easy) return fail(std::string(classify_texts::kNoHttpClient.pl));
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url->handle.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which matters when several threads run
  // transfers.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps only this pointer, so the request must stay alive and unchanged until the
  // transfer ends. The explicit size lets the body hold NUL bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
  // The total includes connecting: with the defaults, a connect that takes 10 s leaves 110 s for
  // the rest. Zero sets no overall limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total.count()));
  // The trust store is OpenSSL's default one, which these variables may point elsewhere.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  // A key sent in clear to this machine must not take a detour through a proxy elsewhere.
  if (request.carries_key && plain_http) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

  // Redirects are not followed, as libcurl does so only on request: a 302 comes back as the
  // answer, and the headers go to no second host.
  const CURLcode rc = curl_easy_perform(h);
  // Read before the result is judged, because the status separates the two kinds of failure. Zero
  // means no response arrived, so the call fails; a timeout halfway through a 200 body returns
  // status 200, the partial body and body_error.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  if (rc != CURLE_OK) {
    std::string text = error[0] ? std::string(error.data()) : std::string(curl_easy_strerror(rc));
    if (answer.status == 0) return fail(std::move(text));
    answer.body_error = std::move(text);
  }
  // An HTTP error such as 401 is also a successful result here, so callers must look at the status
  // themselves.
  return answer;
}

// Looks the code up in a fixed table: 404 gives "404 Not Found", while 299, which has no entry,
// gives "299 <unknown status code>".
std::string status_with_reason(long status) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace velmora
