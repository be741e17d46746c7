#include "api/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

#include <fmt/core.h>
#include <httplib.h>

#include "api/test_ai.h"
#include "common/log.h"

namespace velmora::api {
namespace {

constexpr const char* kListenAddress = "127.0.0.1";

std::string bind_error_text(int error, std::uint16_t port) {
  if (error == 0) return fmt::format("nie można powiązać adresu {}:{}", kListenAddress, port);
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

}  // namespace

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

ApiServer::ApiServer(App& app, std::uint16_t port) : state_{app}, requested_port_(port) {}

ApiServer::~ApiServer() { stop(); }

Result<void> ApiServer::start() {
  std::lock_guard lock(mutex_);
  if (server_) return fail("API server already started");

  auto server = std::make_unique<httplib::Server>();
  server->set_address_family(AF_INET);
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a second process
  // bind the same port beside us instead of failing.
  server->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  // One request per connection: answers come before any body is read, and an unread body must never be
  // taken for a next request; a connection also never lingers after a malformed request.
  server->set_keep_alive_max_count(1);

  errno = 0;
  int port = requested_port_;
  bool bound = false;
  if (requested_port_ == 0) {
    port = server->bind_to_any_port(kListenAddress);
    bound = port > 0;
  } else {
    bound = server->bind_to_port(kListenAddress, requested_port_);
  }
  if (!bound) return fail(bind_error_text(errno, requested_port_));
  bound_port_ = static_cast<std::uint16_t>(port);

  // Every request is answered here, before the library reads a body or routes by its decoded path:
  // routing needs the raw path, and the Host check comes before anything else.
  auto hosts = accepted_hosts(bound_port_);
  ApiState* state = &state_;
  server->set_pre_routing_handler([state, hosts](const httplib::Request& req, httplib::Response& res) {
    ApiAnswer answer;
    try {
      const bool host_ok = req.get_header_value_count("Host") == 1 &&
                           std::find(hosts.begin(), hosts.end(), req.get_header_value("Host")) != hosts.end();
      if (host_ok && is_test_ai_target(req.target)) return test_ai_before_body(req, res);
      answer = host_ok ? route_request(*state, req.method, req.target) : ApiAnswer{421, {}};
    } catch (...) {
      answer = ApiAnswer{500, {}};
    }
    res.status = answer.status;
    if (answer.status == 405) res.set_header("Allow", "GET");
    if (!answer.body.empty()) res.set_content(std::move(answer.body), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });

  register_test_ai_route(*server, state_);
  httplib::Server* raw = server.get();
  listening_done_ = false;
  try {
    listener_ = std::thread([this, raw] {
      if (!raw->listen_after_bind())
        log::err("❌ Błąd uruchamiania API servera: {}", "obsługa połączeń przerwana");
      listening_done_ = true;
    });
  } catch (const std::system_error& e) {
    return fail(fmt::format("nie można uruchomić wątku serwera: {}", e.what()));
  }
  server_ = std::move(server);
  log::info("🌐 API Server uruchomiony na http://{}:{}", kListenAddress, bound_port_.load());
  return {};
}

void ApiServer::stop() {
  std::lock_guard lock(mutex_);
  if (!server_) return;
  // The library marks itself running only once its loop has begun; a stop before that would be lost.
  while (!server_->is_running() && !listening_done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  if (listener_.joinable()) listener_.join();
  server_.reset();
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
