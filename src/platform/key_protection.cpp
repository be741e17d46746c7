#include "platform/key_protection.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/result.h"

namespace velmora::platform {
namespace {

// Sealed form: magic | nonce | ciphertext | tag. The magic ends in a byte no plain key contains, so a
// plain key file can never be taken for a sealed one; it is also the AAD, binding the format version.
constexpr std::array<std::uint8_t, 8> kMagic{'V', 'L', 'M', 'S', 'E', 'A', 'L', 0x01};
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kOverhead = kMagic.size() + kNonceLen + kTagLen;

// A Secret Service that does not answer within this time counts as absent.
constexpr auto kServiceTimeout = std::chrono::seconds(5);

const SecretSchema kSchema = {
    "org.velmora.KeyWrap",
    SECRET_SCHEMA_NONE,
    {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr const char* kPurpose = "database-key";
constexpr const char* kLabel = "Velmora database key protection";

// One wrapping key at a time per process: two first protects must not each create a key of their own.
std::mutex g_service_mutex;

// A wrapping key that wipes itself.
struct WrapKey {
  std::array<std::uint8_t, kKeyLen> bytes{};
  WrapKey() = default;
  WrapKey(const WrapKey&) = delete;
  WrapKey& operator=(const WrapKey&) = delete;
  ~WrapKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const { if (p) F(p); }
};
using ServicePtr = std::unique_ptr<SecretService, Deleter<g_object_unref>>;
using CollectionPtr = std::unique_ptr<SecretCollection, Deleter<g_object_unref>>;
using ItemPtr = std::unique_ptr<SecretItem, Deleter<g_object_unref>>;
using ValuePtr = std::unique_ptr<SecretValue, Deleter<secret_value_unref>>;
using HashPtr = std::unique_ptr<GHashTable, Deleter<g_hash_table_unref>>;
using ErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

std::string error_text(GError* e) { return e && e->message ? e->message : "unknown error"; }

// Cancels the pending D-Bus calls once the time is up, so a hung service cannot stall an opening.
class Deadline {
 public:
  Deadline() : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, kServiceTimeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Without a session bus address GLib would try to autolaunch one; there is nothing to reach then, so
// say so at once instead of waiting for a time-out.
Result<void> session_bus_present() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return {};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') {
    std::string bus = std::string(runtime) + "/bus";
    struct stat st{};
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return {};
  }
  return fail("no D-Bus session bus");
}

HashPtr attributes() {
  HashPtr attrs(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attrs.get(), const_cast<char*>("purpose"), const_cast<char*>(kPurpose));
  return attrs;
}

Result<ServicePtr> open_service(GCancellable* cancel) {
  if (auto bus = session_bus_present(); !bus) return fail(bus.error());
  GError* raw = nullptr;
  ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancel, &raw));
  ErrorPtr err(raw);
  if (!service) return fail(error_text(err.get()));
  return service;
}

bool copy_key(SecretValue* value, WrapKey& out) {
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  if (!data || len != kKeyLen) return false;
  std::memcpy(out.bytes.data(), data, kKeyLen);
  return true;
}

// Every wrapping key the service holds for us in an unlocked collection. Locked items are skipped rather
// than unlocked: unlocking would prompt, and there may be nobody to answer.
Result<std::vector<std::unique_ptr<WrapKey>>> find_keys(SecretService* service, GCancellable* cancel) {
  auto attrs = attributes();
  GError* raw = nullptr;
  ItemList items{secret_service_search_sync(service, &kSchema, attrs.get(),
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            cancel, &raw)};
  ErrorPtr err(raw);
  if (err) return fail(error_text(err.get()));
  std::vector<std::unique_ptr<WrapKey>> keys;
  for (GList* l = items.list; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) continue;
    ValuePtr value(secret_item_get_secret(item));
    if (!value) continue;
    auto key = std::make_unique<WrapKey>();
    if (copy_key(value.get(), *key)) keys.push_back(std::move(key));
  }
  return keys;
}

// A new wrapping key in the default collection, which must exist and be unlocked (no prompts).
Result<std::unique_ptr<WrapKey>> create_key(SecretService* service, GCancellable* cancel) {
  GError* raw = nullptr;
  CollectionPtr collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &raw));
  ErrorPtr err(raw);
  if (err) return fail(error_text(err.get()));
  if (!collection) return fail("no default collection");
  if (secret_collection_get_locked(collection.get())) return fail("the default collection is locked");

  auto key = std::make_unique<WrapKey>();
  if (RAND_bytes(key->bytes.data(), static_cast<int>(key->bytes.size())) != 1) return fail("no random bytes");
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key->bytes.data()), key->bytes.size(),
                                  "application/octet-stream"));
  auto attrs = attributes();
  ItemPtr item(secret_item_create_sync(collection.get(), &kSchema, attrs.get(), kLabel, value.get(),
                                       SECRET_ITEM_CREATE_NONE, cancel, &raw));
  err.reset(raw);
  if (!item) return fail(error_text(err.get()));
  return key;
}

Result<std::vector<std::uint8_t>> seal(const WrapKey& key, std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(kOverhead + plain.size());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  std::uint8_t* nonce = out.data() + kMagic.size();
  std::uint8_t* ct = nonce + kNonceLen;
  std::uint8_t* tag = ct + plain.size();
  if (RAND_bytes(nonce, kNonceLen) != 1) return fail("no random bytes");
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, kMagic.data(), kMagic.size()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag) != 1)
    return fail("encryption failed");
  return out;
}

std::optional<std::vector<std::uint8_t>> open_sealed(const WrapKey& key, std::span<const std::uint8_t> data) {
  const std::uint8_t* nonce = data.data() + kMagic.size();
  const std::uint8_t* ct = nonce + kNonceLen;
  std::size_t ct_len = data.size() - kOverhead;
  const std::uint8_t* tag = ct + ct_len;
  std::vector<std::uint8_t> plain(ct_len);
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, kMagic.data(), kMagic.size()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct, static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<std::uint8_t*>(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) == 1;
  if (!ok) {
    // Whatever was decrypted before the tag check failed is not to be trusted, nor left lying around.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

Result<std::vector<std::uint8_t>> try_protect(std::span<const std::uint8_t> plain) {
  std::lock_guard lock(g_service_mutex);
  Deadline deadline;
  auto service = open_service(deadline.get());
  if (!service) return fail(service.error());
  auto keys = find_keys(service->get(), deadline.get());
  if (!keys) return fail(keys.error());
  if (!keys->empty()) return seal(*keys->front(), plain);
  auto key = create_key(service->get(), deadline.get());
  if (!key) return fail(key.error());
  return seal(**key, plain);
}

}  // namespace

bool is_sealed(std::span<const std::uint8_t> data) {
  return data.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), data.begin());
}

std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain) {
  auto sealed = try_protect(plain);
  if (sealed) return std::move(*sealed);
  log::err("[KEY] ⚠️ Secret Service unavailable ({}): the database key is stored in plain form", sealed.error());
  return {plain.begin(), plain.end()};
}

std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> data) {
  if (!is_sealed(data) || data.size() < kOverhead) return std::nullopt;
  std::lock_guard lock(g_service_mutex);
  Deadline deadline;
  auto service = open_service(deadline.get());
  if (!service) return std::nullopt;
  auto keys = find_keys(service->get(), deadline.get());
  if (!keys) return std::nullopt;
  // Two processes creating a key at once can leave two items behind; the tag tells which one sealed this.
  for (const auto& key : *keys)
    if (auto plain = open_sealed(*key, data)) return plain;
  return std::nullopt;
}

}  // namespace velmora::platform
