#pragma once
// Plain record values of the store and their one JSON form (writer and reader).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/result.h"

namespace velmora {

struct MailRecord {
  std::string id;
  std::string subject;
  std::string from_email;
  std::string to_email;
  std::string date;
  std::string content;
  std::string preview;
  bool unread = true;
  std::string mailbox_type;
  std::string account_email;
  std::optional<std::string> original_mailbox;
  std::optional<std::string> sender_type;
  bool ai_sensitive = false;
  std::string created_at;
  std::string updated_at;
  bool operator==(const MailRecord&) const = default;
};

struct AccountRecord {
  std::string id;
  std::string email;
  std::string password;
  std::optional<std::string> auth_method;
  std::string server;
  std::int32_t port = 0;
  bool ssl = true;
  std::optional<std::string> smtp_server;
  std::optional<std::int32_t> smtp_port;
  bool smtp_ssl = true;
  bool enabled = true;
  std::string created_at;
  std::string updated_at;
  bool operator==(const AccountRecord&) const = default;
};

struct MailboxRecord {
  std::string id;
  std::string name;
  std::string mailbox_type;
  std::string account_id;
  bool enabled = true;
  std::string created_at;
  std::string updated_at;
  bool operator==(const MailboxRecord&) const = default;
};

struct ContactRecord {
  std::string id;
  std::string name;
  std::string email;
  std::optional<std::string> phone;
  std::optional<std::string> notes;
  std::optional<std::string> default_agent_id;
  std::string created_at;
  std::string updated_at;
  bool operator==(const ContactRecord&) const = default;
};

struct ConfigRecord {
  std::string id;
  std::string key;
  std::string value;
  std::string created_at;
  std::string updated_at;
  bool operator==(const ConfigRecord&) const = default;
};

struct AttachmentRecord {
  std::string id;
  std::string mail_id;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::string file_path;
  std::string created_at;
  bool operator==(const AttachmentRecord&) const = default;
};

struct EncryptedFileRecord {
  std::string id;
  std::string file_name;
  std::string mime_type;
  std::uint64_t size = 0;
  std::string created_at;
  std::string updated_at;
  bool operator==(const EncryptedFileRecord&) const = default;
};

struct AgentRecord {
  std::string id;
  std::string name;
  std::string description;
  std::string role;
  bool enabled = true;
  std::string created_at;
  std::string updated_at;
  bool operator==(const AgentRecord&) const = default;
};

struct AgentPromptRecord {
  std::string id;
  std::string agent_id;
  std::string title;
  std::string content;
  std::int32_t order_index = 0;
  std::string created_at;
  std::string updated_at;
  bool operator==(const AgentPromptRecord&) const = default;
};

// Writers: append the record's compact JSON object (keys in declaration order, null for absent values).
// Never fail; text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
void write_json(std::string& out, const MailRecord& r);
// The mail with `content` written as its content (a stored content read in place, never copied).
void write_json(std::string& out, const MailRecord& r, std::string_view content);
// The mail with one more text member after its fields (a listing's own field for each mail).
void write_json_with_member(std::string& out, const MailRecord& r, std::string_view key, std::string_view value);
void write_json(std::string& out, const AccountRecord& r);
void write_json(std::string& out, const MailboxRecord& r);
void write_json(std::string& out, const ContactRecord& r);
void write_json(std::string& out, const ConfigRecord& r);
void write_json(std::string& out, const AttachmentRecord& r);
void write_json(std::string& out, const EncryptedFileRecord& r);
void write_json(std::string& out, const AgentRecord& r);
void write_json(std::string& out, const AgentPromptRecord& r);

// Readers: the record from a parsed JSON value (object, or array of all field values in order), or the
// description of the first fault.
template <class R>
Result<R> read_record(const nlohmann::json& value);

template <> Result<MailRecord> read_record<MailRecord>(const nlohmann::json& value);
template <> Result<AccountRecord> read_record<AccountRecord>(const nlohmann::json& value);
template <> Result<MailboxRecord> read_record<MailboxRecord>(const nlohmann::json& value);
template <> Result<ContactRecord> read_record<ContactRecord>(const nlohmann::json& value);
template <> Result<ConfigRecord> read_record<ConfigRecord>(const nlohmann::json& value);
template <> Result<AgentRecord> read_record<AgentRecord>(const nlohmann::json& value);
template <> Result<AgentPromptRecord> read_record<AgentPromptRecord>(const nlohmann::json& value);

}  // namespace velmora
