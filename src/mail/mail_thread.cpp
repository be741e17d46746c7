#include "mail/mail_thread.h"

#include <fmt/core.h>

#include "ai_assistant/tools/database_query.h"
#include "core/store_frame.h"
#include "mail/mail_texts.h"

namespace velmora {

Result<std::string> get_email_thread_from_db(App& app, const std::string& mail_id) {
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  std::string reply;
  {
    // The connection stays ours for the whole search.
    auto conn = db->get_connection();
    // The page shows the user's own mail, sensitive mail included; nothing here reaches an AI service.
    auto thread = ai_assistant::tools::get_email_thread(conn.get(), mail_id, {.exclude_ai_sensitive = false});
    if (!thread) return fail(fmt::format(mail_texts::kThreadHistory.pl, thread.error().display()));
    reply = to_json_text(*thread);
  }
  return reply;
}

}  // namespace velmora
