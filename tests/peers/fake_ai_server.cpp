/*
 * Runs a small HTTP/1.1 server on loopback: serve() accepts connections on one thread and gives
 * each a worker, which runs handle() for one request and one answer and then closes. handle()
 * reads head and body, records the request, takes the answer from the handler, else the queue,
 * else a built-in 500, and applies the scripted delay, silence or cut. While the server runs,
 * mutex_ guards the handler, queue, recorded requests and worker list. The waiting loops look at
 * stop_ about every 50 ms, so that the destructor can join the threads.
 */
#include "peers/fake_ai_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace velmora::peers {

struct FakeAiServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

// The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  const std::atomic<bool>* stop = nullptr;

  // Waits up to 10 s for bytes; 0 when the peer closed or nothing came, -1 on error.
  int read(char* buf, int size) {
    // 200 polls of 50 ms make the 10 s limit, and the short steps let a worker notice stop_ soon.
    for (int i = 0; i < 200 && !*stop; ++i) {
      // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll() alone
      // could wait for data that is already here.
      if (ssl && SSL_pending(ssl) > 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) break;
      if (i == 199) return 0;
    }
    if (*stop) return 0;
    return ssl ? SSL_read(ssl, buf, size) : static_cast<int>(::recv(fd, buf, static_cast<size_t>(size), 0));
  }
  // Loops because send() may take just part of the data; false means the peer is gone or the write
  // failed.
  bool write(std::string_view data) {
    while (!data.empty()) {
      int n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                  : static_cast<int>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

FakeAnswer openai_answer(const std::string& content) {
  nlohmann::json body = {
      {"id", "chatcmpl-test"},
      {"object", "chat.completion"},
      {"model", "gpt-4o-mini"},
      {"choices",
       {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
  };
  FakeAnswer a;
  a.body = body.dump();
  return a;
}

FakeAnswer ollama_answer(const std::string& content) {
  nlohmann::json body = {
      {"model", "llama3.2"},
      {"created_at", "2026-01-01T00:00:00Z"},
      {"message", {{"role", "assistant"}, {"content", content}}},
      {"done", true},
  };
  FakeAnswer a;
  a.body = body.dump();
  return a;
}

Result<std::unique_ptr<FakeAiServer>> FakeAiServer::start(std::optional<CertAndKey> tls) {
  std::unique_ptr<FakeAiServer> server(new FakeAiServer());
  if (tls) {
    server->tls_ = std::make_shared<Tls>();
    server->tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (!server->tls_->ctx || SSL_CTX_use_certificate_chain_file(server->tls_->ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(server->tls_->ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
      return fail("cannot load the fake provider's certificate");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket failed");
  // Stored at once, so that the destructor closes the socket if a later step fails.
  server->listen_fd_ = fd;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, which makes the kernel pick a free port; getsockname() then reads back which
  // one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("cannot listen");
  server->port_ = ntohs(addr.sin_port);
  // Started last, since serve() uses the fields set above. The raw pointer stays valid when the
  // unique_ptr is moved to the caller, and the destructor joins the thread.
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

FakeAiServer::~FakeAiServer() {
  {
    // stop_ changes under the mutex so that a worker about to sleep in its delay can't miss the
    // notification between checking stop_ and waiting.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // The accept thread is joined first: after that workers_ can't grow, so it is walked without the
  // lock. Holding the lock here could deadlock with a worker that needs it to finish.
  if (thread_.joinable()) thread_.join();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string FakeAiServer::url(const std::string& path) const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

void FakeAiServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeAiServer::push(FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(answer));
}

std::vector<RecordedRequest> FakeAiServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeAiServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // Every connection on its own thread, so that one that never gets an answer holds up no other.
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void FakeAiServer::handle(int fd) {
  // A client that goes away mid-answer must not end the test program with SIGPIPE.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
  if (tls_) {
    ssl.reset(SSL_new(tls_->ctx));
    SSL_set_fd(ssl.get(), fd);
    // SSL_accept() blocks without looking at stop_. The timeouts keep a client that connects and
    // stays silent from holding up the destructor's join for good.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ERR_clear_error();
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;  // the client refused our certificate
    }
  }
  Conn conn{fd, ssl.get(), &stop_};

  std::string data;
  char buf[8192];
  std::size_t head_end;
  // The head may arrive in pieces, and the last read may already hold the start of the body, which
  // is kept for request.body below.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    int n = conn.read(buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  RecordedRequest request;
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // The path lies between the first and last space: "POST /api/chat HTTP/1.1" gives "POST" and
  // "/api/chat". A line with fewer than two spaces ends the connection unrecorded.
  std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return;
  request.method = first.substr(0, sp1);
  request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // `at` stands on the CRLF before each header line, hence the + 2. With no headers line_end is
  // npos and the loop is skipped.
  for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    if (auto colon = line.find(':'); colon != std::string::npos)
      request.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
    at = next;
  }
  std::size_t length = 0;
  if (auto cl = request.header("Content-Length")) length = std::stoul(*cl);
  // A client that sends this header may hold its body back until the interim reply comes, so it
  // must go out before the body is read.
  if (auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue"))
    conn.write("HTTP/1.1 100 Continue\r\n\r\n");
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    int n = conn.read(buf, sizeof buf);
    if (n <= 0) return;
    request.body.append(buf, static_cast<std::size_t>(n));
  }

  FakeAnswer answer;
  {
    std::unique_lock lock(mutex_);
    // Recorded before the answer is chosen, so a test can see requests that are delayed or get no
    // answer.
    requests_.push_back(request);
    if (handler_) {
      // The handler is copied and called unlocked, so it may call requests() or push() on this
      // server without deadlock, and a slow one doesn't block other workers.
      Handler h = handler_;
      lock.unlock();
      answer = h(request);
    } else if (!queue_.empty()) {
      answer = std::move(queue_.front());
      queue_.pop_front();
    } else {
      answer.status = 500;
      answer.body = "no scripted answer";
    }
  }

  if (answer.never_answer) {
    // Until the client gives up (it closes its end) or the server stops.
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        int n = ssl ? SSL_read(ssl.get(), buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
        if (n <= 0) return;
      }
    }
    return;
  }
  if (answer.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    // The wait ends early on shutdown, and the predicate keeps a spurious wakeup from cutting the
    // delay short.
    stop_cv_.wait_for(lock, answer.delay, [this] { return stop_.load(); });
    if (stop_) return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
  out += "Content-Type: " + answer.content_type + "\r\n";
  // The full size is announced even when the body is cut: a 100-byte body then promises 100 bytes
  // and delivers 50 before the close.
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += answer.cut_body ? answer.body.substr(0, answer.body.size() / 2) : answer.body;
  conn.write(out);
  // A cut answer skips the TLS close notice, so the client sees the connection break off instead
  // of ending in order.
  if (ssl && !answer.cut_body) SSL_shutdown(ssl.get());
}

}  // namespace velmora::peers
