#pragma once
// Certificates made for one test run: a CA that the tests trust through SSL_CERT_FILE, server certificates it
// signed, and one from a CA nobody trusts.
#include <filesystem>
#include <string>

#include "common/result.h"

namespace velmora::peers {

struct CertAndKey {
  std::filesystem::path cert;
  std::filesystem::path key;
};

struct TestPki {
  std::filesystem::path ca_cert;  // point SSL_CERT_FILE here
  CertAndKey server;              // "localhost" and 127.0.0.1, signed by the CA
  CertAndKey wrong_host;          // "wrong.example" only, signed by the CA
  CertAndKey untrusted;           // "localhost" and 127.0.0.1, signed by a CA that is not trusted
};

// Writes every file into `dir` (which must exist).
Result<TestPki> make_test_pki(const std::filesystem::path& dir);

// A directory under the system's temporary folder, removed with everything in it on destruction. It is
// readable by others, so that a server dropping its privileges can reach what it serves.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::peers
