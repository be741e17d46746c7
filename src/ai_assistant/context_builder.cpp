/*
 * Puts together the message list for one model request from the context, the stored conversation
 * and the new user message. The system prompt comes first, then the open mail if there is one, the
 * history and last the new message. The open mail is read from the store and checked for
 * credentials before it is added, and a hit ends the whole build with an error. The context itself
 * is filled beforehand, by direct assignment or by chained calls.
 */
#include "ai_assistant/context_builder.h"

#include <fmt/core.h>

#include "ai_assistant/prompts/system_prompts.h"
#include "ai_assistant/tools/database_query.h"
#include "ai_assistant/turn_guard.h"
#include "database/sql.h"

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;

json message(std::string_view role, std::string content) {
  return json{{"role", role}, {"content", std::move(content)}};
}

// The open mail's summary for the model, none when no mail has the id.
Result<std::optional<json>> current_mail_context(sqlite3* db, const std::string& mail_id) {
  // A store may lack this column, and naming it in the SELECT would then fail. The constant "0"
  // takes its place, so column 9 exists either way and reads as not marked.
  auto has_flag = tools::has_column(db, "mails", "ai_sensitive");
  if (!has_flag) return fail(has_flag.error().message);
  const std::string text = fmt::format(
      "SELECT id, subject, from_email, to_email, date, content, preview, {} AS unread, mailbox_type, {} "
      "FROM mails WHERE id = ?1",
      tools::kUnreadColumn, *has_flag ? tools::kMarkedSensitive : std::string_view("0"));
  auto stmt = sql::Stmt::prepare(db, text);
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, mail_id); !r) return fail(r.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // No row is not an error: the empty optional lets the turn go on without a mail.
  if (!*row) return std::optional<json>();

  MailRecord mail;
  // The order must match the first seven columns of the SELECT, because the loop uses one index
  // for both. Columns 7 to 9 are read by number below, so a change to the column list has to be
  // followed here as well.
  std::string* texts[] = {&mail.id, &mail.subject, &mail.from_email, &mail.to_email, &mail.date, &mail.content,
                          &mail.preview};
  for (int i = 0; i < 7; ++i) {
    auto t = stmt->column_text(i);
    if (!t) return fail(t.error());
    *texts[i] = std::move(*t);
  }
  auto mailbox = stmt->column_text(8);
  if (!mailbox) return fail(mailbox.error());
  mail.mailbox_type = std::move(*mailbox);
  mail.unread = stmt->column_int64(7) == 1;
  const bool marked = stmt->column_int64(9) != 0;
  stmt = sql::Stmt();  // done reading before the detector may mark the mail
  // The check gets the full record including `content`, while the summary below carries only the
  // preview.
  if (keep_from_ai(db, mail, marked)) return fail(std::string(kSensitiveCurrentMail));

  return std::optional<json>(json{{"id", mail.id},
                                  {"subject", mail.subject},
                                  {"from", mail.from_email},
                                  {"to", mail.to_email},
                                  {"date", mail.date},
                                  {"preview", mail.preview},
                                  {"unread", mail.unread},
                                  {"mailbox", mail.mailbox_type}});
}

}  // namespace

AIContext AIContext::new_(std::string user_email) {
  AIContext c;
  c.user_email = std::move(user_email);
  return c;
}

// These chained setters work on an expiring context and move it on, as in
// AIContext::new_(address).with_mailbox("INBOX").
AIContext AIContext::with_mailbox(std::string mailbox) && {
  current_mailbox = std::move(mailbox);
  return std::move(*this);
}

AIContext AIContext::with_selected_email(std::string mail_id) && {
  selected_email = std::move(mail_id);
  return std::move(*this);
}

AIContext AIContext::with_timezone(std::string zone) && {
  timezone = std::move(zone);
  return std::move(*this);
}

AIContext AIContext::add_metadata(std::string key, json value) && {
  // A second value under the same key replaces the first.
  metadata[std::move(key)] = std::move(value);
  return std::move(*this);
}

std::string ContextBuilder::build_system_prompt(const AIContext& context) {
  // The short prompt takes nothing from the context, so address, mailbox, open mail and time zone
  // reach the model through the prompt only in the other case.
  if (context.provider == "ollama") return std::string(prompts::ollama_system_prompt());
  return prompts::build_system_prompt_with_context(context.user_email, context.current_mailbox,
                                                   context.selected_email, context.timezone);
}

Result<std::vector<json>> ContextBuilder::build_messages(sqlite3* db, const AIContext& context,
                                                         const ConversationMemory& memory,
                                                         const std::string& user_message) {
  std::vector<json> messages;
  // Three more than the history: the system prompt, the open mail and the new message. Ten stored
  // messages reserve 13 places.
  messages.reserve(memory.messages().size() + 3);
  messages.push_back(message("system", build_system_prompt(context)));
  if (context.selected_email) {
    auto mail = current_mail_context(db, *context.selected_email);
    if (!mail) return fail(mail.error());
    // The `replace` handler puts U+FFFD for bytes that are not valid UTF-8; with the default
    // handler dump() would throw on such a mail.
    if (*mail)
      messages.push_back(message(
          "system", "Current email context:\n" +
                        fence_quoted_mail((*mail)->dump(2, ' ', false, json::error_handler_t::replace))));
  }
  for (const auto& m : memory.messages()) messages.push_back(message(role_text(m.role), m.content));
  // Added here and not taken from `memory`: a caller that put the message into the memory
  // beforehand would send it twice.
  messages.push_back(message("user", user_message));
  return messages;
}

}  // namespace velmora::ai_assistant
