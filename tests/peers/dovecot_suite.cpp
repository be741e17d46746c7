/*
 * Builds the shared test setup in layers: a temporary directory, the PKI inside it, then servers
 * that use its server certificate. start() goes through make(), so SSL_CERT_FILE is set for the
 * whole process before a server runs. The first step to fail returns its error, and the half-built
 * suite is destroyed with whatever it had started.
 */
#include "peers/dovecot_suite.h"

#include <stdlib.h>

#include <string>

namespace velmora::peers {

Result<std::unique_ptr<DovecotSuite>> DovecotSuite::make() {
  std::unique_ptr<DovecotSuite> suite(new DovecotSuite());
  auto pki = make_test_pki(suite->dir());
  if (!pki) return fail(pki.error());
  suite->pki_ = *pki;
  ::setenv("SSL_CERT_FILE", suite->pki_.ca_cert.c_str(), 1);
  return suite;
}

Result<std::unique_ptr<DovecotSuite>> DovecotSuite::start(DovecotOptions options, SuiteOptions suite_options) {
  auto suite = make();
  if (!suite) return fail(suite.error());
  auto server = DovecotServer::start((*suite)->dir(), (*suite)->pki_.server, std::move(options));
  if (!server) return fail(server.error());
  (*suite)->servers_.push_back(std::move(*server));
  if (suite_options.fault_proxy) {
    auto proxy = ImapFaultProxy::start((*suite)->pki_.server, (*suite)->server().port());
    if (!proxy) return fail(proxy.error());
    (*suite)->proxy_ = std::move(*proxy);
  }
  return suite;
}

Result<DovecotServer*> DovecotSuite::add_server(DovecotOptions options) {
  // Numbered by the servers already held plus one: the first extra server gets dovecot-2 after
  // start(), but dovecot-1 after make().
  const auto sub = dir() / ("dovecot-" + std::to_string(servers_.size() + 1));
  std::error_code ec;
  std::filesystem::create_directories(sub, ec);
  if (ec) return fail("cannot make " + sub.string() + ": " + ec.message());
  auto server = DovecotServer::start(sub, pki_.server, std::move(options));
  if (!server) return fail(server.error());
  servers_.push_back(std::move(*server));
  return servers_.back().get();
}

}  // namespace velmora::peers
