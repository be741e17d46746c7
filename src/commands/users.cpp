// Current user and user databases.
#include "commands/table.h"
#include "core/current_user.h"
#include "core/users.h"

namespace velmora::commands {

std::vector<Command> user_commands() {
  return {
      {"set_current_user_id", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         // Read as optional, unlike the userId of the commands below, and handed on as such.
         VELMORA_ARG(id, a.optional_text("userId"));
         set_current_user(app, std::move(id));
         return json_null();
       }},
      {"get_current_user_id", Runs::kTask,
       [](App& app, const Args&) -> Result<std::string> {
         auto id = get_user_id_from_state(app);
         // Having no current user is a normal answer, sent as JSON null and not as a failure.
         return id ? json_string(*id) : json_null();
       }},
      {"get_available_users", Runs::kTask,
       [](App& app, const Args&) -> Result<std::string> {
         auto ids = get_available_users(app);
         if (!ids) return fail(ids.error());
         std::string out = "[";
         for (std::size_t i = 0; i < ids->size(); ++i) {
           // The comma goes before each element but the first, so ids a and b give ["a","b"] and
           // an empty list gives [].
           if (i) out += ',';
           out += json_string((*ids)[i]);
         }
         return out + "]";
       }},
      {"get_account_email_for_user", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(user_id, a.text("userId"));
         auto email = get_account_email_for_user(app, user_id);
         if (!email) return fail(email.error());
         // Two layers are unwrapped: the outer result says whether the lookup worked, the inner
         // one whether there is an email. A lookup that finds none answers null, so callers must
         // tell null apart from an error.
         return *email ? json_string(**email) : json_null();
       }},
      {"get_user_id_for_email", Runs::kTask,
       [](App&, const Args& a) -> Result<std::string> {
         // The id comes from the email alone; this is the one command here that makes no use of
         // the App.
         VELMORA_ARG(email, a.text("email"));
         return json_string(user_id_for_email(email));
       }},
      {"delete_user_database", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(user_id, a.text("userId"));
         return reply_json(delete_user_database(app, user_id));
       }},
      {"save_account_to_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(account, a.record<AccountRecord>("account"));
         return reply_json(save_account_to_db(app, account));
       }},
  };
}

}  // namespace velmora::commands
