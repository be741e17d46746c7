/*
 * Renders a mail summary as JSON in two ways: text appended straight to a string, and a JSON value
 * for code that works on the tree. Both spell out the same ten keys by hand, so a field added to
 * one must be added to the other.
 */
#include "ai_assistant/tools/types.h"

#include "records/records.h"

namespace velmora::ai_assistant::tools {
namespace {

// The comma goes before a member, never after, so no trailing one needs removing: id "a" then
// subject "b" gives "id":"a","subject":"b".
void field(std::string& out, std::string_view key, bool first) {
  if (!first) out.push_back(',');
  write_json_string(out, key);
  out.push_back(':');
}

void text(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  field(out, key, first);
  write_json_string(out, value);
}

// Keeps the key when the value is absent; an empty string stays a string, distinct from null.
void optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  field(out, key, false);
  if (value) write_json_string(out, *value);
  else out += "null";
}

void boolean(std::string& out, std::string_view key, bool value) {
  field(out, key, false);
  out += value ? "true" : "false";
}

}  // namespace

void write_json(std::string& out, const EmailSummary& s) {
  out.push_back('{');
  // Only the member right after the brace passes true; moving another ahead of it means moving the
  // flag too.
  text(out, "id", s.id, true);
  text(out, "subject", s.subject);
  text(out, "from_email", s.from_email);
  optional_text(out, "from_name", s.from_name);
  optional_text(out, "to_email", s.to_email);
  text(out, "date", s.date);
  text(out, "preview", s.preview);
  boolean(out, "is_unread", s.is_unread);
  boolean(out, "has_attachment", s.has_attachment);
  text(out, "mailbox_type", s.mailbox_type);
  out.push_back('}');
}

void to_json(nlohmann::json& j, const EmailSummary& s) {
  // A default-constructed json is null.
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  j = nlohmann::json{{"id", s.id},
                     {"subject", s.subject},
                     {"from_email", s.from_email},
                     {"from_name", optional(s.from_name)},
                     {"to_email", optional(s.to_email)},
                     {"date", s.date},
                     {"preview", s.preview},
                     {"is_unread", s.is_unread},
                     {"has_attachment", s.has_attachment},
                     {"mailbox_type", s.mailbox_type}};
}

}  // namespace velmora::ai_assistant::tools
