#pragma once
// The loopback HTTP API: one listener on 127.0.0.1, answering only requests addressed to a loopback
// name with the server's own port (anything else could be a rebound DNS name), then only clients run
// by the same OS user as the application, with no cross-origin access. Requests are read by our own
// accept loop (http_listener.h) and parsed and answered by the server library.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers.h"
#include "api/http_listener.h"
#include "core/app.h"
#include "common/result.h"

namespace velmora::api {

class ApiRouter;

inline constexpr std::uint16_t kDefaultApiPort = 3001;

// The router's state: the application handle, shared unchanged by every request.
struct ApiState {
  App& app;
};

// The Host values a request must carry for the server on `port`.
std::vector<std::string> accepted_hosts(std::uint16_t port);

// The answer to one request given its method and raw target (path and query, still percent-encoded).
ApiAnswer route_request(const ApiState& state, std::string_view method, std::string_view target);

class ApiServer {
 public:
  // `app` must outlive this object. Port 0 takes a free port (tests); the accepted Host values follow
  // the port actually bound.
  explicit ApiServer(App& app, std::uint16_t port = kDefaultApiPort, ListenerLimits limits = {});
  ~ApiServer();  // stop()
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds 127.0.0.1 and starts serving on threads of its own; the bind failure's text otherwise.
  // Starting a running server fails.
  Result<void> start();
  // Stops accepting, lets the requests in progress finish, and joins every thread. Idempotent.
  void stop();

  // The bound port (0 before a successful start).
  std::uint16_t port() const { return bound_port_.load(); }

 private:
  ApiState state_;
  std::uint16_t requested_port_;
  ListenerLimits limits_;
  std::atomic<std::uint16_t> bound_port_{0};
  std::mutex mutex_;
  std::unique_ptr<ApiRouter> router_;
  std::unique_ptr<HttpListener> listener_;
};

// Starts the application's API server once (later calls do nothing) and returns at once; a failed
// bind is written to standard error and the application goes on without the API.
void start_api_server(App& app, std::uint16_t port = kDefaultApiPort);
// Stops the server started by start_api_server, if any.
void stop_api_server();

}  // namespace velmora::api
