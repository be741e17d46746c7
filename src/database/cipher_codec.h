#pragma once
// Page codec of the encrypted store: key derivation (with a process-wide cache of derived keys) and the
// per-page AES-256-CBC + HMAC construction of the SQLCipher file format.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.h"
#include "database/cipher_vfs.h"

namespace velmora::cipher {

inline constexpr int kSaltSize = 16;
inline constexpr int kKeySize = 32;
inline constexpr int kIvSize = 16;
inline constexpr int kMaxHmacSize = 64;

struct CodecParams {
  Profile profile;
  int page_size;
  int reserve;       // IV, then HMAC, then random fill up to a multiple of the AES block
  int kdf_iter;
  int hmac_size;
  const EVP_MD* (*md)();
};

const CodecParams& params_for(Profile profile);

// Page key and HMAC key of one (salt, passphrase). Wiped on destruction.
struct DerivedKeys {
  unsigned char enc[kKeySize];
  unsigned char mac[kKeySize];
  DerivedKeys();
  ~DerivedKeys();
  DerivedKeys(const DerivedKeys&) = delete;
  DerivedKeys& operator=(const DerivedKeys&) = delete;
};

// PBKDF2 for the page key, then the short PBKDF2 over the masked salt for the HMAC key. Results are cached
// for the life of the process under a keyed hash of (profile, salt, passphrase), never under the passphrase.
bool derive_keys(const CodecParams& params, std::string_view passphrase, const unsigned char* salt,
                 DerivedKeys& out);

// PBKDF2-HMAC-SHA512 with an output of at most one hash (64 bytes), as PKCS5_PBKDF2_HMAC gives it, with
// less work per round (the store's key takes 256,000 of them). False for a longer output or no round.
bool pbkdf2_hmac_sha512(std::string_view passphrase, std::span<const unsigned char> salt, int rounds,
                        std::span<unsigned char> out);

// Counters for tests and the benchmark: how many derivations actually ran PBKDF2.
std::size_t kdf_runs();

// Encrypts and authenticates pages for one key and salt. Holds its OpenSSL contexts so that a page costs
// no allocation. Not thread-safe: one per connection.
class PageCodec {
 public:
  static Result<std::unique_ptr<PageCodec>> create(const CodecParams& params, const DerivedKeys& keys,
                                                   const unsigned char* salt);
  ~PageCodec();
  PageCodec(const PageCodec&) = delete;
  PageCodec& operator=(const PageCodec&) = delete;

  // `in` and `out` are whole pages and must not overlap. Page 1 carries the salt in its first 16 bytes.
  bool encrypt(std::uint32_t pgno, const unsigned char* in, unsigned char* out);
  // False when the page does not authenticate (wrong key, tampering, torn write); `out` is then undefined.
  bool decrypt(std::uint32_t pgno, const unsigned char* in, unsigned char* out);

  // A codec of the same key and salt, for another thread; null when OpenSSL cannot copy its state.
  std::unique_ptr<PageCodec> clone() const;

  const unsigned char* salt() const { return salt_; }
  const CodecParams& params() const { return params_; }

 private:
  explicit PageCodec(const CodecParams& params) : params_(params) {}
  bool mac(std::uint32_t pgno, const unsigned char* data, int len, unsigned char* out);
  void wipe_mac_state();
  bool random_bytes(unsigned char* out, int n);

  const CodecParams& params_;
  unsigned char salt_[kSaltSize]{};
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  // HMAC with its inner and outer digest states computed once per key: a page then costs two plain
  // digest runs and no allocation (the generic MAC interface re-creates a digest context per call).
  SHA512_CTX inner512_{}, outer512_{};
  SHA_CTX inner1_{}, outer1_{};
  // Random bytes for the pages' IVs, drawn from the generator a few kilobytes at a time: a draw per page
  // cost half as much as encrypting the page. Never handed out twice; dropped in a forked child.
  static constexpr int kRandomPool = 4096;
  unsigned char random_[kRandomPool]{};
  int random_used_ = kRandomPool;
  unsigned random_generation_ = 0;
};

}  // namespace velmora::cipher
