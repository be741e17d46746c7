#pragma once
// A tiny TLS server (or a plain one) that plays a fixed script to each client, for the faults a real server will
// not make on demand: a connection cut in the middle of a literal or of IDLE, a server that stops answering,
// hostile data, a server of the wrong kind for the port.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "peers/test_pki.h"

namespace velmora::peers {

struct ScriptStep {
  enum class Kind { send, expect, close, reset, hang, pause };
  Kind kind = Kind::send;
  std::string text;  // send: bytes, "{tag}" replaced by the tag of the last command read; expect: command name
  std::chrono::milliseconds time{0};  // pause
};

// The server's bytes; "{tag}" becomes the tag of the command last read.
ScriptStep send(std::string text);
// Reads one line; fails the script unless its command (after the tag) starts with `command`. A line without
// a blank (DONE, a literal's bytes) is matched whole and keeps the last tag.
ScriptStep expect(std::string command);
// Closes the connection at once, without a TLS close.
ScriptStep cut();
// Resets the connection (RST), as a server killed or a firewall dropping it does.
ScriptStep reset();
// Says nothing more until the client goes away or the server stops.
ScriptStep hang();
ScriptStep pause(std::chrono::milliseconds time);

class TlsScriptServer {
 public:
  // Plays `script` to every client that connects, one after another, until destroyed.
  static Result<std::unique_ptr<TlsScriptServer>> start(const CertAndKey& cert, std::vector<ScriptStep> script);
  // The same in plain text, without TLS: a server of the wrong kind for the port the client chose.
  static Result<std::unique_ptr<TlsScriptServer>> start_plain(std::vector<ScriptStep> script);
  ~TlsScriptServer();
  TlsScriptServer(const TlsScriptServer&) = delete;
  TlsScriptServer& operator=(const TlsScriptServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Lines the clients sent, in order, across connections.
  std::vector<std::string> received() const;
  int connections() const { return connections_.load(); }
  // Empty while every step went as scripted.
  std::string script_error() const;

 private:
  TlsScriptServer() = default;
  static Result<std::unique_ptr<TlsScriptServer>> listen(std::unique_ptr<TlsScriptServer> server);
  void serve();
  void play(int fd);

  struct Tls;
  std::shared_ptr<Tls> tls_;
  std::vector<ScriptStep> script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::string script_error_;
  std::thread thread_;
};

}  // namespace velmora::peers
