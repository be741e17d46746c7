// A stored mail for the preview, completed with its body from the server.
#include "commands/table.h"
#include "mail/mail_body.h"

namespace velmora::commands {

std::vector<Command> mail_body_commands() {
  return {
      {"get_mail_by_id_from_db", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(mail_id, a.text("mailId"));
         return get_mail_by_id_from_db(app, mail_id);
       }},
  };
}

}  // namespace velmora::commands
