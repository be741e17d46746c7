#pragma once
// A TLS proxy between the client under test and a real IMAP server (Dovecot) that passes everything on until
// an armed fault strikes one command: the proxy then answers NO itself, goes silent, cuts the server's answer
// in the middle of a literal, or drops both connections as a killed server would. It can also black-hole
// every open connection at once, as a server gone without a FIN looks to its clients.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "peers/test_pki.h"

struct ssl_st;

namespace velmora::peers {

struct ProxyFault {
  enum class Kind {
    answer_no,         // "{tag} NO [UNAVAILABLE] ..." in place of the server's answer; nothing forwarded
    go_silent,         // the command is swallowed and nothing more is said, the connection stays open
    drop_mid_literal,  // forwarded; the answer is cut halfway through its first literal
    kill,              // both connections closed at once, without a TLS close
  };
  Kind kind = Kind::answer_no;
  std::string command;  // strikes a command line (after its tag) that contains this text
  int occurrence = 1;   // the n-th such line, counted across connections
};

class ImapFaultProxy {
 public:
  // Listens on a free loopback port with `cert`; each client is joined to the server on `upstream_port`.
  static Result<std::unique_ptr<ImapFaultProxy>> start(const CertAndKey& cert, std::uint16_t upstream_port);
  ~ImapFaultProxy();
  ImapFaultProxy(const ImapFaultProxy&) = delete;
  ImapFaultProxy& operator=(const ImapFaultProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // One fault at a time; it strikes once.
  void arm(ProxyFault fault);
  bool struck() const;
  // Command lines the clients sent, in order.
  std::vector<std::string> commands() const;
  // Every connection open now stops passing anything either way and stays open: no answer, no FIN, no TLS
  // close, while TCP still acknowledges what the client sends. Connections made later pass as usual.
  void blackhole_open_connections();
  // From now on the server's answers reach the client without the response code `code` ("APPENDUID"
  // gives a server that does not tell the UIDs it assigns); empty passes them whole again.
  void strip_response_code(std::string code);
  // Connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  ImapFaultProxy() = default;
  void serve();
  void relay(int client_fd);
  void swallow(ssl_st* client, int client_fd, ssl_st* server, int server_fd);
  // The action for a client line, if the armed fault strikes it.
  std::optional<ProxyFault::Kind> check(const std::string& line);
  // The server's bytes with the stripped response code taken out.
  std::string filter_answer(std::string bytes) const;

  struct Tls;
  std::shared_ptr<Tls> tls_;
  std::uint16_t upstream_port_ = 0;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> blackhole_epoch_{0};  // a connection made before the latest black-holing is dead
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::optional<ProxyFault> fault_;
  std::string stripped_code_;
  int seen_ = 0;
  bool struck_ = false;
  std::vector<std::string> commands_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace velmora::peers
