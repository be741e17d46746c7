#pragma once
// The one entry through which the assistant runs a tool call the model asked for: the tool is found by
// its exact name, its arguments are read and checked, and it runs on the turn's own connection. Every
// outcome, an unknown name and bad arguments included, is a FunctionCallResult.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace velmora::ai_assistant {

struct FunctionCallResult {
  std::string function_name;
  bool success = false;
  nlohmann::json result;             // the tool's value on success; null on failure
  std::optional<std::string> error;  // set exactly on failure

  static FunctionCallResult ok(std::string name, nlohmann::json value);
  static FunctionCallResult failure(std::string name, std::string error);

  // {"role": "function", "name": ..., "content": compact result, or "Error: ..."}.
  nlohmann::json to_message() const;
};

class FunctionCallHandler {
 public:
  // Borrows the connection; the caller keeps it open and unused by others for each call.
  explicit FunctionCallHandler(sqlite3* db) : db_(db) {}

  // Runs one call. Only the tools offered to the model are run (plus the second name `mark_as_read`);
  // anything else is "Unknown function: {name}".
  FunctionCallResult execute(std::string_view function_name, nlohmann::json arguments);

  // The answer of the tools that are offered but not built yet.
  static FunctionCallResult in_development(std::string_view function_name);

 private:
  FunctionCallResult handle_search_emails(const nlohmann::json& arguments);
  FunctionCallResult handle_get_email_thread(const nlohmann::json& arguments);
  FunctionCallResult handle_get_email_statistics(const nlohmann::json& arguments);
  FunctionCallResult handle_archive_emails(const nlohmann::json& arguments);
  FunctionCallResult handle_mark_as_read(const nlohmann::json& arguments);
  FunctionCallResult handle_search_contacts(const nlohmann::json& arguments);
  FunctionCallResult handle_create_draft_reply(const nlohmann::json& arguments);
  FunctionCallResult handle_create_new_email(const nlohmann::json& arguments);

  sqlite3* db_;
};

}  // namespace velmora::ai_assistant
