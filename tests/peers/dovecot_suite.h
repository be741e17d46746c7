#pragma once
// What one suite of peer tests shares: a temporary directory, the test PKI (its CA trusted through
// SSL_CERT_FILE from then on) and the Dovecot servers the suite asked for. Made in SetUpTestSuite and
// dropped in TearDownTestSuite (with `{.fault_proxy = true}` a fault proxy stands in front of the first server):
//
//   static void SetUpTestSuite() {
//     auto suite = peers::DovecotSuite::start();
//     ASSERT_TRUE(suite) << suite.error();
//     suite_ = std::move(*suite);
//     server_ = &suite_->server();
//   }
//   static void TearDownTestSuite() { server_ = nullptr; suite_.reset(); }
#include <memory>
#include <vector>

#include "common/result.h"
#include "peers/dovecot_server.h"
#include "peers/imap_fault_proxy.h"
#include "peers/test_pki.h"

namespace velmora::peers {

struct SuiteOptions {
  // A fault proxy in front of the first server (its own certificate is the server's).
  bool fault_proxy = false;
};

class DovecotSuite {
 public:
  // The directory and the PKI, no server yet.
  static Result<std::unique_ptr<DovecotSuite>> make();
  // The directory, the PKI and one server with `options` (in the directory itself).
  static Result<std::unique_ptr<DovecotSuite>> start(DovecotOptions options = {}, SuiteOptions suite = {});

  // Another server, in a subdirectory of its own.
  Result<DovecotServer*> add_server(DovecotOptions options = {});

  // The first server; only after start() or add_server().
  DovecotServer& server() { return *servers_.front(); }
  // The proxy in front of server(); only with SuiteOptions::fault_proxy.
  ImapFaultProxy& proxy() { return *proxy_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const TestPki& pki() const { return pki_; }

 private:
  DovecotSuite() = default;

  TempDir dir_;
  TestPki pki_;
  std::vector<std::unique_ptr<DovecotServer>> servers_;  // stopped before the directory goes
  std::unique_ptr<ImapFaultProxy> proxy_;                // stopped before the servers
};

}  // namespace velmora::peers
