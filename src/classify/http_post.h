#pragma once
// One JSON POST to an AI provider over libcurl: system proxy settings honoured, certificate and host
// checks on, bounded time. Internal to the classifiers.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora {

// How long a provider may take: to connect, and for the whole exchange. Running out is an ordinary
// failure of the request.
struct ProviderLimits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds total{120'000};
};

struct HttpAnswer {
  long status = 0;                        // the HTTP status received
  std::string body;                       // what arrived of the body
  std::optional<std::string> body_error;  // set when the body could not be read to its end
};

struct HttpPost {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // The request carries a secret: it may only travel over HTTPS, or over plain HTTP to this machine.
  bool carries_key = false;
  ProviderLimits limits;
};

// Sends the request. A header line holding CR, LF or NUL is refused before anything is sent. Fails with
// a text for a request that could not be sent or got no status line;
// once a status arrived the answer is given, with `body_error` when the rest of the body failed.
Result<HttpAnswer> http_post_json(const HttpPost& request);

// Whether a secret may be sent to `url`: HTTPS to any host, or HTTP to 127.0.0.0/8, ::1 or "localhost".
// Fails with the refusal text, or with the reason the URL cannot be read.
Result<void> check_key_transport(std::string_view url);

// "401 Unauthorized": the status with its standard reason phrase ("<unknown status code>" without one).
std::string status_with_reason(long status);

}  // namespace velmora
