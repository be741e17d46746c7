#pragma once
// An application with its folders in a temporary directory and an API server on a free port.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "api/server.h"
#include "core/app.h"
#include "database/database.h"

namespace velmora::api::testing {

class TestApi {
 public:
  explicit TestApi(ListenerLimits limits = {});
  ~TestApi();
  TestApi(const TestApi&) = delete;
  TestApi& operator=(const TestApi&) = delete;

  // Whether the server started; the reason is reported as a test failure.
  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string host() const;
  App& app() { return *app_; }
  ApiServer& server() { return *server_; }

  // Makes `user` current and stores one mail in its store.
  void store_mail(const std::string& id, const std::string& user = "tester");

 private:
  std::filesystem::path root_;
  std::unique_ptr<App> app_;
  std::unique_ptr<ApiServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace velmora::api::testing
