/*
 * Describes every record type at compile time as an array of name and member pointer pairs, so
 * that generic code can walk a record without naming its members. Field holds one pair, Member
 * lists the value types a field can have, and Table is specialised for each record and left
 * undefined otherwise, so using an unlisted type does not compile. column_list walks the same
 * arrays to build column text. Position carries meaning: moving an entry changes the JSON and the
 * column order together.
 */
#pragma once
// Each record's fields, listed once, in their JSON order (which is also their column order). The JSON
// writer and reader of every record, and the column lists and row readers of the tables read whole,
// follow these tables.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/records.h"

namespace velmora::fields {

// The alternative held tells the writer and the reader which JSON type the field has. A member of
// a new type needs an alternative here and a matching branch in assign and write_record.
template <class R>
using Member = std::variant<std::string R::*, std::optional<std::string> R::*, bool R::*, std::int32_t R::*,
                            std::optional<std::int32_t> R::*, std::uint64_t R::*>;

template <class R>
struct Field {
  // Serves both as the JSON key and as the column name, so renaming it changes both.
  std::string_view name;
  Member<R> member;
  // JSON input may leave it out: an optional value is then absent, any other keeps the record's default.
  bool may_be_absent = false;
};

// Table<R>::fields, and Table<R>::json_name for the reader's faults.
template <class R>
struct Table;

template <>
struct Table<MailRecord> {
  using R = MailRecord;
  static constexpr std::string_view json_name = "struct MailRecord";
  // The order must match what array-form JSON supplies, since that form has no keys: element 0
  // goes to id, element 1 to subject and so on. Fields without the third value must be present in
  // an object, even those with a default in the struct, such as unread.
  static constexpr std::array fields = {
      Field<R>{"id", &R::id},
      Field<R>{"subject", &R::subject},
      Field<R>{"from_email", &R::from_email},
      Field<R>{"to_email", &R::to_email},
      Field<R>{"date", &R::date},
      Field<R>{"content", &R::content},
      Field<R>{"preview", &R::preview},
      Field<R>{"unread", &R::unread},
      Field<R>{"mailbox_type", &R::mailbox_type},
      Field<R>{"account_email", &R::account_email},
      Field<R>{"original_mailbox", &R::original_mailbox, true},
      Field<R>{"sender_type", &R::sender_type, true},
      Field<R>{"ai_sensitive", &R::ai_sensitive, true},  // false when left out
      Field<R>{"created_at", &R::created_at},
      Field<R>{"updated_at", &R::updated_at},
  };
};

template <>
struct Table<AccountRecord> {
  using R = AccountRecord;
  static constexpr std::string_view json_name = "struct AccountRecord";
  // smtp_server, smtp_port and auth_method are optional members and may be left out, but smtp_ssl
  // is a plain bool without the flag, so an object without it is refused.
  static constexpr std::array fields = {
      Field<R>{"id", &R::id},
      Field<R>{"email", &R::email},
      Field<R>{"password", &R::password},
      Field<R>{"auth_method", &R::auth_method, true},
      Field<R>{"server", &R::server},
      Field<R>{"port", &R::port},
      Field<R>{"ssl", &R::ssl},
      Field<R>{"smtp_server", &R::smtp_server, true},
      Field<R>{"smtp_port", &R::smtp_port, true},
      Field<R>{"smtp_ssl", &R::smtp_ssl},
      Field<R>{"enabled", &R::enabled},
      Field<R>{"created_at", &R::created_at},
      Field<R>{"updated_at", &R::updated_at},
  };
};

template <>
struct Table<MailboxRecord> {
  using R = MailboxRecord;
  static constexpr std::string_view json_name = "struct MailboxRecord";
  static constexpr std::array fields = {
      Field<R>{"id", &R::id},
      Field<R>{"name", &R::name},
      Field<R>{"mailbox_type", &R::mailbox_type},
      Field<R>{"account_id", &R::account_id},
      Field<R>{"enabled", &R::enabled},
      Field<R>{"created_at", &R::created_at},
      Field<R>{"updated_at", &R::updated_at},
  };
};

template <>
struct Table<ContactRecord> {
  using R = ContactRecord;
  static constexpr std::string_view json_name = "struct ContactRecord";
  // The three fields marked true are optional members, so leaving one out and giving it as null
  // both end as an absent value.
  static constexpr std::array fields = {
      Field<R>{"id", &R::id},
      Field<R>{"name", &R::name},
      Field<R>{"email", &R::email},
      Field<R>{"phone", &R::phone, true},
      Field<R>{"notes", &R::notes, true},
      Field<R>{"default_agent_id", &R::default_agent_id, true},
      Field<R>{"created_at", &R::created_at},
      Field<R>{"updated_at", &R::updated_at},
  };
};

template <>
struct Table<ConfigRecord> {
  using R = ConfigRecord;
  static constexpr std::string_view json_name = "struct ConfigRecord";
  static constexpr std::array fields = {
      Field<R>{"id", &R::id},
      Field<R>{"key", &R::key},
      Field<R>{"value", &R::value},
      Field<R>{"created_at", &R::created_at},
      Field<R>{"updated_at", &R::updated_at},
  };
};

template <>
struct Table<AttachmentRecord> {
  using R = AttachmentRecord;
  static constexpr std::string_view json_name = "struct AttachmentRecord";
  // size is a std::uint64_t, so it is read by the unsigned rule and not by the i32 range check
  // that port goes through.
  static constexpr std::array fields = {
      Field<R>{"id", &R::id},
      Field<R>{"mail_id", &R::mail_id},
      Field<R>{"filename", &R::filename},
      Field<R>{"content_type", &R::content_type},
      Field<R>{"size", &R::size},
      Field<R>{"file_path", &R::file_path},
      Field<R>{"created_at", &R::created_at},
  };
};

template <>
struct Table<EncryptedFileRecord> {
  using R = EncryptedFileRecord;
  static constexpr std::string_view json_name = "struct EncryptedFileRecord";
  static constexpr std::array fields = {
      Field<R>{"id", &R::id},
      Field<R>{"file_name", &R::file_name},
      Field<R>{"mime_type", &R::mime_type},
      Field<R>{"size", &R::size},
      Field<R>{"created_at", &R::created_at},
      Field<R>{"updated_at", &R::updated_at},
  };
};

template <>
struct Table<AgentRecord> {
  using R = AgentRecord;
  static constexpr std::string_view json_name = "struct AgentRecord";
  static constexpr std::array fields = {
      Field<R>{"id", &R::id},
      Field<R>{"name", &R::name},
      Field<R>{"description", &R::description},
      Field<R>{"role", &R::role},
      Field<R>{"enabled", &R::enabled},
      Field<R>{"created_at", &R::created_at},
      Field<R>{"updated_at", &R::updated_at},
  };
};

template <>
struct Table<AgentPromptRecord> {
  using R = AgentPromptRecord;
  static constexpr std::string_view json_name = "struct AgentPromptRecord";
  // order_index is a required i32; a JSON null for it is refused, because it is not an optional
  // member.
  static constexpr std::array fields = {
      Field<R>{"id", &R::id},
      Field<R>{"agent_id", &R::agent_id},
      Field<R>{"title", &R::title},
      Field<R>{"content", &R::content},
      Field<R>{"order_index", &R::order_index},
      Field<R>{"created_at", &R::created_at},
      Field<R>{"updated_at", &R::updated_at},
  };
};

// The record's columns in field order, each with `prefix` in front ("m." for a joined table), joined by
// ", "; the column named `replaced` is written as `replacement` instead (e.g. "''" for content left out).
template <class R>
std::string column_list(std::string_view prefix = {}, std::string_view replaced = {}, std::string_view replacement = {}) {
  // For ConfigRecord with the prefix "m.", `replaced` as "value" and `replacement` as "''", the
  // result is "m.id, m.key, '', m.created_at, m.updated_at". The number of columns stays the same,
  // so a reader that goes by position still fits.
  std::string out;
  for (const auto& f : Table<R>::fields) {
    if (!out.empty()) out += ", ";
    // The replacement goes in without the prefix, since it may be an expression and not a column.
    // A `replaced` that matches no field changes nothing.
    if (!replaced.empty() && f.name == replaced) {
      out += replacement;
    } else {
      out += prefix;
      out += f.name;
    }
  }
  return out;
}

}  // namespace velmora::fields
