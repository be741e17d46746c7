#pragma once
// The assistant's contact lookups over the user's address book.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ai_assistant/tools/types.h"

namespace velmora::ai_assistant::tools {

// A contact as the tools return it; an empty stored optional text reads as absent.
struct ContactInfo {
  std::string id;
  std::string name;
  std::string email;
  std::optional<std::string> phone;
  std::optional<std::string> notes;
  std::optional<std::string> default_agent_id;
  bool operator==(const ContactInfo&) const = default;
};

// All six keys; absent texts as null.
void to_json(nlohmann::json& j, const ContactInfo& c);

// Contacts whose name, address, phone or notes contain `query` (a LIKE pattern, ASCII case ignored),
// by name, at most `limit` (10 when absent, never above 50).
ToolResult<std::vector<ContactInfo>> search_contacts(sqlite3* db, std::string_view query,
                                                     std::optional<std::uint32_t> limit);

// The contact whose address is exactly `email`, or none.
ToolResult<std::optional<ContactInfo>> get_contact_by_email(sqlite3* db, std::string_view email);

}  // namespace velmora::ai_assistant::tools
