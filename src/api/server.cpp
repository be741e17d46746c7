#include "api/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/core.h>
#include <httplib.h>

#include "api/assistant_route.h"
#include "api/peer_owner.h"
#include "common/log.h"

namespace velmora::api {
namespace {

constexpr const char* kListenAddress = "127.0.0.1";

void address_text(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  ip.clear();
  port = -1;
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    if (inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text))) ip = text;
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    if (inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text))) ip = text;
    port = ntohs(a.sin6_port);
  }
}

// The server library's view of one request: it reads what the accept loop received (and, for a body,
// the socket until the request's deadline) and writes the response into memory, which the loop sends.
class ExchangeStream final : public httplib::Stream {
 public:
  ExchangeStream(IncomingRequest& request, std::string& out) : request_(request), out_(out) {}

  bool is_readable() const override { return request_.wait_readable(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override { return request_.read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_text(request_.peer(), ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_text(request_.local(), ip, port); }
  socket_t socket() const override { return request_.fd(); }

 private:
  IncomingRequest& request_;
  std::string& out_;
};

// Whether the client's socket belongs to the OS user that runs us; unknown counts as another user.
bool peer_is_our_user(const httplib::Request& req) {
  auto peer = endpoint_from_text(req.remote_addr, req.remote_port);
  auto ours = endpoint_from_text(req.local_addr, req.local_port);
  if (!peer || !ours) return false;
  auto owner = peer_socket_owner(*peer, *ours);
  return owner && *owner == ::geteuid();
}

}  // namespace

// The server library used for what it does well, parsing a request and writing its answer; our own
// loop does every wait on the client.
class ApiRouter final : public httplib::Server {
 public:
  ApiRouter(const ApiState& state, std::uint16_t port) {
    // Every request is answered here, before the library reads a body or routes by its decoded path:
    // routing needs the raw path; the Host check comes first, then the check of the client's user.
    set_pre_routing_handler([&state, hosts = accepted_hosts(port)](const httplib::Request& req, httplib::Response& res) {
      ApiAnswer answer;
      try {
        const bool host_ok = req.get_header_value_count("Host") == 1 &&
                             std::find(hosts.begin(), hosts.end(), req.get_header_value("Host")) != hosts.end();
        if (!host_ok) answer = ApiAnswer{421, {}};
        else if (!peer_is_our_user(req)) answer = another_user_refused();
        else if (is_test_ai_target(req.target)) return test_ai_before_body(req, res);
        else answer = route_request(state, req.method, req.target);
      } catch (...) {
        answer = ApiAnswer{500, {}};
      }
      res.status = answer.status;
      if (answer.status == 405) res.set_header("Allow", "GET");
      if (!answer.body.empty()) res.set_content(std::move(answer.body), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
    register_test_ai_route(*this, state);
  }

  std::string serve(IncomingRequest& request) {
    std::string out;
    ExchangeStream stream(request, out);
    bool connection_closed = false;
    // One request per connection: an unread body is never taken for a next request, and a connection
    // never lingers after a malformed one.
    process_request(stream, /*close_connection=*/true, connection_closed, nullptr);
    return out;
  }
};

std::vector<std::string> accepted_hosts(std::uint16_t port) {
  return {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port), fmt::format("[::1]:{}", port)};
}

ApiAnswer route_request(const ApiState& state, std::string_view method, std::string_view target) {
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  enum class Route { kNone, kHealth, kMails, kMailById, kAllMails, kMailboxes, kAccounts };
  constexpr std::string_view kMailPrefix = "/api/mails/";
  Route route = Route::kNone;
  std::string_view id_segment;
  if (path == "/api/health") route = Route::kHealth;
  else if (path == "/api/mails") route = Route::kMails;
  else if (path == "/api/mails/all") route = Route::kAllMails;  // the fixed segment wins over an id
  else if (path == "/api/mailboxes") route = Route::kMailboxes;
  else if (path == "/api/accounts") route = Route::kAccounts;
  else if (path.starts_with(kMailPrefix)) {
    id_segment = path.substr(kMailPrefix.size());
    if (!id_segment.empty() && id_segment.find('/') == std::string_view::npos) route = Route::kMailById;
  }

  if (route == Route::kNone) return ApiAnswer{404, {}};
  if (method != "GET") return ApiAnswer{405, {}};

  switch (route) {
    case Route::kHealth: return health_check();
    case Route::kMails: return get_mails(state.app, query);
    case Route::kMailById: return get_mail_by_id(state.app, percent_decode(id_segment, false));
    case Route::kAllMails: return get_all_mails(state.app);
    case Route::kMailboxes: return get_mailboxes(state.app);
    case Route::kAccounts: return get_accounts(state.app);
    case Route::kNone: break;
  }
  return ApiAnswer{404, {}};
}

ApiServer::ApiServer(App& app, std::uint16_t port, ListenerLimits limits)
    : state_{app}, requested_port_(port), limits_(limits) {}

ApiServer::~ApiServer() { stop(); }

Result<void> ApiServer::start() {
  std::lock_guard lock(mutex_);
  if (listener_) return fail("API server already started");

  auto listening = bind_loopback_listener(requested_port_);
  if (!listening) return fail(listening.error());
  const std::uint16_t port = bound_port_of(listening->get());

  auto router = std::make_unique<ApiRouter>(state_, port);
  ApiRouter* raw = router.get();
  auto listener = std::make_unique<HttpListener>(std::move(*listening), limits_,
                                                 [raw](IncomingRequest& request) { return raw->serve(request); });
  if (auto started = listener->start(); !started) return fail(started.error());
  router_ = std::move(router);
  listener_ = std::move(listener);
  bound_port_ = port;
  log::info("🌐 API Server uruchomiony na http://{}:{}", kListenAddress, port);
  return {};
}

void ApiServer::stop() {
  std::lock_guard lock(mutex_);
  if (!listener_) return;
  listener_->stop();
  listener_.reset();
  router_.reset();
}

namespace {

std::mutex g_api_mutex;
std::unique_ptr<ApiServer> g_api_server;
bool g_api_started = false;

}  // namespace

void start_api_server(App& app, std::uint16_t port) {
  std::lock_guard lock(g_api_mutex);
  if (g_api_started) return;
  g_api_started = true;
  auto server = std::make_unique<ApiServer>(app, port);
  if (auto started = server->start(); !started) {
    log::err("❌ Błąd uruchamiania API servera: {}", started.error());
    return;
  }
  g_api_server = std::move(server);
}

void stop_api_server() {
  std::unique_ptr<ApiServer> server;
  {
    std::lock_guard lock(g_api_mutex);
    server = std::move(g_api_server);
  }
  if (server) server->stop();
}

}  // namespace velmora::api
