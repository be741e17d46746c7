#pragma once
// The records every tool of the assistant shares: its error, and a mail as the tools return it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::ai_assistant::tools {

// The tool layer's error: a code and a message, shown as "CODE: message".
struct ToolError {
  std::string code;
  std::string message;

  static constexpr std::string_view kValidationError = "VALIDATION_ERROR";
  static constexpr std::string_view kDatabaseError = "DATABASE_ERROR";
  static constexpr std::string_view kNotFound = "NOT_FOUND";

  static ToolError make(std::string_view code, std::string message) {
    return ToolError{std::string(code), std::move(message)};
  }
  static ToolError validation_error(std::string message) { return make(kValidationError, std::move(message)); }
  // An engine failure; `message` is the engine's own text.
  static ToolError database_error(std::string message) { return make(kDatabaseError, std::move(message)); }

  std::string display() const { return code + ": " + message; }
  bool operator==(const ToolError&) const = default;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

inline std::unexpected<ToolError> tool_fail(ToolError e) { return std::unexpected<ToolError>(std::move(e)); }

// A mail as the tools return it.
struct EmailSummary {
  std::string id;
  std::string subject;
  std::string from_email;
  std::optional<std::string> from_name;
  std::optional<std::string> to_email;
  std::string date;
  std::string preview;
  bool is_unread = false;
  bool has_attachment = false;
  std::string mailbox_type;
  bool operator==(const EmailSummary&) const = default;
};

// Appends the compact JSON object: keys in declaration order, absent texts as null, flags as booleans.
void write_json(std::string& out, const EmailSummary& s);
// The summary as a JSON value (keys then come in ascending byte order), absent texts as null.
void to_json(nlohmann::json& j, const EmailSummary& s);

}  // namespace velmora::ai_assistant::tools
