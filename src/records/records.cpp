/*
 * Turns records into JSON text and back by walking the field tables, so no record needs code of
 * its own. The write_json overloads all end in write_record, which picks the JSON form of each
 * member from its C++ type. Reading goes from read_record through read_table to read_with, which
 * matches keys or positions to fields and lets assign check and store each value. The first fault
 * ends a read and is returned in place of the record.
 */
#include "records/records.h"

#include <array>
#include <climits>
#include <type_traits>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "common/json_reason.h"
#include "common/utf8.h"
#include "records/record_fields.h"

namespace velmora {

// ---------------------------------------------------------------------------------------------------
// Writers

namespace {

// `replaced`, when given, is written with the text `replacement` instead of the record's own; `added`,
// when given, is one more text member after the record's own.
template <class R>
void write_record(std::string& out, const R& record, std::string R::* replaced = nullptr,
                  std::string_view replacement = {},
                  std::optional<std::pair<std::string_view, std::string_view>> added = std::nullopt) {
  JsonObject object(out);
  for (const auto& field : fields::Table<R>::fields) {
    std::visit(
        [&](auto member) {
          // A reference, so that a long mail content is not copied on its way to the output.
          const auto& v = record.*member;
          using V = std::decay_t<decltype(v)>;
          // The type is settled at compile time for each alternative. The last branch takes what
          // is left: i32, optional i32 and u64.
          if constexpr (std::is_same_v<V, std::string>) {
            // The comparison has to stay inside this branch, because `replaced` points to a
            // std::string member and cannot be compared with a pointer to a member of another
            // type.
            if (replaced && member == replaced) object.text(field.name, replacement);
            else object.text(field.name, v);
          } else if constexpr (std::is_same_v<V, std::optional<std::string>>)
            object.text(field.name, v);
          else if constexpr (std::is_same_v<V, bool>)
            object.boolean(field.name, v);
          else
            object.number(field.name, v);
        },
        field.member);
  }
  if (added) object.text(added->first, added->second);
}

}  // namespace

void write_json(std::string& out, const MailRecord& r) { write_record(out, r); }
void write_json(std::string& out, const MailRecord& r, std::string_view content) {
  write_record(out, r, &MailRecord::content, content);
}
void write_json_with_member(std::string& out, const MailRecord& r, std::string_view key, std::string_view value) {
  // The type is named because it cannot be deduced from the nullptr passed as the member pointer.
  write_record<MailRecord>(out, r, nullptr, {}, std::pair{key, value});
}
void write_json(std::string& out, const AccountRecord& r) { write_record(out, r); }
void write_json(std::string& out, const MailboxRecord& r) { write_record(out, r); }
void write_json(std::string& out, const ContactRecord& r) { write_record(out, r); }
void write_json(std::string& out, const ConfigRecord& r) { write_record(out, r); }
void write_json(std::string& out, const AttachmentRecord& r) { write_record(out, r); }
void write_json(std::string& out, const EncryptedFileRecord& r) { write_record(out, r); }
void write_json(std::string& out, const AgentRecord& r) { write_record(out, r); }
void write_json(std::string& out, const AgentPromptRecord& r) { write_record(out, r); }

// ---------------------------------------------------------------------------------------------------
// Readers

namespace {

using nlohmann::json;

using fields::Field;
using fields::Member;

Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Accepts JSON integers within the i32 range. A number written as 3.0 is held as a float and gives
// a type fault, while 2147483648 is an integer and gives a value fault.
Result<std::int32_t> read_i32(const json& v) {
  if (v.is_number_integer()) {
    // nlohmann keeps parsed non-negative integers as unsigned. They are compared as unsigned,
    // since a value above INT64_MAX read as signed would turn negative and be misjudged.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT32_MAX)) return fail(invalid_value(v, "i32"));
      return static_cast<std::int32_t>(u);
    }
    auto i = v.get<std::int64_t>();
    if (i < INT32_MIN || i > INT32_MAX) return fail(invalid_value(v, "i32"));
    return static_cast<std::int32_t>(i);
  }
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
  // Each branch checks the value before it stores it, so a refused value leaves the member as it
  // was.
  if (auto m = std::get_if<Str>(&member)) {
    auto t = read_text(v);
    if (!t) return fail(t.error());
    record.*(*m) = std::move(*t);
  } else if (auto m = std::get_if<OptStr>(&member)) {
    // Null clears the value. Only the two optional kinds take null; for the others it is a type
    // fault.
    if (v.is_null()) {
      (record.*(*m)).reset();
    } else {
      auto t = read_text(v);
      if (!t) return fail(t.error());
      record.*(*m) = std::move(*t);
    }
  } else if (auto m = std::get_if<Bool>(&member)) {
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
  } else if (auto m = std::get_if<std::uint64_t R::*>(&member)) {
    // A signed value that is not negative is accepted as well, since JSON built in code may hold 5
    // as signed. -1 and 1.5 both give the u64 type fault.
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0))
      return fail(invalid_type(v, "u64"));
    record.*(*m) = v.get<std::uint64_t>();
  }
  return {};
}

template <class R, std::size_t N>
Result<R> read_with(const json& value, const std::array<Field<R>, N>& fields, std::string_view short_name) {
  // Starts from the struct's own defaults, which is what a field left out keeps: ai_sensitive
  // stays false.
  R record{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    // nlohmann's object keeps its members sorted by key bytes, which is the order faults are looked for in.
    for (const auto& [key, v] : value.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        // A key that matches no field runs through the loop and is ignored.
        if (fields[i].name != key) continue;
        if (auto r = assign(record, fields[i].member, v); !r) return fail(r.error());
        seen[i] = true;
        break;
      }
    }
    // Runs after every present value was checked, so a wrong type is reported before a missing
    // field. Of several missing fields the first in table order is named.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && !fields[i].may_be_absent) return fail(fmt::format("missing field `{}`", fields[i].name));
    }
    return record;
  }
  if (value.is_array()) {
    const std::size_t size = value.size();
    // Elements are checked before the length. For ConfigRecord with its 5 fields, three good
    // strings give "invalid length 3", but a number as the first element gives its type fault
    // instead.
    for (std::size_t i = 0; i < N && i < size; ++i) {
      if (auto r = assign(record, fields[i].member, value[i]); !r) return fail(r.error());
    }
    // The array form needs all N elements, also for fields that an object may leave out; an
    // optional one is given as null.
    if (size < N) return fail(fmt::format("invalid length {}, expected {} with {} elements", size, short_name, N));
    if (size > N) return fail(fmt::format("invalid length {}, expected fewer elements in array", size));
    return record;
  }
  return fail(invalid_type(value, short_name));
}

template <class R>
Result<R> read_table(const json& value) {
  return read_with<R>(value, fields::Table<R>::fields, fields::Table<R>::json_name);
}

}  // namespace

// Each specialisation instantiates read_table here, so the template code stays out of the header.
// Attachments and encrypted files are written but have no reader.
template <> Result<MailRecord> read_record<MailRecord>(const json& value) { return read_table<MailRecord>(value); }
template <> Result<AccountRecord> read_record<AccountRecord>(const json& value) { return read_table<AccountRecord>(value); }
template <> Result<MailboxRecord> read_record<MailboxRecord>(const json& value) { return read_table<MailboxRecord>(value); }
template <> Result<ContactRecord> read_record<ContactRecord>(const json& value) { return read_table<ContactRecord>(value); }
template <> Result<ConfigRecord> read_record<ConfigRecord>(const json& value) { return read_table<ConfigRecord>(value); }
template <> Result<AgentRecord> read_record<AgentRecord>(const json& value) { return read_table<AgentRecord>(value); }
template <>
Result<AgentPromptRecord> read_record<AgentPromptRecord>(const json& value) {
  return read_table<AgentPromptRecord>(value);
}

}  // namespace velmora
