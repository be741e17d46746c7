#include "peers/imap_fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::peers {

struct ImapFaultProxy::Tls {
  SSL_CTX* server = nullptr;  // towards the client under test
  SSL_CTX* client = nullptr;  // towards the real server, which is ours: no verification needed
  ~Tls() {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
};

namespace {

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

bool write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads what is there; false when the peer went away.
bool read_some(SSL* ssl, std::string& into) {
  char buf[16384];
  int n = SSL_read(ssl, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Where the first literal's bytes start in `text` ("{n}\r\n" just before), and its size.
std::optional<std::pair<std::size_t, std::size_t>> first_literal(const std::string& text) {
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    std::size_t close = text.find("}\r\n", open);
    if (close == std::string::npos) return std::nullopt;
    std::string digits = text.substr(open + 1, close - open - 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    return std::make_pair(close + 3, static_cast<std::size_t>(std::stoull(digits)));
  }
  return std::nullopt;
}

// Follows the server's answers as they pass, literals included, so that an answer the proxy makes itself
// can go between two of them and never into the middle of one.
class AnswerBoundaries {
 public:
  // Where each answer that ends in `bytes` ends (just past its CRLF), with its tag ("*" when untagged).
  std::vector<std::pair<std::size_t, std::string>> feed(std::string_view bytes) {
    std::vector<std::pair<std::size_t, std::string>> ends;
    for (std::size_t i = 0; i < bytes.size();) {
      if (literal_left_ > 0) {
        const std::size_t n = std::min(literal_left_, bytes.size() - i);
        literal_left_ -= n;
        i += n;
        continue;
      }
      line_ += bytes[i++];
      if (!line_.ends_with("\r\n")) continue;
      if (tag_.empty()) tag_ = line_.substr(0, line_.find_first_of(" \r"));
      if (auto size = literal_at_end()) {
        literal_left_ = *size;  // the answer goes on after the literal
      } else {
        ends.emplace_back(i, std::exchange(tag_, {}));
      }
      line_.clear();
    }
    return ends;
  }
  // Nothing of an answer has passed that has not ended.
  bool between() const { return literal_left_ == 0 && line_.empty() && tag_.empty(); }

 private:
  // The size of the literal a line ends with ("{n}" or "{n+}" before the CRLF).
  std::optional<std::size_t> literal_at_end() const {
    std::string_view text(line_.data(), line_.size() - 2);
    if (!text.ends_with('}')) return std::nullopt;
    const std::size_t open = text.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(open + 1, text.size() - open - 2);
    if (digits.ends_with('+')) digits.remove_suffix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return static_cast<std::size_t>(std::stoull(std::string(digits)));
  }

  std::size_t literal_left_ = 0;
  std::string line_;  // the answer's current line outside its literals, so far
  std::string tag_;   // the tag of the answer under way
};

}  // namespace

Result<std::unique_ptr<ImapFaultProxy>> ImapFaultProxy::start(const CertAndKey& cert, std::uint16_t upstream_port) {
  std::unique_ptr<ImapFaultProxy> proxy(new ImapFaultProxy());
  proxy->upstream_port_ = upstream_port;
  proxy->tls_ = std::make_shared<Tls>();
  proxy->tls_->server = SSL_CTX_new(TLS_server_method());
  proxy->tls_->client = SSL_CTX_new(TLS_client_method());
  if (!proxy->tls_->server || !proxy->tls_->client ||
      SSL_CTX_use_certificate_chain_file(proxy->tls_->server, cert.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(proxy->tls_->server, cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
    return fail("cannot load the proxy's certificate");
  SSL_CTX_set_verify(proxy->tls_->client, SSL_VERIFY_NONE, nullptr);
  proxy->listen_fd_ = listen_loopback(proxy->port_);
  if (proxy->listen_fd_ < 0) return fail("the proxy cannot listen");
  proxy->thread_ = std::thread([p = proxy.get()] { p->serve(); });
  return proxy;
}

ImapFaultProxy::~ImapFaultProxy() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections = std::move(connections_);
  }
  for (std::thread& t : connections) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ImapFaultProxy::arm(ProxyFault fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
  seen_ = 0;
  struck_ = false;
}

bool ImapFaultProxy::struck() const {
  std::lock_guard lock(mutex_);
  return struck_;
}

std::vector<std::string> ImapFaultProxy::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void ImapFaultProxy::strip_response_code(std::string code) {
  std::lock_guard lock(mutex_);
  stripped_code_ = std::move(code);
}

std::string ImapFaultProxy::filter_answer(std::string bytes) const {
  std::string code;
  {
    std::lock_guard lock(mutex_);
    code = stripped_code_;
  }
  if (code.empty()) return bytes;
  const std::string open = "[" + code + " ";
  for (std::size_t at = bytes.find(open); at != std::string::npos; at = bytes.find(open, at)) {
    std::size_t close = bytes.find(']', at);
    if (close == std::string::npos) break;
    if (close + 1 < bytes.size() && bytes[close + 1] == ' ') ++close;
    bytes.erase(at, close + 1 - at);
  }
  return bytes;
}

void ImapFaultProxy::blackhole_open_connections() { ++blackhole_epoch_; }

std::optional<ProxyFault::Kind> ImapFaultProxy::check(const std::string& line) {
  std::lock_guard lock(mutex_);
  commands_.push_back(line);
  if (!fault_ || struck_) return std::nullopt;
  const std::size_t sp = line.find(' ');
  if (sp == std::string::npos || line.find(fault_->command, sp + 1) == std::string::npos) return std::nullopt;
  if (++seen_ < fault_->occurrence) return std::nullopt;
  struck_ = true;
  return fault_->kind;
}

void ImapFaultProxy::serve() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      relay(fd);
      ::close(fd);
    });
  }
}

void ImapFaultProxy::swallow(SSL* client, int client_fd, SSL* server, int server_fd) {
  // Both sides are read and dropped, so that TCP keeps acknowledging; a server that closes meanwhile is not
  // passed on. It ends when the client gives up (or the proxy stops).
  bool server_open = true;
  while (!stop_) {
    pollfd p[2] = {{client_fd, POLLIN, 0}, {server_open ? server_fd : -1, POLLIN, 0}};
    const bool buffered = SSL_pending(client) > 0 || (server_open && SSL_pending(server) > 0);
    if (!buffered && ::poll(p, 2, 50) <= 0) continue;
    std::string bytes;
    if (SSL_pending(client) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)))
      if (!read_some(client, bytes)) return;
    if (server_open && (SSL_pending(server) > 0 || (p[1].revents & (POLLIN | POLLHUP | POLLERR))))
      if (!read_some(server, bytes)) server_open = false;
  }
}

void ImapFaultProxy::relay(int client_fd) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  timeval tv{10, 0};
  ::setsockopt(client_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(client_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SslPtr client(SSL_new(tls_->server), &SSL_free);
  SSL_set_fd(client.get(), client_fd);
  if (SSL_accept(client.get()) != 1) {
    ERR_clear_error();
    return;
  }
  int server_fd = connect_loopback(upstream_port_);
  if (server_fd < 0) return;
  ::setsockopt(server_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(server_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SslPtr server(SSL_new(tls_->client), &SSL_free);
  SSL_set_fd(server.get(), server_fd);
  if (SSL_connect(server.get()) != 1) {
    ERR_clear_error();
    ::close(server_fd);
    return;
  }

  const int epoch = blackhole_epoch_;
  std::string from_client;  // bytes of a line not yet complete
  std::string from_server;  // after a drop fault struck: the answer seen so far
  bool silent = false;
  bool cutting = false;
  std::size_t cut_sent = 0;
  bool done = false;
  // The proxy's own NO goes to the client as a server's would: once the commands sent before the struck one
  // are answered, between two answers. Pipelined commands are still being answered when it strikes.
  AnswerBoundaries answers;
  std::string last_tag;       // of the last command line forwarded
  bool last_answered = true;  // the server has answered it
  std::string answer_after;   // the NO waits for the answer of this tag
  std::optional<std::string> held_no;
  while (!done && !stop_) {
    if (blackhole_epoch_ != epoch) {
      swallow(client.get(), client_fd, server.get(), server_fd);
      break;
    }
    pollfd p[2] = {{client_fd, POLLIN, 0}, {server_fd, POLLIN, 0}};
    const bool buffered = SSL_pending(client.get()) > 0 || SSL_pending(server.get()) > 0;
    if (!buffered && ::poll(p, 2, 50) <= 0) continue;
    if (SSL_pending(client.get()) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::string bytes;
      if (!read_some(client.get(), bytes)) break;
      if (silent) continue;
      from_client += bytes;
      std::string forward;
      for (std::size_t nl; (nl = from_client.find("\r\n")) != std::string::npos;) {
        std::string line = from_client.substr(0, nl);
        from_client.erase(0, nl + 2);
        auto fault = check(line);
        if (!fault) {
          forward += line + "\r\n";
          last_tag = line.substr(0, line.find(' '));
          last_answered = false;
          continue;
        }
        if (*fault == ProxyFault::Kind::kill) {
          done = true;
          break;
        }
        if (*fault == ProxyFault::Kind::go_silent) {
          silent = true;
          break;
        }
        if (*fault == ProxyFault::Kind::answer_no) {
          const std::string tag = line.substr(0, line.find(' '));
          std::string no = tag + " NO [UNAVAILABLE] fault injected by the test\r\n";
          if (!write_all(server.get(), forward)) done = true;
          forward.clear();
          answer_after = last_answered ? std::string() : last_tag;
          if (answer_after.empty() && answers.between()) {
            if (!done && !write_all(client.get(), no)) done = true;
          } else {
            held_no = std::move(no);
          }
          continue;
        }
        forward += line + "\r\n";  // drop_mid_literal: the server answers, and its answer is cut
        cutting = true;
      }
      if (done) break;
      if (!silent && !forward.empty() && !write_all(server.get(), forward)) break;
    }
    if (SSL_pending(server.get()) > 0 || (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::string bytes;
      if (!read_some(server.get(), bytes)) break;
      if (silent) continue;
      if (!cutting) {
        std::size_t from = 0;
        bool written = true;
        for (const auto& [end, tag] : answers.feed(bytes)) {
          if (tag == last_tag) last_answered = true;
          if (tag == answer_after) answer_after.clear();
          if (!held_no || !answer_after.empty()) continue;
          written = write_all(client.get(), filter_answer(bytes.substr(from, end - from))) &&
                    write_all(client.get(), *held_no);
          held_no.reset();
          from = end;
          if (!written) break;
        }
        if (!written || !write_all(client.get(), filter_answer(bytes.substr(from)))) break;
        continue;
      }
      from_server += bytes;
      auto literal = first_literal(from_server);
      const std::size_t limit = literal ? literal->first + literal->second / 2 : std::string::npos;
      const std::size_t upto = std::min(limit, from_server.size());
      if (upto > cut_sent && !write_all(client.get(), std::string_view(from_server).substr(cut_sent, upto - cut_sent)))
        break;
      cut_sent = upto;
      if (literal) break;
    }
  }
  ::close(server_fd);
}

}  // namespace velmora::peers
