/*
 * Builds a throwaway application with an API server on it, and takes both apart again. The
 * constructor makes the directory, then the App inside it, then the server on port 0, and records
 * the port only once start() has succeeded, so a failure at any step leaves port_ at 0.
 */
#include "api/support/api_fixture.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

namespace velmora::api::testing {

TestApi::TestApi(ListenerLimits limits) {
  char tmpl[] = "/tmp/velmora-api-XXXXXX";
  if (!mkdtemp(tmpl)) {
    ADD_FAILURE() << "no temporary directory";
    return;
  }
  root_ = tmpl;
  AppHandle paths;
  paths.config_dir_override = root_ / "config";
  paths.download_dir_override = root_ / "downloads";
  app_ = std::make_unique<App>(paths, 2);
  server_ = std::make_unique<ApiServer>(*app_, 0, limits);
  auto started = server_->start();
  if (!started) {
    ADD_FAILURE() << started.error();
    return;
  }
  port_ = server_->port();
}

TestApi::~TestApi() {
  // The server was built on a reference to the App, so it has to go first; the folders follow
  // last.
  server_.reset();
  app_.reset();
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

std::string TestApi::host() const { return fmt::format("127.0.0.1:{}", port_); }

void TestApi::store_mail(const std::string& id, const std::string& user) {
  app_->current_user.set(user);
  auto db = DatabaseManager::open(app_->paths, user);
  ASSERT_TRUE(db) << db.error();
  MailRecord m;
  m.id = id;
  m.subject = "Subject of " + id;
  m.from_email = "sender@example.com";
  m.to_email = "a@example.com";
  m.date = "2026-12-01T09:00:00Z";
  m.content = "MIME source of " + id;
  m.preview = "preview of " + id;
  m.mailbox_type = "inbox";
  m.account_email = "a@example.com";
  ASSERT_TRUE(db->save_mail(m));
}

}  // namespace velmora::api::testing
