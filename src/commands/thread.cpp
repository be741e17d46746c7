// The page's thread view of one stored mail.
#include "commands/table.h"
#include "mail/mail_thread.h"

namespace velmora::commands {

std::vector<Command> thread_commands() {
  return {
      {"get_email_thread_from_db", Runs::kMain,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(mail_id, a.text("mailId"));
         return get_email_thread_from_db(app, mail_id);
       }},
  };
}

}  // namespace velmora::commands
