// The page's thread view: the assistant's thread search over the current user's store.
#include <string>
#include <vector>

#include "ai_assistant/tools/database_query.h"
#include "core/dispatch.h"
#include "core/store_frame.h"

namespace velmora::commands {
namespace {

Result<std::string> get_email_thread_from_db(App& app, const Args& a) {
  VELMORA_ARG(mail_id, a.text("mailId"));
  auto db = open_current_user_db(app);
  if (!db) return fail(db.error());
  std::string reply;
  {
    // The connection stays ours for the whole search.
    auto conn = db->get_connection();
    // The page shows the user's own mail, sensitive mail included; nothing here reaches an AI service.
    auto thread = ai_assistant::tools::get_email_thread(conn.get(), mail_id, {.exclude_ai_sensitive = false});
    if (!thread) return fail("Błąd pobierania historii wątku: " + thread.error().display());
    reply = json_of(*thread);
  }
  return reply;
}

}  // namespace

std::vector<Command> thread_commands() {
  return {
      {"get_email_thread_from_db", Runs::kMain, get_email_thread_from_db},
  };
}

}  // namespace velmora::commands
