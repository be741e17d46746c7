#pragma once
// A real SMTP server for tests: Debian's aiosmtpd on a free loopback port, run by tests/peers/smtp_server.py,
// with a certificate of the test PKI and one user. Every accepted message is recorded in a folder. Stopped on
// destruction.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "peers/test_pki.h"

namespace velmora::peers {

enum class SmtpMode {
  kStartTls,    // STARTTLS required before AUTH and mail
  kImplicit,    // TLS from the first byte
  kNoStartTls,  // plain only: offers AUTH but no STARTTLS
  kNoAuth,      // STARTTLS, but offers no AUTH and takes mail from anyone
};

struct ReceivedMail {
  nlohmann::json envelope;  // mail_from, rcpt_tos, authenticated
  std::string bytes;        // the message as it arrived
};

class SmtpServer {
 public:
  static Result<std::unique_ptr<SmtpServer>> start(const std::filesystem::path& dir, const CertAndKey& cert,
                                                   SmtpMode mode, std::string user, std::string password);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every message received so far, in order of arrival.
  std::vector<ReceivedMail> received() const;
  // What the server saw of its clients, a line each, in order: "connect", "MAIL <address>", "closed".
  std::vector<std::string> events() const;

 private:
  SmtpServer() = default;
  std::filesystem::path out_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velmora::peers
