/*
 * Builds JSON objects for single records from the few values a caller passes, filling the other
 * fields with fixed ones. The builders share no state and check nothing, so links between records
 * hold only if the caller repeats the same string: a mailbox takes an account id and a prompt an
 * agent id, while a mail names its account by address.
 */
#pragma once
// Record arguments as the page sends them.
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::testing {

inline nlohmann::json account_json(const std::string& id, const std::string& email) {
  // nlohmann::json turns a braced list into an object only while each element is a pair starting
  // with a string; one entry of another shape would make the whole value an array. A nullptr entry
  // keeps its key, with a JSON null.
  return {{"id", id},         {"email", email},       {"password", "secret-pw"}, {"auth_method", nullptr},
          {"server", "imap.example.com"}, {"port", 993}, {"ssl", true},          {"smtp_server", "smtp.example.com"},
          {"smtp_port", 465}, {"smtp_ssl", true},     {"enabled", true},         {"created_at", ""},
          {"updated_at", ""}};
}

inline nlohmann::json mailbox_json(const std::string& id, const std::string& account_id, const std::string& type) {
  // The type fills both name and mailbox_type, so a test can't tell the two apart by value.
  return {{"id", id},        {"name", type},       {"mailbox_type", type}, {"account_id", account_id},
          {"enabled", true}, {"created_at", ""}, {"updated_at", ""}};
}

inline nlohmann::json mail_json(const std::string& id, const std::string& subject, const std::string& content = "body",
                                const std::string& mailbox = "inbox", const std::string& account = "a@example.com") {
  // The preview is fixed and not cut from the content, so a changed preview shows it was
  // recomputed.
  return {{"id", id},
          {"subject", subject},
          {"from_email", "sender@example.com"},
          {"to_email", account},
          {"date", "2026-12-01T10:00:00Z"},
          {"content", content},
          {"preview", "stored preview"},
          {"unread", true},
          {"mailbox_type", mailbox},
          {"account_email", account},
          {"original_mailbox", nullptr},
          {"sender_type", nullptr},
          {"ai_sensitive", false},
          {"created_at", ""},
          {"updated_at", ""}};
}

inline nlohmann::json contact_json(const std::string& id, const std::string& name, const std::string& email) {
  return {{"id", id},          {"name", name},           {"email", email},     {"phone", nullptr},
          {"notes", nullptr},  {"default_agent_id", nullptr}, {"created_at", ""}, {"updated_at", ""}};
}

inline nlohmann::json agent_json(const std::string& id, const std::string& name) {
  return {{"id", id},       {"name", name},       {"description", "d"}, {"role", "Asystent"},
          {"enabled", true}, {"created_at", ""}, {"updated_at", ""}};
}

inline nlohmann::json prompt_json(const std::string& id, const std::string& agent_id, int order) {
  return {{"id", id},          {"agent_id", agent_id}, {"title", "t"},      {"content", "c"},
          {"order_index", order}, {"created_at", ""},   {"updated_at", ""}};
}

inline nlohmann::json config_json(const std::string& id, const std::string& key, const std::string& value) {
  return {{"id", id}, {"key", key}, {"value", value}, {"created_at", ""}, {"updated_at", ""}};
}

}  // namespace velmora::testing
