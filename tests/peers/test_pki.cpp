/*
 * Makes a throwaway set of certificates in a folder and returns the paths of the PEM files.
 * make_test_pki creates two self-signed CAs, then has leaf make a key and a certificate for each
 * server and sign it with one of the two. make_cert does the work for CAs and servers alike, and
 * add_ext supplies its extensions. The second CA's own certificate is never written to disk, so
 * nothing in the folder lets a client accept what it signed. Failures come back as a Result,
 * mostly with OpenSSL's own text, while TempDir throws.
 */
#include "peers/test_pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace velmora::peers {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Takes the oldest entry off this thread's OpenSSL error queue, so call it right after the call
// that failed. The result reads like "signing: error:...".
std::string ssl_error(const char* what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

Result<Key> new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail(ssl_error("key generation"));
  return key;
}

// The context gives the extension code both certificates: "hash" reads the public key of `cert`,
// and "keyid:always" reads the key identifier of `issuer`. Both must be in place before the call.
Result<void> add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return fail(ssl_error("certificate extension"));
  // -1 appends. The certificate takes a copy, so `ext` is freed here whether or not this worked.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return fail(ssl_error("certificate extension"));
  return {};
}

// A certificate for `key` named `cn`; self-signed when no issuer is given.
Result<Cert> make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                       const std::string& san) {
  Cert cert(X509_new());
  if (!cert) return fail(ssl_error("certificate"));
  // The field counts from zero: 2 means X.509 version 3, the one that may carry extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // A first byte of 0x9c becomes 0x1c. With the top bit clear, the serial number fits its 16 bytes
  // in DER without a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a clock that runs a little behind still accepts it, until 7 * 24 *
  // 3600 = 604800 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // The name is copied, so a self-signed certificate must have its CN filled in before this.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  if (ca) {
    if (auto ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE"); !ok) return fail(ok.error());
    if (auto ok = add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign"); !ok)
      return fail(ok.error());
  } else {
    if (auto ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE"); !ok)
      return fail(ok.error());
    if (auto ok = add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature"); !ok)
      return fail(ok.error());
    if (auto ok = add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth"); !ok) return fail(ok.error());
    // Clients match the host against this list; when it names hosts, the CN no longer counts. CAs
    // pass an empty `san`, which this branch never sees.
    if (auto ok = add_ext(cert.get(), signer, NID_subject_alt_name, san.c_str()); !ok) return fail(ok.error());
  }
  // Hashes the public key set above. A CA needs this too, because its leaves copy the value into
  // their authority key identifier.
  if (auto ok = add_ext(cert.get(), signer, NID_subject_key_identifier, "hash"); !ok) return fail(ok.error());
  if (issuer) {
    if (auto ok = add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always"); !ok)
      return fail(ok.error());
  }
  // Signing comes last, since the signature covers all the fields and extensions above. X509_sign
  // returns the signature's length, so 0 is the failure.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return fail(ssl_error("signing"));
  return cert;
}

Result<void> write_cert(X509* cert, const std::filesystem::path& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail(ssl_error("writing certificate"));
  return {};
}

// Without a cipher the key is stored unencrypted, so a server can load it with no passphrase.
Result<void> write_key(EVP_PKEY* key, const std::filesystem::path& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(ssl_error("writing key"));
  return {};
}

// The stem names both files: "server" gives server.crt and server.key in `dir`. `ca` and `ca_key`
// must belong together, or the signature will not verify.
Result<CertAndKey> leaf(const std::filesystem::path& dir, const std::string& stem, const std::string& cn,
                        const std::string& san, X509* ca, EVP_PKEY* ca_key) {
  auto key = new_key();
  if (!key) return fail(key.error());
  auto cert = make_cert(key->get(), cn, ca, ca_key, false, san);
  if (!cert) return fail(cert.error());
  CertAndKey out{dir / (stem + ".crt"), dir / (stem + ".key")};
  if (auto ok = write_cert(cert->get(), out.cert); !ok) return fail(ok.error());
  if (auto ok = write_key(key->get(), out.key); !ok) return fail(ok.error());
  return out;
}

}  // namespace

Result<TestPki> make_test_pki(const std::filesystem::path& dir) {
  auto ca_key = new_key();
  auto other_key = new_key();
  if (!ca_key || !other_key) return fail("key generation failed");
  auto ca = make_cert(ca_key->get(), "Velmora Test CA", nullptr, nullptr, true, "");
  auto other = make_cert(other_key->get(), "Untrusted Test CA", nullptr, nullptr, true, "");
  if (!ca) return fail(ca.error());
  if (!other) return fail(other.error());
  TestPki pki;
  pki.ca_cert = dir / "ca.crt";
  if (auto ok = write_cert(ca->get(), pki.ca_cert); !ok) return fail(ok.error());
  const std::string local_san = "DNS:localhost,IP:127.0.0.1";
  // Each bad certificate differs from the good one in one respect that a client checks: wrong_host
  // in its names, untrusted in its signer.
  auto server = leaf(dir, "server", "localhost", local_san, ca->get(), ca_key->get());
  auto wrong = leaf(dir, "wrong_host", "wrong.example", "DNS:wrong.example", ca->get(), ca_key->get());
  auto untrusted = leaf(dir, "untrusted", "localhost", local_san, other->get(), other_key->get());
  if (!server) return fail(server.error());
  if (!wrong) return fail(wrong.error());
  if (!untrusted) return fail(untrusted.error());
  pki.server = *server;
  pki.wrong_host = *wrong;
  pki.untrusted = *untrusted;
  return pki;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable buffer with its own terminating
  // null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = buf.data();
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace velmora::peers
