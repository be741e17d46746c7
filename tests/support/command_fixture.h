#pragma once
// Runs commands through the dispatcher the way the shell does, against a private configuration
// directory, and waits for the one reply.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "commands/table.h"

namespace velmora::testing {

// Dispatches a command the way the shell does and waits (up to 60 s) for its one reply; a second reply
// fails the test.
Result<std::string> call_command(App& app, std::string_view name, const nlohmann::json& args);

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Dispatches and waits for the reply (the error text on rejection).
  Result<std::string> call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  // Like call(), but expects success and gives the parsed JSON result.
  nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  // Expects a rejection and gives its text.
  std::string err(std::string_view name, const nlohmann::json& args = nlohmann::json::object());

  std::filesystem::path dir_;       // configuration directory
  std::filesystem::path downloads_;
  std::unique_ptr<App> app_;
};

}  // namespace velmora::testing
