// Key protection where no Secret Service answers: the key stays plain, at once, and says so.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "peers/secret_service.h"
#include "platform/key_protection.h"

namespace {
using velmora::platform::is_sealed;
using velmora::platform::protect;
using velmora::platform::unprotect;
using velmora::test::PrivateSessionBus;
using velmora::test::ScopedBusAddress;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kKey = "Qm7x2LpA9rTzK4vWc8NbE1yHs6dUoF3jG5iRlP0aXkVqMeZwYtBnCgDhJfS2u7Io";

// Something in the sealed layout (magic, nonce, 64 bytes, tag) that no service can open here.
Bytes sealed_looking() {
  Bytes b = {'V', 'L', 'M', 'S', 'E', 'A', 'L', 0x01};
  b.resize(8 + 12 + 64 + 16, 0x5a);
  return b;
}

class KeyProtectionWithoutSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a bus address GLib would also look for $XDG_RUNTIME_DIR/bus: point that at an empty folder.
    runtime_ = std::filesystem::temp_directory_path() / ("velmora-runtime-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime_);
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_runtime_) setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(runtime_, ec);
  }

  // protect() gives the plain bytes back without waiting for a time-out and logs one line without the key.
  void expect_plain_fallback() {
    Bytes key(kKey.begin(), kKey.end());
    auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    Bytes out = protect(key);
    std::string log = ::testing::internal::GetCapturedStderr();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out, key);
    EXPECT_FALSE(is_sealed(out));
    EXPECT_NE(log.find("stored in plain form"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.find(kKey), std::string::npos);
    EXPECT_EQ(log.find(kKey.substr(0, 16)), std::string::npos);
    // Far below the service deadline (5 s) and D-Bus's own 25 s: nothing was waited for.
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_FALSE(unprotect(sealed_looking()).has_value());
    EXPECT_FALSE(unprotect(key).has_value());
  }

  std::filesystem::path runtime_;
  std::optional<std::string> saved_runtime_;
};

TEST_F(KeyProtectionWithoutSecretService, NoSessionBusAddress) {
  for (const std::optional<std::string>& address : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(address ? "empty address" : "unset address");
    ScopedBusAddress scoped(address);
    expect_plain_fallback();
  }
}

TEST_F(KeyProtectionWithoutSecretService, AddressWithNoBusBehindIt) {
  ScopedBusAddress scoped("unix:path=" + (runtime_ / "no-such-bus").string());
  expect_plain_fallback();
}

TEST_F(KeyProtectionWithoutSecretService, BusWithoutSecretService) {
  if (!velmora::test::SecretServicePeer::available()) GTEST_SKIP() << "dbus-daemon or dbus-send is not installed";
  PrivateSessionBus& bus = PrivateSessionBus::shared();
  ASSERT_TRUE(bus.ok()) << bus.error();
  ScopedBusAddress scoped(bus.address());
  expect_plain_fallback();
}

}  // namespace
