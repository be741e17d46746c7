#pragma once
// The assistant's reply to the page: the model's answer, the actions the page carries out beside it,
// the fixed follow-up suggestions and a debug summary of the tools that ran.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::ai_assistant {

struct UIAction {
  std::string action_type;
  nlohmann::json payload;  // an object for every kind

  static UIAction highlight_emails(std::vector<std::string> email_ids);
  static UIAction show_notification(std::string message);
  static UIAction open_draft_composer(std::string to, std::string subject, std::string body);
  static UIAction open_draft(std::string draft_id);
};

struct ChatResponse {
  std::string message;
  std::optional<std::vector<UIAction>> ui_actions;
  std::optional<std::vector<std::string>> suggested_actions;
  std::optional<nlohmann::json> debug_info;

  ChatResponse with_ui_actions(std::vector<UIAction> actions) &&;
  ChatResponse with_suggestions(std::vector<std::string> suggestions) &&;
};

// Keys in byte order ("debug_info", "message", "suggested_actions", "ui_actions"); absent fields left out.
void to_json(nlohmann::json& j, const UIAction& action);
void to_json(nlohmann::json& j, const ChatResponse& response);

}  // namespace velmora::ai_assistant
