/*
 * Builds the replies and page actions of the assistant and turns them into JSON. Each maker ties
 * an action type to the payload keys that go with it, and the JSON library finds the to_json
 * overloads by argument type, so a reply's list of actions is converted element by element.
 */
#include "ai_assistant/chat_response.h"

namespace velmora::ai_assistant {

using nlohmann::json;

UIAction UIAction::highlight_emails(std::vector<std::string> email_ids) {
  return UIAction{"highlight_emails", json{{"email_ids", std::move(email_ids)}}};
}

UIAction UIAction::show_notification(std::string message) {
  return UIAction{"show_notification", json{{"message", std::move(message)}}};
}

UIAction UIAction::open_draft_composer(std::string to, std::string subject, std::string body) {
  return UIAction{"open_draft_composer", json{{"to", std::move(to)}, {"subject", std::move(subject)}, {"body", std::move(body)}}};
}

UIAction UIAction::open_draft(std::string draft_id) {
  return UIAction{"open_draft", json{{"draft_id", std::move(draft_id)}}};
}

// Callable only on an expiring reply, so calls chain on a temporary; an earlier list is replaced,
// not extended.
ChatResponse ChatResponse::with_ui_actions(std::vector<UIAction> actions) && {
  ui_actions = std::move(actions);
  return std::move(*this);
}

ChatResponse ChatResponse::with_suggestions(std::vector<std::string> suggestions) && {
  suggested_actions = std::move(suggestions);
  return std::move(*this);
}

void to_json(json& j, const UIAction& action) { j = json{{"action_type", action.action_type}, {"payload", action.payload}}; }

void to_json(json& j, const ChatResponse& response) {
  j = json{{"message", response.message}};
  // An absent list leaves the key out, while a list that is present but empty is written as "[]".
  if (response.ui_actions) j["ui_actions"] = *response.ui_actions;
  if (response.suggested_actions) j["suggested_actions"] = *response.suggested_actions;
  if (response.debug_info) j["debug_info"] = *response.debug_info;
}

}  // namespace velmora::ai_assistant
