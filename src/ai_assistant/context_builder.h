#pragma once
// What the assistant knows about the user's situation, and the message list of one turn built from it:
// the system prompt, the open mail, the stored history and the new message.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ai_assistant/memory.h"
#include "common/result.h"

namespace velmora::ai_assistant {

struct AIContext {
  std::string user_email;
  std::string timezone = "UTC";
  std::string provider = "openai";
  std::optional<std::string> current_mailbox;
  std::optional<std::string> selected_email;  // the id of the mail the user has open
  std::map<std::string, nlohmann::json> metadata;

  static AIContext new_(std::string user_email);
  AIContext with_mailbox(std::string mailbox) &&;
  AIContext with_selected_email(std::string mail_id) &&;
  AIContext with_timezone(std::string timezone) &&;
  AIContext add_metadata(std::string key, nlohmann::json value) &&;
};

// Refusal of a turn about an open mail that carries credentials.
inline constexpr std::string_view kSensitiveCurrentMail =
    "The open email contains credentials (a password, a one-time code or a key), so it is not sent to the AI "
    "assistant.";

struct ContextBuilder {
  // The short prompt for the provider "ollama" (exactly), else the long one filled from the context.
  static std::string build_system_prompt(const AIContext& context);

  // The system prompt, the open mail's summary (quoted), the memory's messages and the user's message.
  // An open mail marked sensitive, or whose text the credential detector flags (it is then marked),
  // ends the build with kSensitiveCurrentMail; any other store failure with the engine's text.
  static Result<std::vector<nlohmann::json>> build_messages(sqlite3* db, const AIContext& context,
                                                            const ConversationMemory& memory,
                                                            const std::string& user_message);
};

}  // namespace velmora::ai_assistant
