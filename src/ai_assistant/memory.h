#pragma once
// The assistant's conversations in the user database: the two tables, the message records, the history
// that one turn or command holds in memory within a token budget, and the operations on the tables.
// Every operation works on a connection that the caller owns and lends for the call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/result.h"

namespace velmora::ai_assistant {

enum class MessageRole { kSystem, kUser, kAssistant, kFunction };

// "system", "user", "assistant", "function".
std::string_view role_text(MessageRole role);
// Lower-cased by the Unicode rules, then compared with the four words; anything else is the user role.
MessageRole role_from_str(std::string_view text);

struct ConversationMessage {
  std::string id;  // UUID version 4
  std::string conversation_id;
  MessageRole role = MessageRole::kUser;
  std::string content;
  std::uint64_t tokens = 0;
  std::string created_at;  // RFC 3339, UTC
  std::optional<nlohmann::json> debug_info;
};

// The JSON object in declaration order; `debug_info` left out when absent.
nlohmann::ordered_json to_ordered_json(const ConversationMessage& message);

struct Conversation {
  std::string id;
  std::string user_email;
  std::optional<std::string> title;
  std::string created_at;
  std::string updated_at;
  bool is_active = true;
};

// The estimate of a text's tokens: a quarter of its bytes, rounded up.
std::uint64_t estimate_tokens(std::string_view content);

inline constexpr std::uint64_t kDefaultTokenBudget = 4000;

// The owner written into a conversation row that a save had to create: an address, so it never equals a
// user id and the row shows in nobody's list.
inline constexpr std::string_view kPlaceholderOwner = "unassigned@velmora.invalid";

class ConversationMemory {
 public:
  // A fresh memory: no messages, a total of 0.
  explicit ConversationMemory(std::string conversation_id, std::uint64_t max_tokens = kDefaultTokenBudget);

  // All stored messages of the conversation, oldest first, trimmed to the budget (4000 when none).
  static Result<ConversationMemory> load_from_db(sqlite3* db, const std::string& conversation_id,
                                                 std::optional<std::uint64_t> budget = std::nullopt);

  ConversationMessage add_message_with_debug(MessageRole role, std::string content,
                                             std::optional<nlohmann::json> debug_info);
  ConversationMessage add_message(MessageRole role, std::string content);

  // Writes the conversation row when it is missing and every held message, in one transaction, so two
  // first saves of one conversation both succeed and a failed save leaves nothing of itself.
  Result<void> save_to_db(sqlite3* db) const;

  // {"content", "role"} per held message, in order.
  std::vector<nlohmann::json> format_for_api() const;
  void clear();

  const std::string& conversation_id() const { return conversation_id_; }
  const std::vector<ConversationMessage>& messages() const { return messages_; }
  std::uint64_t total_tokens() const { return total_tokens_; }
  std::uint64_t max_tokens() const { return max_tokens_; }

 private:
  // Drops the oldest messages (sparing a leading system message) while the total exceeds the budget and
  // at least three are held.
  void trim();

  std::string conversation_id_;
  std::vector<ConversationMessage> messages_;
  std::uint64_t total_tokens_ = 0;
  std::uint64_t max_tokens_ = kDefaultTokenBudget;
};

// The operations on the two tables; errors are the engine's messages.
struct ConversationDb {
  static Result<void> init_tables(sqlite3* db);
  static Result<std::optional<Conversation>> get_conversation(sqlite3* db, const std::string& id);
  // Inserts the row unless one with the id exists; true when this call inserted it.
  static Result<bool> insert_conversation_if_absent(sqlite3* db, const std::string& id,
                                                    const std::string& user_email,
                                                    const std::optional<std::string>& title);
  static Result<void> delete_conversation(sqlite3* db, const std::string& id);
  // The owner's active conversations, newest first, as objects with "created_at", "id", "message_count",
  // "preview", "title", "updated_at", "user_email"; the owner "default" when none is given.
  static Result<std::vector<nlohmann::json>> get_conversations_list(sqlite3* db,
                                                                    const std::optional<std::string>& owner);
  static Result<Conversation> create_conversation(sqlite3* db, const std::string& owner,
                                                  const std::optional<std::string>& title);
  static Result<std::vector<Conversation>> get_user_conversations(sqlite3* db, const std::string& owner,
                                                                  bool active_only);
  static Result<void> update_title(sqlite3* db, const std::string& id, const std::string& title);
  static Result<void> deactivate_conversation(sqlite3* db, const std::string& id);
};

// The longest beginning of `text` of at most `max_bytes` bytes that ends between two characters.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace velmora::ai_assistant
