// Key sealing against a real Secret Service: gnome-keyring on a private session bus.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers/secret_service.h"
#include "platform/key_protection.h"

namespace {
using velmora::platform::is_sealed;
using velmora::platform::protect;
using velmora::platform::unprotect;
using velmora::test::SecretServicePeer;
using Bytes = std::vector<std::uint8_t>;

// Sixty-four ASCII characters, so the sealed form has 64 + 36 = 100 bytes; the offsets in the
// damage test are easiest to read against that length.
constexpr std::string_view kKey = "Qm7x2LpA9rTzK4vWc8NbE1yHs6dUoF3jG5iRlP0aXkVqMeZwYtBnCgDhJfS2u7Io";

// Copies the characters one for one with no terminator added, so payload sizes follow directly
// from the text.
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Elements are compared as integers, uint8_t against char, so needles should be ASCII: where char
// is signed, a needle byte above 0x7F is negative and matches nothing.
bool contains(const Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The item the wrapping key lives in, as any other client of the Secret Service sees it.
const SecretSchema kWrapSchema = {
    "org.velmora.KeyWrap",
    SECRET_SCHEMA_NONE,
    {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Gives back the one reference open_service received. unique_ptr skips the deleter for a null
// pointer, so g_object_unref is not called after a failed open.
struct ServiceDeleter {
  void operator()(SecretService* s) const { g_object_unref(s); }
};

// Opens a new proxy instead of the process-wide one secret_service_get_sync hands out, so each
// helper starts from what the service holds now. A failure is recorded without stopping the
// caller, which then gets an empty pointer.
std::unique_ptr<SecretService, ServiceDeleter> open_service() {
  GError* err = nullptr;
  SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (err) {
    ADD_FAILURE() << "secret_service_open_sync: " << err->message;
    g_error_free(err);
  }
  return std::unique_ptr<SecretService, ServiceDeleter>(s);
}

int wrap_items() {
  auto service = open_service();
  GHashTable* attrs = secret_attributes_build(&kWrapSchema, "purpose", "database-key", nullptr);
  GError* err = nullptr;
  // Without SECRET_SEARCH_ALL the search returns one match at most, and the tests could not tell
  // one wrapping key from several.
  GList* items = secret_service_search_sync(service.get(), &kWrapSchema, attrs, SECRET_SEARCH_ALL, nullptr, &err);
  g_hash_table_unref(attrs);
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
  // A null list counts as length 0 and is freed as a no-op. The list owns its items, so each is
  // unreferenced along with the nodes.
  int n = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return n;
}

void clear_wrap_items() {
  GError* err = nullptr;
  // The boolean result is also false when nothing matched, so a failure is read from err alone.
  secret_password_clear_sync(&kWrapSchema, nullptr, &err, "purpose", "database-key", nullptr);
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
}

// Another wrapping-key item, as a second process creating a key at the same moment would leave behind.
void add_wrap_item(const std::string& secret) {
  auto service = open_service();
  GHashTable* attrs = secret_attributes_build(&kWrapSchema, "purpose", "database-key", nullptr);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
  GError* err = nullptr;
  SecretCollection* c = secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_NONE, nullptr, &err);
  // A failed ASSERT returns from this helper only; the calling test carries on, which is why it
  // checks the item count itself.
  ASSERT_NE(c, nullptr);
  // SECRET_ITEM_CREATE_NONE adds an item beside those with equal attributes; the replace flag
  // would overwrite one and the count would not grow.
  SecretItem* item = secret_item_create_sync(c, &kWrapSchema, attrs, "extra wrapping key", value, SECRET_ITEM_CREATE_NONE,
                                             nullptr, &err);
  EXPECT_NE(item, nullptr) << (err ? err->message : "");
  if (item) g_object_unref(item);
  if (err) g_error_free(err);
  g_object_unref(c);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
}

void lock_default_collection() {
  auto service = open_service();
  GError* err = nullptr;
  SecretCollection* c = secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(c, nullptr) << (err ? err->message : "no default collection");
  // The list only borrows c: g_list_free releases the nodes, and the reference to c is dropped
  // separately at the end.
  GList* objects = g_list_append(nullptr, c);
  secret_service_lock_sync(service.get(), objects, nullptr, nullptr, &err);
  g_list_free(objects);
  // The streamed message is evaluated only when the assertion fails, so a null err is not
  // dereferenced here.
  ASSERT_EQ(err, nullptr) << err->message;
  // The proxy's cached property follows the service's signal; ask afresh.
  g_object_unref(c);
}

// Each test builds its own peer, so wrapping keys and a locked or stopped keyring do not carry
// over; the item counts below rely on starting from zero.
class KeyProtectionWithSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the skip and a failed assertion return from SetUp and keep the test body from running,
    // so the bodies can use peer_ without a null check.
    if (!SecretServicePeer::available())
      GTEST_SKIP() << "gnome-keyring-daemon, dbus-daemon or dbus-send is not installed (bash scripts/setup)";
    peer_ = std::make_unique<SecretServicePeer>();
    ASSERT_TRUE(peer_->ok()) << peer_->error();
  }
  // Runs after a skipped SetUp too, where peer_ is still empty and reset does nothing.
  void TearDown() override { peer_.reset(); }
  std::unique_ptr<SecretServicePeer> peer_;
};

TEST_F(KeyProtectionWithSecretService, SealsAndOpensPayloadsOfEverySize) {
  for (std::size_t size : {0u, 1u, 64u, 4096u}) {
    SCOPED_TRACE(size);
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>('A' + i % 26);
    Bytes sealed = protect(plain);
    EXPECT_TRUE(is_sealed(sealed));
    // No padding is added: 0 bytes seal to 36, 64 to 100 and 4096 to 4132. An empty payload still
    // gets the full frame.
    EXPECT_EQ(sealed.size(), size + 36);  // magic, nonce and tag around the ciphertext
    auto opened = unprotect(sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
  }
}

TEST_F(KeyProtectionWithSecretService, SealedKeyIsNotReadable) {
  Bytes sealed = protect(bytes(kKey));
  // Stops here if protect fell back to plain bytes, since the searches below are meant for sealed
  // output.
  ASSERT_TRUE(is_sealed(sealed));
  EXPECT_FALSE(contains(sealed, kKey));
  EXPECT_FALSE(contains(sealed, kKey.substr(0, 8)));
  // Fresh nonce each time: sealing the same key twice gives different files that both open.
  Bytes again = protect(bytes(kKey));
  EXPECT_NE(sealed, again);
  // An empty optional is unequal to any value, so this comparison covers both "opened" and "opened
  // to the right bytes".
  EXPECT_EQ(unprotect(again), bytes(kKey));
  EXPECT_EQ(unprotect(sealed), bytes(kKey));
}

TEST_F(KeyProtectionWithSecretService, WrappingKeyIsCreatedOnceAndReused) {
  // Nothing exists before the first protect, which creates the item on demand; the second call
  // must find it, so the count stays at 1.
  EXPECT_EQ(wrap_items(), 0);
  Bytes first = protect(bytes(kKey));
  EXPECT_EQ(wrap_items(), 1);
  Bytes second = protect(bytes("other"));
  EXPECT_EQ(wrap_items(), 1);
  EXPECT_EQ(unprotect(first), bytes(kKey));
  EXPECT_EQ(unprotect(second), bytes("other"));
}

TEST_F(KeyProtectionWithSecretService, ThreadsSealingAtOnceShareOneWrappingKey) {
  // The vector is sized up front and each thread writes its own slot, so the results need no lock.
  // The index appended to the key makes every payload distinct, which would expose a mix-up
  // between threads.
  std::vector<Bytes> sealed(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i)
    threads.emplace_back([&, i] { sealed[i] = protect(bytes(std::string(kKey) + std::to_string(i))); });
  for (auto& t : threads) t.join();
  // If lookup and creation were not serialised, two threads could both find no item and each store
  // one, giving a count above 1.
  EXPECT_EQ(wrap_items(), 1);
  for (std::size_t i = 0; i < sealed.size(); ++i) EXPECT_EQ(unprotect(sealed[i]), bytes(std::string(kKey) + std::to_string(i)));
}

TEST_F(KeyProtectionWithSecretService, EveryWrappingKeyIsTriedWhenSeveralExist) {
  Bytes sealed = protect(bytes(kKey));
  add_wrap_item(std::string(32, 'x'));  // a key of the right size that did not seal this
  add_wrap_item("short");               // not a wrapping key at all
  add_wrap_item(std::string(32, 'y'));
  // One item from protect plus the three added; a lower count would mean the lookup below had
  // fewer wrong keys to get past.
  ASSERT_EQ(wrap_items(), 4);
  EXPECT_EQ(unprotect(sealed), bytes(kKey));
  // Whatever key protect picks now, its output opens too.
  EXPECT_EQ(unprotect(protect(bytes("second"))), bytes("second"));
}

TEST_F(KeyProtectionWithSecretService, PlainAndForeignBytesNeverUnprotect) {
  protect(bytes(kKey));  // a wrapping key exists, so only the format can refuse
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"plain 64-character key", bytes(kKey)},
      {"plain key with line break", bytes(std::string(kKey) + "\n")},
      {"empty", {}},
      {"magic without version byte", bytes("VLMSEAL1xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_sealed(data));
    EXPECT_FALSE(unprotect(data).has_value());
  }
}

TEST_F(KeyProtectionWithSecretService, DamagedSealedBytesNeverUnprotect) {
  const Bytes sealed = protect(bytes(kKey));
  ASSERT_TRUE(is_sealed(sealed));
  // Changes the lowest bit of one byte in a fresh copy. With the 100-byte form, 0 to 7 are magic
  // and version, 8 to 19 the nonce, 20 to 83 the ciphertext and 84 to 99 the tag.
  auto flipped = [&](std::size_t at) {
    Bytes b = sealed;
    b[at] ^= 0x01;
    return b;
  };
  // Keeps the first n bytes, where n must not exceed the sealed size. 35 is one byte less than the
  // 36-byte overhead, so such input cannot hold even an empty payload.
  auto cut = [&](std::size_t n) { return Bytes(sealed.begin(), sealed.begin() + static_cast<long>(n)); };
  Bytes longer = sealed;
  longer.push_back(0);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"magic changed", flipped(0)},
      {"version byte changed", flipped(7)},
      {"nonce changed", flipped(8)},
      {"ciphertext changed", flipped(20)},
      {"tag changed", flipped(sealed.size() - 1)},
      {"last byte cut", cut(sealed.size() - 1)},
      {"tag cut off", cut(sealed.size() - 16)},
      {"magic alone", cut(8)},
      {"shorter than the overhead", cut(35)},
      {"byte appended", longer},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(unprotect(data).has_value());
  }
  // The untouched bytes still open, so the refusals above come from the damage and not from a lost
  // key or service.
  EXPECT_EQ(unprotect(sealed), bytes(kKey));
}

TEST_F(KeyProtectionWithSecretService, LostWrappingKeyLeavesSealedBytesClosed) {
  Bytes sealed = protect(bytes(kKey));
  clear_wrap_items();
  EXPECT_FALSE(unprotect(sealed).has_value());
  // The next protect makes a new wrapping key; the old file stays closed under it.
  Bytes resealed = protect(bytes(kKey));
  // Shows that a new wrapping key was made: the plain fallback would also return usable bytes, but
  // they would not be sealed.
  EXPECT_TRUE(is_sealed(resealed));
  EXPECT_EQ(unprotect(resealed), bytes(kKey));
  EXPECT_FALSE(unprotect(sealed).has_value());
}

TEST_F(KeyProtectionWithSecretService, LockedKeyringFallsBackWithoutPrompting) {
  Bytes sealed = protect(bytes(kKey));
  // Locked only after sealing, so the wrapping key exists and is merely out of reach; both protect
  // and unprotect have to cope with that.
  lock_default_collection();
  auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  Bytes plain = protect(bytes(kKey));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(plain, bytes(kKey));
  EXPECT_NE(log.find("plain form"), std::string::npos) << log;
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_FALSE(unprotect(sealed).has_value());
  // A prompt nobody answers would hold the call until the time-out; the locked state is seen at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(KeyProtectionWithSecretService, ServiceGoneLeavesKeyPlain) {
  Bytes sealed = protect(bytes(kKey));
  // The bytes were sealed while the service still answered, so the refusal at the end is due to
  // its absence and not to their format.
  peer_->stop_keyring();
  ::testing::internal::CaptureStderr();
  Bytes plain = protect(bytes(kKey));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(plain, bytes(kKey));
  EXPECT_NE(log.find("plain form"), std::string::npos) << log;
  EXPECT_FALSE(unprotect(sealed).has_value());
}

}  // namespace
