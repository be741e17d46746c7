// The one-call SHA functions are deprecated in OpenSSL 3 but remain its fastest path for a precomputed
// HMAC state; the EVP interfaces offer no way to copy a digest state without an allocation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "database/cipher_codec.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace velmora::cipher {

namespace {

// XORed into each salt byte to give the page-authentication key a salt of its own: a salt byte
// 0x00 becomes 0x3a, 0xff becomes 0xc5.
constexpr unsigned char kHmacSaltMask = 0x3a;
// Two rounds are enough for the second derivation because its input is the encryption key, which
// has already been through the slow one.
constexpr int kFastKdfIter = 2;

// The reserve of 80 is exactly 16 (IV) + 64 (HMAC-SHA512), so no fill is left; the 1024-byte
// profile below has 48 - 16 - 20 = 12 bytes of fill.
const CodecParams kV4Params{Profile::kV4, 4096, 80, 256000, 64, &EVP_sha512};
// 16 (IV) + 20 (HMAC-SHA1) rounded up to the AES block size.
const CodecParams kV3Params{Profile::kV3, 1024, 48, 64000, 20, &EVP_sha1};

using CacheId = std::array<unsigned char, 32>;

// Plain arrays only, so that wiping the object's own bytes wipes both keys.
struct CacheEntry {
  CacheId id{};
  unsigned char enc[kKeySize]{};
  unsigned char mac[kKeySize]{};
};

// Kept small: a process opens a handful of user databases. The oldest entry makes room.
constexpr std::size_t kCacheCapacity = 32;

// Every member is used under mu. An id is in `deriving` from the moment a thread takes on its
// derivation until that thread succeeds or fails, and `derived` is signalled on both outcomes.
struct KeyCache {
  std::mutex mu;
  bool secret_ready = false;
  unsigned char secret[32]{};  // random per process: the cache ids reveal nothing about a passphrase
  std::vector<CacheEntry> entries;
  // Derivations under way: an opening that needs the same key waits for it instead of deriving too.
  std::vector<CacheId> deriving;
  std::condition_variable derived;

  // The caller holds mu. The secret stays, so ids made before the wipe still match ids made after
  // it, including those listed in `deriving`.
  void wipe_locked() {
    for (auto& e : entries) OPENSSL_cleanse(&e, sizeof e);
    entries.clear();
  }
};

// Never destroyed, so that a connection closed during static destruction still finds it; its contents
// are wiped at exit.
KeyCache& cache() {
  static KeyCache* c = [] {
    auto* k = new KeyCache;
    std::atexit([] { wipe_key_cache(); });
    return k;
  }();
  return *c;
}

// Atomic because it is raised outside the cache's lock.
std::atomic<std::size_t> g_kdf_runs{0};

// Computes HMAC-SHA256 under the process secret over the profile byte, the salt and the
// passphrase. The parts of fixed length come first, so different inputs cannot run together into
// the same message. The caller holds the cache's lock, since the first call fills in the secret.
bool cache_id(KeyCache& c, const CodecParams& params, std::string_view passphrase, const unsigned char* salt,
              CacheId& id) {
  // A failed draw leaves the flag unset, so the next opening tries again.
  if (!c.secret_ready) {
    if (RAND_bytes(c.secret, sizeof c.secret) != 1) return false;
    c.secret_ready = true;
  }
  EVP_MAC* alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (alg == nullptr) return false;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(alg);
  // The context keeps its own reference to the algorithm, so ours can go before the null check.
  EVP_MAC_free(alg);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  OSSL_PARAM ps[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  const unsigned char profile = params.profile == Profile::kV4 ? 4 : 3;
  std::size_t len = 0;
  const bool ok = EVP_MAC_init(ctx, c.secret, sizeof c.secret, ps) == 1 && EVP_MAC_update(ctx, &profile, 1) == 1 &&
                  EVP_MAC_update(ctx, salt, kSaltSize) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size()) == 1 &&
                  EVP_MAC_final(ctx, id.data(), &len, id.size()) == 1 && len == id.size();
  EVP_MAC_CTX_free(ctx);
  return ok;
}

// Derives kKeySize bytes. The HMAC size picks the hash: 64 goes to the loop written here for
// SHA-512, anything else to OpenSSL's own PBKDF2.
bool pbkdf2(const CodecParams& params, std::string_view passphrase, const unsigned char* salt, int rounds,
            unsigned char* out) {
  if (params.hmac_size == 64)
    return pbkdf2_hmac_sha512(passphrase, std::span(salt, kSaltSize), rounds, std::span(out, kKeySize));
  return PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt, kSaltSize, rounds,
                           params.md(), kKeySize, out) == 1;
}

}  // namespace

const CodecParams& params_for(Profile profile) { return profile == Profile::kV3 ? kV3Params : kV4Params; }

// A round hashes a 64-byte value under the key's inner and outer states, which is one compression each:
// the value and its padding fill one block. OpenSSL's loop copies both HMAC contexts and finishes two
// hashes per round, a third more work than the compressions themselves.
bool pbkdf2_hmac_sha512(std::string_view passphrase, std::span<const unsigned char> salt, int rounds,
                        std::span<unsigned char> out) {
  constexpr std::size_t kBlock = 128, kHash = 64;
  // Only the first PBKDF2 output block is computed, so at most 64 bytes can be given.
  if (out.size() > kHash || rounds < 1) return false;
  unsigned char key[kBlock] = {};
  // HMAC's rule for keys: one longer than a hash block is replaced by its digest. A 128-byte
  // passphrase is used as it is, a 129-byte one becomes 64 bytes of hash followed by zeros.
  if (passphrase.size() > kBlock) {
    SHA512(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), key);
  } else {
    std::memcpy(key, passphrase.data(), passphrase.size());
  }
  unsigned char pad[kBlock];
  SHA512_CTX inner{}, outer{}, c{};
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x36;
  bool ok = SHA512_Init(&inner) == 1 && SHA512_Update(&inner, pad, kBlock) == 1;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x5c;
  ok = ok && SHA512_Init(&outer) == 1 && SHA512_Update(&outer, pad, kBlock) == 1;
  // U1 = HMAC(key, salt || INT(1)).
  const unsigned char first_block[4] = {0, 0, 0, 1};
  unsigned char u[kHash], sum[kHash];
  c = inner;
  ok = ok && SHA512_Update(&c, salt.data(), salt.size()) == 1 && SHA512_Update(&c, first_block, 4) == 1 &&
       SHA512_Final(u, &c) == 1;
  c = outer;
  ok = ok && SHA512_Update(&c, u, kHash) == 1 && SHA512_Final(u, &c) == 1;
  std::memcpy(sum, u, kHash);
  // Every later round: the 64-byte value, 0x80, zeros, and the message length in bits (one block of key
  // pad before it, so 1536) as the last 16 bytes.
  unsigned char block[kBlock] = {};
  block[kHash] = 0x80;
  // 1536 is 0x0600 big-endian, so of the 16 length bytes only the one before last is not zero.
  block[kBlock - 2] = 0x06;
  // Reads the digest straight from the state words, high byte first, as SHA512_Final would. The
  // padding is already in the block, so finalising would only add a second one.
  auto digest_into = [](const SHA512_CTX& state, unsigned char* to) {
    for (int i = 0; i < 8; ++i)
      for (int b = 0; b < 8; ++b) to[8 * i + b] = static_cast<unsigned char>(state.h[i] >> (56 - 8 * b));
  };
  // U1 is already in `sum`, so this runs rounds - 1 times: once for kFastKdfIter.
  for (int round = 1; ok && round < rounds; ++round) {
    std::memcpy(block, u, kHash);
    c = inner;
    SHA512_Transform(&c, block);
    // The inner digest replaces only the first 64 bytes of `block`. The padding behind it stays,
    // and it fits the outer hash too, whose message is also one pad block plus 64 bytes.
    digest_into(c, block);
    c = outer;
    SHA512_Transform(&c, block);
    digest_into(c, u);
    for (std::size_t i = 0; i < kHash; ++i) sum[i] ^= u[i];
  }
  if (ok) std::memcpy(out.data(), sum, out.size());
  // Reached on failure as well, since errors above only clear `ok`: no path past the argument
  // check leaves without wiping.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(sum, sizeof sum);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  OPENSSL_cleanse(&c, sizeof c);
  return ok;
}

DerivedKeys::DerivedKeys() = default;
DerivedKeys::~DerivedKeys() {
  OPENSSL_cleanse(enc, sizeof enc);
  OPENSSL_cleanse(mac, sizeof mac);
}

// Counts derivations started, failed ones included; an opening served from the cache does not
// raise it.
std::size_t kdf_runs() { return g_kdf_runs.load(); }

// Gives the encryption and authentication keys for a passphrase and salt, from the cache when it
// can. Otherwise one thread per id derives while others wanting the same id wait. False means that
// the id could not be made or a derivation failed; `out` is then not to be used.
bool derive_keys(const CodecParams& params, std::string_view passphrase, const unsigned char* salt,
                 DerivedKeys& out) {
  KeyCache& c = cache();
  CacheId id{};
  auto same = [&id](const CacheId& other) { return CRYPTO_memcmp(other.data(), id.data(), id.size()) == 0; };
  {
    std::unique_lock lock(c.mu);
    if (!cache_id(c, params, passphrase, salt, id)) return false;
    // The entries are searched again after each wake-up. If the thread waited for succeeded, its
    // entry is found; if it failed, the id is in neither list and this thread takes over the
    // derivation.
    for (;;) {
      for (const auto& e : c.entries) {
        if (same(e.id)) {
          std::memcpy(out.enc, e.enc, kKeySize);
          std::memcpy(out.mac, e.mac, kKeySize);
          return true;
        }
      }
      if (std::none_of(c.deriving.begin(), c.deriving.end(), same)) break;
      c.derived.wait(lock);
    }
    // Listed under the same lock as the search, so two threads cannot both find the id free.
    c.deriving.push_back(id);
  }
  // The slow part runs unlocked so that openings of other databases do not wait on it.
  auto finished = [&] {
    std::lock_guard lock(c.mu);
    std::erase_if(c.deriving, same);
    c.derived.notify_all();
  };
  g_kdf_runs.fetch_add(1);
  unsigned char hmac_salt[kSaltSize];
  for (int i = 0; i < kSaltSize; ++i) hmac_salt[i] = salt[i] ^ kHmacSaltMask;
  // The passphrase and salt give the encryption key in kdf_iter rounds; that key then serves as
  // the passphrase for the authentication key, with the masked salt. The order matters, as the
  // second call reads the first one's output.
  if (!pbkdf2(params, passphrase, salt, params.kdf_iter, out.enc) ||
      !pbkdf2(params, std::string_view(reinterpret_cast<const char*>(out.enc), kKeySize), hmac_salt, kFastKdfIter,
              out.mac)) {
    finished();
    return false;
  }
  // Unlisting the id and storing its entry happen under one lock. A waiter that woke between the
  // two would find neither and derive again.
  std::lock_guard lock(c.mu);
  std::erase_if(c.deriving, same);
  c.derived.notify_all();
  for (const auto& e : c.entries) {
    if (CRYPTO_memcmp(e.id.data(), id.data(), id.size()) == 0) return true;  // another thread was quicker
  }
  // Entries stand in order of insertion and a hit does not move them, so the 33rd key pushes out
  // the one stored first, however recently it was used.
  if (c.entries.size() >= kCacheCapacity) {
    OPENSSL_cleanse(&c.entries.front(), sizeof(CacheEntry));
    c.entries.erase(c.entries.begin());
  }
  CacheEntry e;
  e.id = id;
  std::memcpy(e.enc, out.enc, kKeySize);
  std::memcpy(e.mac, out.mac, kKeySize);
  c.entries.push_back(e);
  OPENSSL_cleanse(&e, sizeof e);
  return true;
}

void wipe_key_cache() {
  KeyCache& c = cache();
  std::lock_guard lock(c.mu);
  c.wipe_locked();
}

// Does the per-key work once: the AES key schedules and the HMAC states with their key pads
// absorbed. Each page then needs only a new IV and copies of those states.
Result<std::unique_ptr<PageCodec>> PageCodec::create(const CodecParams& params, const DerivedKeys& keys,
                                                     const unsigned char* salt) {
  std::unique_ptr<PageCodec> codec(new PageCodec(params));
  std::memcpy(codec->salt_, salt, kSaltSize);
  codec->enc_ = EVP_CIPHER_CTX_new();
  codec->dec_ = EVP_CIPHER_CTX_new();
  if (codec->enc_ == nullptr || codec->dec_ == nullptr) return fail("cipher context");
  if (EVP_EncryptInit_ex(codec->enc_, EVP_aes_256_cbc(), nullptr, keys.enc, nullptr) != 1 ||
      EVP_DecryptInit_ex(codec->dec_, EVP_aes_256_cbc(), nullptr, keys.enc, nullptr) != 1) {
    return fail("cipher init");
  }
  // Padding would make the ciphertext longer than its place in the page. None is needed, because
  // the encrypted part is a whole number of AES blocks: 4096 - 80 = 4016 = 251 * 16, and 1024 - 48
  // = 976 = 61 * 16.
  EVP_CIPHER_CTX_set_padding(codec->enc_, 0);
  EVP_CIPHER_CTX_set_padding(codec->dec_, 0);
  unsigned char ipad[128], opad[128];
  // HMAC pads the key to the hash's block size: 128 bytes for SHA-512, 64 for SHA-1. Past the key
  // the pads keep their plain 0x36 and 0x5c, as if the key were followed by zeros.
  const std::size_t block = params.hmac_size == 64 ? 128 : 64;
  std::memset(ipad, 0x36, block);
  std::memset(opad, 0x5c, block);
  for (int i = 0; i < kKeySize; ++i) {
    ipad[i] ^= keys.mac[i];
    opad[i] ^= keys.mac[i];
  }
  bool ok = true;
  if (params.hmac_size == 64) {
    ok = SHA512_Init(&codec->inner512_) == 1 && SHA512_Update(&codec->inner512_, ipad, block) == 1 &&
         SHA512_Init(&codec->outer512_) == 1 && SHA512_Update(&codec->outer512_, opad, block) == 1;
  } else {
    ok = SHA1_Init(&codec->inner1_) == 1 && SHA1_Update(&codec->inner1_, ipad, block) == 1 &&
         SHA1_Init(&codec->outer1_) == 1 && SHA1_Update(&codec->outer1_, opad, block) == 1;
  }
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  if (!ok) return fail("hmac init");
  return codec;
}

// For use on another thread: encrypting changes the cipher context and the random pool, so a codec
// cannot be shared. The pool is deliberately left out, since two codecs drawing from the same
// bytes would repeat IVs. Null on failure; FrameBatch then makes do with the copies it has.
std::unique_ptr<PageCodec> PageCodec::clone() const {
  std::unique_ptr<PageCodec> copy(new PageCodec(params_));
  std::memcpy(copy->salt_, salt_, kSaltSize);
  copy->enc_ = EVP_CIPHER_CTX_new();
  copy->dec_ = EVP_CIPHER_CTX_new();
  if (copy->enc_ == nullptr || copy->dec_ == nullptr || EVP_CIPHER_CTX_copy(copy->enc_, enc_) != 1 ||
      EVP_CIPHER_CTX_copy(copy->dec_, dec_) != 1)
    return nullptr;
  copy->inner512_ = inner512_;
  copy->outer512_ = outer512_;
  copy->inner1_ = inner1_;
  copy->outer1_ = outer1_;
  return copy;
}

PageCodec::~PageCodec() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  wipe_mac_state();
  OPENSSL_cleanse(random_, sizeof random_);
}

namespace {

// Moves on in every forked child, so that a child never hands out its parent's drawn bytes.
std::atomic<unsigned> g_fork_generation{1};

// The handler is registered once, at the first call. The counter starts at 1, which leaves 0 to
// mean that forks cannot be noticed.
unsigned fork_generation() {
  static const bool watched = [] {
    return pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }) == 0;
  }();
  // Without the watch every draw goes to the generator itself.
  return watched ? g_fork_generation.load(std::memory_order_relaxed) : 0;
}

}  // namespace

// Serves small draws from a pool, so that not every page costs a call to the generator.
bool PageCodec::random_bytes(unsigned char* out, int n) {
  const unsigned generation = fork_generation();
  if (generation == 0 || n > kRandomPool) return RAND_bytes(out, n) == 1;
  // After a fork the child's pool is a copy of its parent's, so it is refilled even when enough
  // bytes are left. A remainder shorter than n is overwritten rather than pieced together with new
  // bytes.
  if (generation != random_generation_ || kRandomPool - random_used_ < n) {
    if (RAND_bytes(random_, kRandomPool) != 1) return false;
    random_used_ = 0;
    random_generation_ = generation;
  }
  std::memcpy(out, random_ + random_used_, static_cast<std::size_t>(n));
  // Bytes handed out do not stay in the pool.
  OPENSSL_cleanse(random_ + random_used_, static_cast<std::size_t>(n));
  random_used_ += n;
  return true;
}

void PageCodec::wipe_mac_state() {
  OPENSSL_cleanse(&inner512_, sizeof inner512_);
  OPENSSL_cleanse(&outer512_, sizeof outer512_);
  OPENSSL_cleanse(&inner1_, sizeof inner1_);
  OPENSSL_cleanse(&outer1_, sizeof outer1_);
}

// HMAC over `data` followed by the page number, so a valid page copied to another page's place
// fails the check. It works on copies of the keyed states, which stay ready for the next page.
bool PageCodec::mac(std::uint32_t pgno, const unsigned char* data, int len, unsigned char* out) {
  // The page number enters the HMAC little-endian whatever the host order.
  const unsigned char le[4] = {static_cast<unsigned char>(pgno), static_cast<unsigned char>(pgno >> 8),
                               static_cast<unsigned char>(pgno >> 16), static_cast<unsigned char>(pgno >> 24)};
  const auto n = static_cast<std::size_t>(len);
  unsigned char inner[kMaxHmacSize];
  bool ok;
  if (params_.hmac_size == 64) {
    SHA512_CTX c = inner512_;
    ok = SHA512_Update(&c, data, n) == 1 && SHA512_Update(&c, le, sizeof le) == 1 && SHA512_Final(inner, &c) == 1;
    c = outer512_;
    ok = ok && SHA512_Update(&c, inner, 64) == 1 && SHA512_Final(out, &c) == 1;
    OPENSSL_cleanse(&c, sizeof c);
  } else {
    SHA_CTX c = inner1_;
    ok = SHA1_Update(&c, data, n) == 1 && SHA1_Update(&c, le, sizeof le) == 1 && SHA1_Final(inner, &c) == 1;
    c = outer1_;
    ok = ok && SHA1_Update(&c, inner, 20) == 1 && SHA1_Final(out, &c) == 1;
    OPENSSL_cleanse(&c, sizeof c);
  }
  return ok;
}

// Lays a page out as ciphertext, IV, HMAC, fill. With 4096-byte pages the IV is at 4016 and the
// HMAC at 4032 to the end; with 1024-byte ones the IV is at 976, the HMAC at 992 and the fill at
// 1012. Page 1 keeps its first kSaltSize bytes out of the encryption, for the salt.
bool PageCodec::encrypt(std::uint32_t pgno, const unsigned char* in, unsigned char* out) {
  const int page = params_.page_size;
  const int reserve = params_.reserve;
  const int off = pgno == 1 ? kSaltSize : 0;
  const int size = page - reserve - off;
  unsigned char* iv = out + page - reserve;
  // The IV and the fill after the HMAC get random bytes; the HMAC takes its place between them.
  const int fill = reserve - kIvSize - params_.hmac_size;
  if (!random_bytes(iv, kIvSize) || (fill > 0 && !random_bytes(iv + kIvSize + params_.hmac_size, fill))) return false;
  int n = 0;
  // Null cipher and key keep the schedule set in create(); only the IV changes.
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(enc_, out + off, &n, in + off, size) != 1 || n != size) {
    return false;
  }
  // Computed over the ciphertext and the IV right behind it, so it must come after the encryption.
  // On page 1 it starts past the salt.
  if (!mac(pgno, out + off, size + kIvSize, iv + kIvSize)) return false;
  // The salt has to be readable before any key exists. It takes the place of SQLite's fixed header
  // string, which decrypt() puts back.
  if (pgno == 1) std::memcpy(out, salt_, kSaltSize);
  return true;
}

// The reverse of encrypt(). The HMAC is checked first, so a damaged page, or one written under
// another key, gives false before anything is written to `out`.
bool PageCodec::decrypt(std::uint32_t pgno, const unsigned char* in, unsigned char* out) {
  static constexpr unsigned char kMagic[kSaltSize] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                      'o', 'r', 'm', 'a', 't', ' ', '3', 0};
  const int page = params_.page_size;
  const int reserve = params_.reserve;
  const int off = pgno == 1 ? kSaltSize : 0;
  const int size = page - reserve - off;
  const unsigned char* iv = in + page - reserve;
  unsigned char tag[kMaxHmacSize];
  if (!mac(pgno, in + off, size + kIvSize, tag)) return false;
  if (CRYPTO_memcmp(tag, iv + kIvSize, static_cast<std::size_t>(params_.hmac_size)) != 0) return false;
  int n = 0;
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(dec_, out + off, &n, in + off, size) != 1 || n != size) {
    return false;
  }
  // The reserved bytes are carried over as they are, so `out` is filled to the full page size.
  std::memcpy(out + page - reserve, iv, static_cast<std::size_t>(reserve));
  if (pgno == 1) std::memcpy(out, kMagic, kSaltSize);
  return true;
}

}  // namespace velmora::cipher
