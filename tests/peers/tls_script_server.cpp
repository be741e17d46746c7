/*
 * Plays a fixed list of steps to each client on a loopback port, over TLS when tls_ is set and in
 * plain text otherwise. start and start_plain store the script and pass the server to listen,
 * which binds the port and starts the thread that runs serve; serve accepts one client at a time
 * and play walks the script for it from the first step. The script and the TLS context are set
 * before the thread starts and stay unchanged. What the test reads meanwhile is guarded by mutex_
 * or atomic. Destruction sets stop_ and joins the thread.
 */
#include "peers/tls_script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::peers {

// Shares its name with the socket call, which play therefore reaches as ::send.
ScriptStep send(std::string text) { return {ScriptStep::Kind::send, std::move(text), {}}; }
ScriptStep expect(std::string command) { return {ScriptStep::Kind::expect, std::move(command), {}}; }
ScriptStep cut() { return {ScriptStep::Kind::close, {}, {}}; }
ScriptStep reset() { return {ScriptStep::Kind::reset, {}, {}}; }
ScriptStep hang() { return {ScriptStep::Kind::hang, {}, {}}; }
ScriptStep pause(std::chrono::milliseconds time) { return {ScriptStep::Kind::pause, {}, time}; }

struct TlsScriptServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

Result<std::unique_ptr<TlsScriptServer>> TlsScriptServer::start(const CertAndKey& cert,
                                                                std::vector<ScriptStep> script) {
  std::unique_ptr<TlsScriptServer> server(new TlsScriptServer());
  server->script_ = std::move(script);
  server->tls_ = std::make_shared<Tls>();
  server->tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!server->tls_->ctx ||
      SSL_CTX_use_certificate_chain_file(server->tls_->ctx, cert.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(server->tls_->ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
    return fail("cannot load the script server's certificate");
  return listen(std::move(server));
}

Result<std::unique_ptr<TlsScriptServer>> TlsScriptServer::start_plain(std::vector<ScriptStep> script) {
  std::unique_ptr<TlsScriptServer> server(new TlsScriptServer());
  server->script_ = std::move(script);
  return listen(std::move(server));
}

Result<std::unique_ptr<TlsScriptServer>> TlsScriptServer::listen(std::unique_ptr<TlsScriptServer> server) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket failed");
  // Stored at once, so that the destructor closes the socket if a step below fails.
  server->listen_fd_ = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0, so the kernel picks a free port and getsockname writes it back into
  // `addr`. The backlog lets further clients wait while one is being served.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("cannot listen");
  server->port_ = ntohs(addr.sin_port);
  // Started last, when all that serve reads is in place. The raw pointer stays good when the
  // unique_ptr is moved, and the destructor joins the thread before the object goes.
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

TlsScriptServer::~TlsScriptServer() {
  stop_ = true;
  // No thread exists if starting failed. Otherwise the join must come before the close, because
  // serve still polls and accepts on that descriptor.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<std::string> TlsScriptServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::string TlsScriptServer::script_error() const {
  std::lock_guard lock(mutex_);
  return script_error_;
}

void TlsScriptServer::serve() {
  // Clients that go away mid-script must not end the test program with SIGPIPE.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // The mask applies to this thread alone. Plain sends also pass MSG_NOSIGNAL, but SSL_write takes
  // no such flag.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waits in slices of 50 ms so that stop_ is noticed soon even when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so a client that refuses the certificate counts too.
    ++connections_;
    play(fd);
    ::close(fd);
  }
}

namespace {

// Waits for the socket to become readable, giving up when the server stops or after 10 s.
bool wait_readable(int fd, const std::atomic<bool>& stop) {
  // 200 rounds of 50 ms make the 10 s. A hang-up also ends the wait with true, and the read that
  // follows then finds the end of the stream.
  for (int i = 0; i < 200 && !stop; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

}  // namespace

void TlsScriptServer::play(int fd) {
  auto note_error = [&](std::string text) {
    std::lock_guard lock(mutex_);
    // Keeps the first error over all connections; later ones are often just its consequences.
    if (script_error_.empty()) script_error_ = std::move(text);
  };
  // Bounds each blocking socket call, so a client that falls silent in the handshake or stops
  // reading cannot hold the thread, and with it the destructor, forever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(tls_ ? SSL_new(tls_->ctx) : nullptr, &SSL_free);
  if (ssl) {
    SSL_set_fd(ssl.get(), fd);
    ERR_clear_error();
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;  // the client refused our certificate, as some tests want
    }
  }
  // The bytes of the connection, through TLS unless the server is a plain one.
  auto write_bytes = [&](const std::string& text) {
    // SSL_write by default succeeds only once the whole text is written, so a positive result is
    // enough; a plain send may be partial and has its count compared.
    return ssl ? SSL_write(ssl.get(), text.data(), static_cast<int>(text.size())) > 0
               : ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  };
  auto read_bytes = [&](char* buf, int size) {
    return ssl ? SSL_read(ssl.get(), buf, size) : static_cast<int>(::recv(fd, buf, static_cast<std::size_t>(size), 0));
  };
  std::string pending;  // bytes read beyond the last line
  // Until a tagged command arrives, "{tag} OK" goes out as "* OK".
  std::string tag = "*";
  // After the last step play returns and serve closes the connection; a script that should keep it
  // open ends with hang().
  for (const auto& step : script_) {
    switch (step.kind) {
      case ScriptStep::Kind::send: {
        std::string text = step.text;
        for (std::size_t at; (at = text.find("{tag}")) != std::string::npos;) text.replace(at, 5, tag);
        if (!write_bytes(text)) {
          note_error("write failed");
          return;
        }
        break;
      }
      case ScriptStep::Kind::expect: {
        std::size_t nl;
        // One read may bring several lines: from "a1 NOOP\r\na2 LOGOUT\r\n" the second stays in
        // `pending` and serves the next expect without touching the socket.
        while ((nl = pending.find("\r\n")) == std::string::npos) {
          // Bytes that TLS has already decrypted are invisible to poll, so SSL_pending is asked
          // first; otherwise this could wait for data that is already here.
          if ((!ssl || SSL_pending(ssl.get()) == 0) && !wait_readable(fd, stop_)) {
            note_error("no command arrived for " + step.text);
            return;
          }
          char buf[4096];
          int n = read_bytes(buf, sizeof buf);
          if (n <= 0) {
            note_error("client went away before " + step.text);
            return;
          }
          pending.append(buf, static_cast<std::size_t>(n));
        }
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 2);
        {
          // The block ends the lock before note_error below, which takes the same non-recursive
          // mutex.
          std::lock_guard lock(mutex_);
          received_.push_back(line);
        }
        // A line without a blank (DONE, the bytes of a literal) continues the last command and keeps its tag.
        std::size_t sp = line.find(' ');
        // "a2 LOGIN u p" gives tag "a2" and command "LOGIN u p"; "DONE" is compared whole.
        std::string command = line;
        if (sp != std::string::npos) {
          tag = line.substr(0, sp);
          command = line.substr(sp + 1);
        }
        // A prefix test: expect("UID") accepts "UID FETCH 1". A mismatch is noted but the script
        // goes on, unlike a failed read or write, which ends it.
        if (command.rfind(step.text, 0) != 0) note_error("expected " + step.text + ", got " + command);
        break;
      }
      case ScriptStep::Kind::close:
        return;
      case ScriptStep::Kind::reset: {
        linger abort{1, 0};  // the close that follows sends RST
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
      }
      case ScriptStep::Kind::hang:
        while (!stop_) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 50) > 0) {
            char buf[4096];
            int n = read_bytes(buf, sizeof buf);
            if (n <= 0) return;
            std::lock_guard lock(mutex_);
            // Stored as read, not split into lines, so an entry may hold several commands or part
            // of one.
            received_.push_back(std::string(buf, static_cast<std::size_t>(n)));
          }
        }
        return;
      case ScriptStep::Kind::pause:
        // Sleeps without looking at stop_, so the destructor may have to wait out the pause.
        std::this_thread::sleep_for(step.time);
        break;
    }
  }
}

}  // namespace velmora::peers
