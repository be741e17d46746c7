/*
 * Turns the store's records into JSON text, and parsed JSON back into records. Writing goes
 * through ObjectWriter, which appends to the caller's string in the order of the chained calls.
 * Reading is driven by one static table per record type: read_record hands it to read_with, which
 * matches object members by name or array elements by position and passes each to assign for the
 * type check and the store. The first fault found ends the read with a message, so a caller gets a
 * whole record or none.
 */
#include "database/records.h"

#include <array>
#include <climits>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "common/json_reason.h"
#include "common/utf8.h"

namespace velmora {

// ---------------------------------------------------------------------------------------------------
// Writers

namespace {

// Appends one object's members in the order they are given; keys are our own ASCII field names.
class ObjectWriter {
 public:
  // The braces come from the constructor and the destructor, so the object is complete only once
  // the writer is gone. In the write_json functions it is a temporary that dies at the end of the
  // chained statement, before they return.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }

  ObjectWriter& text(std::string_view key, std::string_view value) {
    // The parameter hides the method of the same name, hence `this->`.
    this->key(key);
    // No quotes are added around the value here; they are left to write_json_string.
    write_json_string(out_, value);
    return *this;
  }
  ObjectWriter& opt_text(std::string_view key, const std::optional<std::string>& value) {
    // An absent value is still written, so an object has the same members whatever the record
    // holds: a contact without a phone gives "phone":null.
    if (!value) return null(key);
    return text(key, *value);
  }
  ObjectWriter& boolean(std::string_view key, bool value) {
    this->key(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  ObjectWriter& integer(std::string_view key, std::int64_t value) {
    this->key(key);
    out_ += fmt::format("{}", value);
    return *this;
  }
  // Kept apart from `integer` because a value above the signed 64-bit maximum would come out
  // negative there.
  ObjectWriter& unsigned_integer(std::string_view key, std::uint64_t value) {
    this->key(key);
    out_ += fmt::format("{}", value);
    return *this;
  }
  ObjectWriter& opt_integer(std::string_view key, const std::optional<std::int32_t>& value) {
    if (!value) return null(key);
    return integer(key, *value);
  }

 private:
  ObjectWriter& null(std::string_view key) {
    this->key(key);
    out_ += "null";
    return *this;
  }
  // Puts the comma before each member but the first, so nothing has to be trimmed at the end:
  // members a and b holding 1 and 2 give {"a":1,"b":2}.
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    // Copied without escaping, so a key with a quote or a backslash in it would break the output.
    out_ += k;
    out_ += "\":";
  }

  // The caller's string must outlive the writer, whose destructor still appends to it.
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// Appends to whatever `out` already holds. The members come in the same order as the rows of the
// reader's table for this type.
void write_json(std::string& out, const MailRecord& r) {
  ObjectWriter(out)
      .text("id", r.id)
      .text("subject", r.subject)
      .text("from_email", r.from_email)
      .text("to_email", r.to_email)
      .text("date", r.date)
      .text("content", r.content)
      .text("preview", r.preview)
      .boolean("unread", r.unread)
      .text("mailbox_type", r.mailbox_type)
      .text("account_email", r.account_email)
      .opt_text("original_mailbox", r.original_mailbox)
      .opt_text("sender_type", r.sender_type)
      .boolean("ai_sensitive", r.ai_sensitive)
      .text("created_at", r.created_at)
      .text("updated_at", r.updated_at);
}

// The password is written as the record holds it; the reader's table requires that member, so
// leaving it out would make the output unreadable for read_record.
void write_json(std::string& out, const AccountRecord& r) {
  ObjectWriter(out)
      .text("id", r.id)
      .text("email", r.email)
      .text("password", r.password)
      .opt_text("auth_method", r.auth_method)
      .text("server", r.server)
      .integer("port", r.port)
      .boolean("ssl", r.ssl)
      .opt_text("smtp_server", r.smtp_server)
      .opt_integer("smtp_port", r.smtp_port)
      .boolean("smtp_ssl", r.smtp_ssl)
      .boolean("enabled", r.enabled)
      .text("created_at", r.created_at)
      .text("updated_at", r.updated_at);
}

void write_json(std::string& out, const MailboxRecord& r) {
  ObjectWriter(out)
      .text("id", r.id)
      .text("name", r.name)
      .text("mailbox_type", r.mailbox_type)
      .text("account_id", r.account_id)
      .boolean("enabled", r.enabled)
      .text("created_at", r.created_at)
      .text("updated_at", r.updated_at);
}

// The three optional members are written as null when absent, and assign turns null back into an
// absent value, so the difference between absent and empty text survives a round trip.
void write_json(std::string& out, const ContactRecord& r) {
  ObjectWriter(out)
      .text("id", r.id)
      .text("name", r.name)
      .text("email", r.email)
      .opt_text("phone", r.phone)
      .opt_text("notes", r.notes)
      .opt_text("default_agent_id", r.default_agent_id)
      .text("created_at", r.created_at)
      .text("updated_at", r.updated_at);
}

void write_json(std::string& out, const ConfigRecord& r) {
  ObjectWriter(out)
      .text("id", r.id)
      .text("key", r.key)
      .text("value", r.value)
      .text("created_at", r.created_at)
      .text("updated_at", r.updated_at);
}

void write_json(std::string& out, const AttachmentRecord& r) {
  ObjectWriter(out)
      .text("id", r.id)
      .text("mail_id", r.mail_id)
      .text("filename", r.filename)
      .text("content_type", r.content_type)
      .unsigned_integer("size", r.size)
      .text("file_path", r.file_path)
      .text("created_at", r.created_at);
}

void write_json(std::string& out, const EncryptedFileRecord& r) {
  ObjectWriter(out)
      .text("id", r.id)
      .text("file_name", r.file_name)
      .text("mime_type", r.mime_type)
      .unsigned_integer("size", r.size)
      .text("created_at", r.created_at)
      .text("updated_at", r.updated_at);
}

void write_json(std::string& out, const AgentRecord& r) {
  ObjectWriter(out)
      .text("id", r.id)
      .text("name", r.name)
      .text("description", r.description)
      .text("role", r.role)
      .boolean("enabled", r.enabled)
      .text("created_at", r.created_at)
      .text("updated_at", r.updated_at);
}

// `order_index` is signed and may be negative; what is written here always fits the 32-bit check
// made when it is read back.
void write_json(std::string& out, const AgentPromptRecord& r) {
  ObjectWriter(out)
      .text("id", r.id)
      .text("agent_id", r.agent_id)
      .text("title", r.title)
      .text("content", r.content)
      .integer("order_index", r.order_index)
      .text("created_at", r.created_at)
      .text("updated_at", r.updated_at);
}

// ---------------------------------------------------------------------------------------------------
// Readers

namespace {

using nlohmann::json;

// The kind of member pointer held decides both the type rule and the place of storage. A new kind
// also needs a branch in assign, which would otherwise accept the value and store nothing.
template <class R>
using Member = std::variant<std::string R::*, std::optional<std::string> R::*, bool R::*, std::int32_t R::*,
                            std::optional<std::int32_t> R::*>;

// One row of a record's table. The name is only a view, so its text must outlive the static table;
// the tables below pass literals.
template <class R>
struct Field {
  std::string_view name;
  Member<R> member;
  // A field that may be left out: optional values become absent, the rest keep the record's default.
  bool may_be_absent = false;
};

// Converts nothing: the number 5 is refused, and so is null. Members that allow null are dealt
// with in assign before this is called.
Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Signed and unsigned values are checked apart, because the JSON library stores them apart and its
// parser keeps non-negative integers as unsigned. Reading a huge unsigned value as signed first
// could wrap it into the accepted range.
Result<std::int32_t> read_i32(const json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // 2147483647 passes and 2147483648 fails. The cast keeps both sides of the comparison
      // unsigned.
      if (u > static_cast<std::uint64_t>(INT32_MAX)) return fail(invalid_value(v, "i32"));
      return static_cast<std::int32_t>(u);
    }
    auto i = v.get<std::int64_t>();
    // Both ends are tested, since a JSON value built in code from a signed integer can be positive
    // and still come this way.
    if (i < INT32_MIN || i > INT32_MAX) return fail(invalid_value(v, "i32"));
    return static_cast<std::int32_t>(i);
  }
  // Numbers with a fraction part end here even when whole, such as 3.0, along with strings and
  // null.
  return fail(invalid_type(v, "i32"));
}

// Checks `v` against the field's type rule and stores it in the record.
template <class R>
Result<void> assign(R& record, const Member<R>& member, const json& v) {
  using Str = std::string R::*;
  using OptStr = std::optional<std::string> R::*;
  using Bool = bool R::*;
  using I32 = std::int32_t R::*;
  using OptI32 = std::optional<std::int32_t> R::*;
  // The variant holds one pointer, so one branch runs. Each branch checks before it stores, so a
  // refused value leaves the member as it was.
  if (auto m = std::get_if<Str>(&member)) {
    auto t = read_text(v);
    if (!t) return fail(t.error());
    record.*(*m) = std::move(*t);
  } else if (auto m = std::get_if<OptStr>(&member)) {
    // Null clears an optional member, while for a plain string it is a type fault.
    if (v.is_null()) {
      (record.*(*m)).reset();
    } else {
      auto t = read_text(v);
      if (!t) return fail(t.error());
      record.*(*m) = std::move(*t);
    }
  } else if (auto m = std::get_if<Bool>(&member)) {
    // Only true and false pass; 0, 1 and null are refused.
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    record.*(*m) = v.get<bool>();
  } else if (auto m = std::get_if<I32>(&member)) {
    auto i = read_i32(v);
    if (!i) return fail(i.error());
    record.*(*m) = *i;
  } else if (auto m = std::get_if<OptI32>(&member)) {
    if (v.is_null()) {
      (record.*(*m)).reset();
    } else {
      auto i = read_i32(v);
      if (!i) return fail(i.error());
      record.*(*m) = *i;
    }
  }
  return {};
}

// Takes an object, matched by name, or an array, matched by table position. N is deduced from the
// table, so the length checks follow its size; `short_name` only goes into messages.
template <class R, std::size_t N>
Result<R> read_with(const json& value, const std::array<Field<R>, N>& fields, std::string_view short_name) {
  // Value-initialised, so a member that is left out has its default rather than an undefined
  // value.
  R record{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    // nlohmann's object keeps its members sorted by key bytes, which is the order faults are looked for in.
    for (const auto& [key, v] : value.items()) {
      // A key that matches no row runs through the whole loop and is ignored, so extra members do
      // no harm.
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].name != key) continue;
        // Type faults are found in key order and before missing members: a ConfigRecord object
        // with numbers for both `value` and `id` and no `key` reports `id`.
        if (auto r = assign(record, fields[i].member, v); !r) return fail(r.error());
        seen[i] = true;
        break;
      }
    }
    // Missing members are looked for in table order, not key order: an empty object read as a
    // ConfigRecord reports `id`, although `created_at` sorts first.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && !fields[i].may_be_absent) return fail(fmt::format("missing field `{}`", fields[i].name));
    }
    return record;
  }
  if (value.is_array()) {
    const std::size_t size = value.size();
    // Elements are checked before the length, so a short array with a wrong element reports the
    // element. Those past the last row are not looked at.
    for (std::size_t i = 0; i < N && i < size; ++i) {
      if (auto r = assign(record, fields[i].member, value[i]); !r) return fail(r.error());
    }
    // `may_be_absent` does not count in an array: each row needs its element, null for an absent
    // optional value. Four good elements for a ConfigRecord give "invalid length 4, expected
    // struct ConfigRecord with 5 elements".
    if (size < N) return fail(fmt::format("invalid length {}, expected {} with {} elements", size, short_name, N));
    if (size > N) return fail(fmt::format("invalid length {}, expected fewer elements in array", size));
    return record;
  }
  // Null, text, numbers and booleans end here, as neither shape fits.
  return fail(invalid_type(value, short_name));
}

// R has to be named at the call: it cannot be deduced from a bare member pointer, which must first
// convert to the variant.
template <class R>
Field<R> required(std::string_view name, Member<R> m) {
  return {name, m, false};
}
// This is about leaving the member out, not about null, which the member's type decides:
// `ai_sensitive` may be missing, but null for it is refused.
template <class R>
Field<R> optional(std::string_view name, Member<R> m) {
  return {name, m, true};
}

}  // namespace

template <>
Result<MailRecord> read_record<MailRecord>(const json& value) {
  using R = MailRecord;
  // Built once, on the first call. Row order is the element order of the array form, so moving a
  // row changes what such input means. The count must match the rows: one too high leaves an
  // empty, required row that no proper object fills.
  static const std::array<Field<R>, 15> fields = {
      required<R>("id", &R::id),
      required<R>("subject", &R::subject),
      required<R>("from_email", &R::from_email),
      required<R>("to_email", &R::to_email),
      required<R>("date", &R::date),
      required<R>("content", &R::content),
      required<R>("preview", &R::preview),
      required<R>("unread", &R::unread),
      required<R>("mailbox_type", &R::mailbox_type),
      required<R>("account_email", &R::account_email),
      optional<R>("original_mailbox", &R::original_mailbox),
      optional<R>("sender_type", &R::sender_type),
      optional<R>("ai_sensitive", &R::ai_sensitive),  // false when left out
      required<R>("created_at", &R::created_at),
      required<R>("updated_at", &R::updated_at),
  };
  return read_with<R>(value, fields, "struct MailRecord");
}

template <>
Result<AccountRecord> read_record<AccountRecord>(const json& value) {
  using R = AccountRecord;
  // `smtp_ssl` is required even when `smtp_server` and `smtp_port` are left out; without it the
  // read fails with "missing field `smtp_ssl`".
  static const std::array<Field<R>, 13> fields = {
      required<R>("id", &R::id),
      required<R>("email", &R::email),
      required<R>("password", &R::password),
      optional<R>("auth_method", &R::auth_method),
      required<R>("server", &R::server),
      required<R>("port", &R::port),
      required<R>("ssl", &R::ssl),
      optional<R>("smtp_server", &R::smtp_server),
      optional<R>("smtp_port", &R::smtp_port),
      required<R>("smtp_ssl", &R::smtp_ssl),
      required<R>("enabled", &R::enabled),
      required<R>("created_at", &R::created_at),
      required<R>("updated_at", &R::updated_at),
  };
  return read_with<R>(value, fields, "struct AccountRecord");
}

template <>
Result<MailboxRecord> read_record<MailboxRecord>(const json& value) {
  using R = MailboxRecord;
  // No row is optional, so an object needs all seven members and none may be null.
  static const std::array<Field<R>, 7> fields = {
      required<R>("id", &R::id),
      required<R>("name", &R::name),
      required<R>("mailbox_type", &R::mailbox_type),
      required<R>("account_id", &R::account_id),
      required<R>("enabled", &R::enabled),
      required<R>("created_at", &R::created_at),
      required<R>("updated_at", &R::updated_at),
  };
  return read_with<R>(value, fields, "struct MailboxRecord");
}

template <>
Result<ContactRecord> read_record<ContactRecord>(const json& value) {
  using R = ContactRecord;
  // In an object, `phone` may be missing or null with the same result; in an array it is the
  // element at index 3 and has to be there, as null if absent.
  static const std::array<Field<R>, 8> fields = {
      required<R>("id", &R::id),
      required<R>("name", &R::name),
      required<R>("email", &R::email),
      optional<R>("phone", &R::phone),
      optional<R>("notes", &R::notes),
      optional<R>("default_agent_id", &R::default_agent_id),
      required<R>("created_at", &R::created_at),
      required<R>("updated_at", &R::updated_at),
  };
  return read_with<R>(value, fields, "struct ContactRecord");
}

template <>
Result<ConfigRecord> read_record<ConfigRecord>(const json& value) {
  using R = ConfigRecord;
  // `value` must be JSON text: a setting given as 5 or true is refused, while "5" passes.
  static const std::array<Field<R>, 5> fields = {
      required<R>("id", &R::id),
      required<R>("key", &R::key),
      required<R>("value", &R::value),
      required<R>("created_at", &R::created_at),
      required<R>("updated_at", &R::updated_at),
  };
  return read_with<R>(value, fields, "struct ConfigRecord");
}

template <>
Result<AgentRecord> read_record<AgentRecord>(const json& value) {
  using R = AgentRecord;
  // An empty `description` or `role` passes, since only the type is checked; null or a missing
  // member does not.
  static const std::array<Field<R>, 7> fields = {
      required<R>("id", &R::id),
      required<R>("name", &R::name),
      required<R>("description", &R::description),
      required<R>("role", &R::role),
      required<R>("enabled", &R::enabled),
      required<R>("created_at", &R::created_at),
      required<R>("updated_at", &R::updated_at),
  };
  return read_with<R>(value, fields, "struct AgentRecord");
}

template <>
Result<AgentPromptRecord> read_record<AgentPromptRecord>(const json& value) {
  using R = AgentPromptRecord;
  // `order_index` must be a whole number in the 32-bit range: -1 passes, while 1.0 and "1" are
  // type faults.
  static const std::array<Field<R>, 7> fields = {
      required<R>("id", &R::id),
      required<R>("agent_id", &R::agent_id),
      required<R>("title", &R::title),
      required<R>("content", &R::content),
      required<R>("order_index", &R::order_index),
      required<R>("created_at", &R::created_at),
      required<R>("updated_at", &R::updated_at),
  };
  return read_with<R>(value, fields, "struct AgentPromptRecord");
}

}  // namespace velmora
