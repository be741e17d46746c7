#include "ai_assistant/turn_guard.h"

#include <fmt/core.h>

#include "ai_assistant/tools/database_query.h"
#include "classify/classifier.h"
#include "database/sql.h"

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;

// The stored text of one mail, as the detector reads it, and its flag; none when no mail has the id.
Result<std::optional<std::pair<MailRecord, bool>>> load_mail(sqlite3* db, std::string_view id) {
  auto has_flag = tools::has_column(db, "mails", "ai_sensitive");
  if (!has_flag) return fail(has_flag.error().display());
  const std::string text = fmt::format(
      "SELECT id, subject, from_email, to_email, preview, content, {} FROM mails WHERE id = ?1",
      *has_flag ? std::string(tools::kSensitiveExpression) : std::string("0"));
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, id); !r) return fail(r.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::pair<MailRecord, bool>>();
  MailRecord m;
  std::string* fields[] = {&m.id, &m.subject, &m.from_email, &m.to_email, &m.preview, &m.content};
  for (int i = 0; i < 6; ++i) {
    // Whatever the storage class, the detector reads the text SQLite makes of it.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), i));
    if (p) fields[i]->assign(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), i)));
  }
  const bool marked = stmt->column_int64(6) != 0;
  return std::optional<std::pair<MailRecord, bool>>(std::make_pair(std::move(m), marked));
}

std::vector<std::string> text_ids(const json& arguments) {
  std::vector<std::string> ids;
  if (!arguments.is_object()) return ids;
  auto it = arguments.find("email_ids");
  if (it == arguments.end() || !it->is_array()) return ids;
  for (const auto& e : *it)
    if (e.is_string()) ids.push_back(e.get<std::string>());
  return ids;
}

}  // namespace

std::string fence_quoted_mail(std::string_view json_text) {
  std::string out(kQuotedMailLabel);
  out += "\n```json\n";
  out += json_text;
  out += "\n```";
  return out;
}

bool keep_from_ai(sqlite3* db, const MailRecord& mail, bool marked_sensitive) {
  if (marked_sensitive) return true;
  if (!is_ai_sensitive_mail(mail)) return false;
  // Only the flag changes; a failed update still keeps the mail away.
  if (auto stmt = sql::Stmt::prepare(db, "UPDATE mails SET ai_sensitive = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?1"))
    if (stmt->bind(1, mail.id)) (void)stmt->exec();
  return true;
}

bool returns_mail_data(std::string_view name) {
  return name == "search_emails" || name == "get_email_thread" || name == "get_email_statistics";
}

std::optional<FunctionCallResult> TurnGuard::refuse(std::string_view name, const json& arguments) const {
  std::string result_name;
  if (name == "archive_emails") result_name = "archive_emails";
  else if (name == "mark_emails_as_read" || name == "mark_as_read") result_name = "mark_emails_as_read";
  else return std::nullopt;
  std::string unknown;
  for (const auto& id : text_ids(arguments)) {
    if (given_ids_.contains(id)) continue;
    if (!unknown.empty()) unknown += ", ";
    unknown += id;
  }
  if (unknown.empty()) return std::nullopt;  // also no list at all: the dispatcher names that fault
  return FunctionCallResult::failure(
      std::move(result_name),
      fmt::format("Refused: these email ids were not given to you in this conversation turn: {}. Find the "
                  "emails with search_emails or get_email_thread first.",
                  unknown));
}

bool TurnGuard::may_reach_model(std::string_view mail_id) {
  auto mail = load_mail(db_, mail_id);
  if (!mail || !*mail) return false;
  return !keep_from_ai(db_, (*mail)->first, (*mail)->second);
}

void TurnGuard::screen(FunctionCallResult& result) {
  if (!result.success) return;
  if (result.function_name != "search_emails" && result.function_name != "get_email_thread") return;
  if (!result.result.is_array()) return;
  json kept = json::array();
  for (auto& item : result.result) {
    const json* id = item.is_object() && item.contains("id") ? &item["id"] : nullptr;
    if (!id || !id->is_string()) continue;  // a mail that cannot be checked does not go out
    const std::string mail_id = id->get<std::string>();
    if (!may_reach_model(mail_id)) continue;
    given_ids_.insert(mail_id);
    kept.push_back(std::move(item));
  }
  result.result = std::move(kept);
}

}  // namespace velmora::ai_assistant
