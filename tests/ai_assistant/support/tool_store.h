#pragma once
// A user store in a temporary folder for the tool tests, with helpers to fill it and to run tool calls
// on its connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_assistant/function_calling.h"
#include "database/database.h"

namespace velmora::ai_assistant::tooltest {

struct MailSpec {
  std::string id;
  std::string subject = "Subject";
  std::string from = "a@x.pl";
  std::string to = "me@x.pl";
  std::string date = "2024-03-05T10:00:00Z";
  std::string preview = "preview";
  bool unread = true;
  std::string mailbox = "inbox";
  bool sensitive = false;
};

class ToolStore : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Closes the store and opens it again, as the next operation would find it.
  void reopen();
  void save(const MailSpec& mail);
  void exec(const std::string& text);
  // One integer or text cell (as text), for checking what a tool wrote.
  std::optional<std::string> cell(const std::string& text);
  FunctionCallResult call(std::string_view name, nlohmann::json arguments);
  // The ids of a successful call's array result, in order.
  std::vector<std::string> result_ids(const FunctionCallResult& r);

  std::filesystem::path root_;
  std::optional<DatabaseManager> db_;
};

}  // namespace velmora::ai_assistant::tooltest
