/*
 * Gives each command test a fresh App in its own temporary directory and turns the dispatcher's
 * callback reply into a return value. The ok and err helpers go through call to call_command,
 * which waits for the reply.
 */
#include "support/command_fixture.h"

#include <stdlib.h>

namespace velmora::testing {

void CommandTest::SetUp() {
  char tmpl[] = "/tmp/velmora-core-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  auto root = std::filesystem::path(tmpl);
  dir_ = root / "config";
  downloads_ = root / "downloads";
  AppHandle paths;
  paths.config_dir_override = dir_;
  paths.download_dir_override = downloads_;
  app_ = std::make_unique<App>(paths, 4);
}

void CommandTest::TearDown() {
  // Pool work must finish before the App and then its directory go away.
  app_->pool().wait_idle();
  app_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_.parent_path(), ec);
}

Result<std::string> call_command(App& app, std::string_view name, const nlohmann::json& args) {
  // The callback shares ownership of the promise and counter, so a reply arriving after the
  // timeout still finds them alive.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  auto replies = std::make_shared<int>(0);
  commands::dispatch(app, name, args, [promise, replies](Result<std::string> r) {
    // Setting a promise twice throws, so later replies are only reported.
    if (++*replies == 1) promise->set_value(std::move(r));
    else ADD_FAILURE() << "a second reply for one invocation";
  });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no reply from " << name;
    return fail("timeout");
  }
  return future.get();
}

Result<std::string> CommandTest::call(std::string_view name, const nlohmann::json& args) {
  return call_command(*app_, name, args);
}

// After a failure it returns JSON null, so the caller keeps running.
nlohmann::json CommandTest::ok(std::string_view name, const nlohmann::json& args) {
  auto r = call(name, args);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
  if (!r) return nullptr;
  return nlohmann::json::parse(*r);
}

std::string CommandTest::err(std::string_view name, const nlohmann::json& args) {
  auto r = call(name, args);
  EXPECT_FALSE(r.has_value()) << name << " succeeded with " << (r ? *r : "");
  return r ? std::string() : r.error();
}

}  // namespace velmora::testing
