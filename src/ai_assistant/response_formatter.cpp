/*
 * Turns the results of the assistant's tool calls into chat text. format_function_result is the
 * hub: a failed call becomes an error line, and a successful one is handled by function name.
 * Search and statistics results are first read from JSON back into records through the field
 * tables, then passed to the matching list or statistics formatter. When the JSON lacks the
 * expected shape, the readers give none and the raw JSON is printed instead.
 */
#include "ai_assistant/response_formatter.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/core.h>

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;
using tools::ContactInfo;
using tools::EmailStats;
using tools::EmailSummary;

constexpr std::size_t kTruncateBytes = 100;

// Results may carry text that is not UTF-8; the texts here never fail for it.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---- reading results back into records: any other shape gives none ----

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_optional_text(const json& v, std::optional<std::string>& out) {
  // Null is a valid answer and clears the field; to_json for contacts writes absent texts this
  // way.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Accepts whole numbers from 0 to 4294967295 and rejects the rest, so 4294967296, -1 and 3.0 fail
// instead of wrapping or being rounded.
bool read_u32(const json& v, std::uint32_t& out) {
  // Tested first because is_number_integer also holds for unsigned values, and a huge unsigned one
  // read as int64 could turn negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return false;
    out = static_cast<std::uint32_t>(i);
    return true;
  }
  return false;
}

// A field reader for one record type: by key from an object (required ones must be present), or by
// position from an array of exactly all fields.
template <class R>
struct FieldReader {
  const char* key;
  bool required;
  bool (*read)(const json&, R&);
};

// Builds one record or nothing. The field readers write into a local record, so a failure halfway
// drops what was already set. N comes from the table, which ties the accepted array length to the
// number of fields.
template <class R, std::size_t N>
std::optional<R> read_record(const json& value, const FieldReader<R> (&fields)[N]) {
  R record{};
  if (value.is_object()) {
    // The loop runs over the table and not over the object's keys, so unknown keys are ignored. An
    // absent optional field keeps the empty value from R{}.
    for (const auto& f : fields) {
      auto it = value.find(f.key);
      if (it == value.end()) {
        if (f.required) return std::nullopt;
        continue;
      }
      if (!f.read(*it, record)) return std::nullopt;
    }
    return record;
  }
  // In array form an optional field cannot be left out, only given as null: a contact always needs
  // six elements.
  if (value.is_array() && value.size() == N) {
    for (std::size_t i = 0; i < N; ++i)
      if (!fields[i].read(value[i], record)) return std::nullopt;
    return record;
  }
  return std::nullopt;
}

#define VELMORA_TEXT(R, field) [](const json& v, R& r) { return read_text(v, r.field); }
#define VELMORA_OPT(R, field) [](const json& v, R& r) { return read_optional_text(v, r.field); }
#define VELMORA_BOOL(R, field) [](const json& v, R& r) { return read_bool(v, r.field); }
#define VELMORA_U32(R, field) [](const json& v, R& r) { return read_u32(v, r.field); }

// Row order is the positional format: id is element 0 and mailbox_type element 9 when a mail
// arrives as an array. Swapping two text rows would fill the wrong fields without a compile error.
const FieldReader<EmailSummary> kSummaryFields[] = {
    {"id", true, VELMORA_TEXT(EmailSummary, id)},
    {"subject", true, VELMORA_TEXT(EmailSummary, subject)},
    {"from_email", true, VELMORA_TEXT(EmailSummary, from_email)},
    {"from_name", false, VELMORA_OPT(EmailSummary, from_name)},
    {"to_email", false, VELMORA_OPT(EmailSummary, to_email)},
    {"date", true, VELMORA_TEXT(EmailSummary, date)},
    {"preview", true, VELMORA_TEXT(EmailSummary, preview)},
    {"is_unread", true, VELMORA_BOOL(EmailSummary, is_unread)},
    {"has_attachment", true, VELMORA_BOOL(EmailSummary, has_attachment)},
    {"mailbox_type", true, VELMORA_TEXT(EmailSummary, mailbox_type)},
};

const FieldReader<ContactInfo> kContactFields[] = {
    {"id", true, VELMORA_TEXT(ContactInfo, id)},
    {"name", true, VELMORA_TEXT(ContactInfo, name)},
    {"email", true, VELMORA_TEXT(ContactInfo, email)},
    {"phone", false, VELMORA_OPT(ContactInfo, phone)},
    {"notes", false, VELMORA_OPT(ContactInfo, notes)},
    {"default_agent_id", false, VELMORA_OPT(ContactInfo, default_agent_id)},
};

// Each entry must be a two-element array such as ["ann", 3], and an empty outer array is valid. On
// failure `out` may hold the entries read so far; read_record then discards the whole record.
bool read_pairs(const json& v, std::vector<std::pair<std::string, std::uint32_t>>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& e : v) {
    std::pair<std::string, std::uint32_t> p;
    if (!e.is_array() || e.size() != 2 || !read_text(e[0], p.first) || !read_u32(e[1], p.second)) return false;
    out.push_back(std::move(p));
  }
  return true;
}

const FieldReader<EmailStats> kStatsFields[] = {
    {"total", true, VELMORA_U32(EmailStats, total)},
    {"unread", true, VELMORA_U32(EmailStats, unread)},
    {"with_attachments", true, VELMORA_U32(EmailStats, with_attachments)},
    {"by_sender", true, [](const json& v, EmailStats& r) { return read_pairs(v, r.by_sender); }},
    {"by_day", true, [](const json& v, EmailStats& r) { return read_pairs(v, r.by_day); }},
};

#undef VELMORA_TEXT
#undef VELMORA_OPT
#undef VELMORA_BOOL
#undef VELMORA_U32

// One unreadable element rejects the whole list, so the reader sees raw JSON and not a list that
// silently lacks an entry. An empty array gives an empty list, not none.
template <class R, std::size_t N>
std::optional<std::vector<R>> read_list(const json& value, const FieldReader<R> (&fields)[N]) {
  if (!value.is_array()) return std::nullopt;
  std::vector<R> out;
  for (const auto& e : value) {
    auto r = read_record(e, fields);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

// The first of the three count keys that holds a count, else 0.
std::uint64_t processed_count(const json& result) {
  // A negative or non-integer value does not end the search: with updated_count -1 and
  // deleted_count 3 the answer is 3.
  for (const char* key : {"archived_count", "updated_count", "deleted_count"}) {
    if (!result.is_object()) break;
    auto it = result.find(key);
    if (it == result.end()) continue;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return 0;
}

// An empty string under the key is returned as it is; the fallback covers a missing key, another
// value type and a result that is not an object.
std::string text_or(const json& result, const char* key, const char* fallback) {
  if (result.is_object()) {
    auto it = result.find(key);
    if (it != result.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

}  // namespace

std::string ResponseFormatter::format_email_results(const std::vector<EmailSummary>& mails) {
  if (mails.empty()) return "No emails found matching your criteria.";
  std::string out = fmt::format("Found {} email(s):\n\n", mails.size());
  for (std::size_t i = 0; i < mails.size(); ++i) {
    const auto& m = mails[i];
    out += fmt::format("{}. ", i + 1);
    if (m.is_unread) out += "\U0001F535 ";
    if (m.has_attachment) out += "\U0001F4CE ";
    out += m.subject + "\n";
    out += "   From: " + m.from_email + "\n";
    out += "   Date: " + m.date + "\n";
    out += "   Preview: " + truncate(m.preview) + "\n\n";
  }
  return out;
}

std::string ResponseFormatter::format_contact_results(const std::vector<ContactInfo>& contacts) {
  if (contacts.empty()) return "No contacts found matching your criteria.";
  std::string out = fmt::format("Found {} contact(s):\n\n", contacts.size());
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    const auto& c = contacts[i];
    out += fmt::format("{}. {}\n", i + 1, c.name);
    out += "   Email: " + c.email + "\n";
    if (c.phone) out += "   Phone: " + *c.phone + "\n";
    if (c.notes) out += "   Notes: " + truncate(*c.notes) + "\n";
    out += "\n";
  }
  return out;
}

std::string ResponseFormatter::format_email_stats(const EmailStats& stats) {
  std::string out = "\U0001F4CA Email Statistics:\n\n";
  out += fmt::format("**Total Emails:** {}\n**Unread:** {}\n**With Attachments:** {}\n\n", stats.total,
                     stats.unread, stats.with_attachments);
  // The lists are cut, not sorted: the first five senders and, below, the first seven days appear
  // in the order given. An empty list loses its heading too.
  if (!stats.by_sender.empty()) {
    out += "**Top Senders:**\n";
    for (std::size_t i = 0; i < std::min<std::size_t>(5, stats.by_sender.size()); ++i)
      out += fmt::format("  - {} ({} emails)\n", stats.by_sender[i].first, stats.by_sender[i].second);
    out += "\n";
  }
  if (!stats.by_day.empty()) {
    out += "**Recent Activity:**\n";
    for (std::size_t i = 0; i < std::min<std::size_t>(7, stats.by_day.size()); ++i)
      out += fmt::format("  - {}: {} emails\n", stats.by_day[i].first, stats.by_day[i].second);
  }
  return out;
}

std::string ResponseFormatter::format_function_result(const FunctionCallResult& result) {
  const std::string& name = result.function_name;
  // An error that is present but empty stays empty; the default text covers only an absent one.
  if (!result.success) return fmt::format("Function '{}' failed: {}", name, result.error.value_or("Unknown error"));
  const json& value = result.result;
  const std::string fallback = "Function completed: " + compact(value);
  if (name == "search_emails") {
    auto mails = read_list(value, kSummaryFields);
    return mails ? format_email_results(*mails) : fallback;
  }
  if (name == "search_contacts") {
    auto contacts = read_list(value, kContactFields);
    return contacts ? format_contact_results(*contacts) : fallback;
  }
  if (name == "get_email_statistics") {
    auto stats = read_record(value, kStatsFields);
    return stats ? format_email_stats(*stats) : fallback;
  }
  // The three share one text because processed_count tries each of the count keys; without a
  // usable count the text says 0.
  if (name == "archive_emails" || name == "delete_emails" || name == "mark_emails_as_read")
    return fmt::format("Successfully processed {} email(s)", processed_count(value));
  if (name == "create_new_email")
    return fmt::format("\u2705 Created new email draft to {} with subject '{}'", text_or(value, "to", "Unknown"),
                       text_or(value, "subject", "No subject"));
  return fmt::format("Function '{}' completed successfully", name);
}

std::string ResponseFormatter::format_error(std::string_view error) { return fmt::format("\u274C Error: {}", error); }

std::string ResponseFormatter::truncate(std::string_view text) {
  if (text.size() <= kTruncateBytes) return std::string(text);
  // text[100] exists here because the text is longer than 100 bytes. The loop moves back while it
  // points at a UTF-8 continuation byte (binary 10xxxxxx). If a three-byte character fills bytes
  // 99 to 101, the cut moves from 100 to 99, and the result has 102 bytes with the dots.
  std::size_t cut = kTruncateBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// The replace handler turns invalid UTF-8 into U+FFFD; with the default handler dump would throw
// on it.
std::string ResponseFormatter::format_json(const json& value) {
  return "```json\n" + value.dump(2, ' ', false, json::error_handler_t::replace) + "\n```";
}

// Keeps input order and duplicates. Elements that are not objects or have no string id are
// skipped, so, unlike in read_list, one bad element does not spoil the rest.
std::vector<std::string> ResponseFormatter::extract_email_ids(const json& value) {
  std::vector<std::string> ids;
  if (!value.is_array()) return ids;
  for (const auto& e : value) {
    if (!e.is_object()) continue;
    auto it = e.find("id");
    if (it != e.end() && it->is_string()) ids.push_back(it->get<std::string>());
  }
  return ids;
}

// Shows outcomes only: the value of a successful call is left out, and a failed one adds its error
// text.
std::string ResponseFormatter::create_summary(const std::vector<FunctionCallResult>& results) {
  if (results.empty()) return "No operations performed.";
  std::string out = "Operations completed:\n\n";
  for (const auto& r : results) {
    if (r.success) out += "\u2705 " + r.function_name + "\n";
    else out += "\u274C " + r.function_name + " - " + r.error.value_or("Unknown error") + "\n";
  }
  return out;
}

}  // namespace velmora::ai_assistant
