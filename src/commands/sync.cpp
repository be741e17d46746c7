// The mail list fetch and the two-way synchronisation.
#include "commands/table.h"
#include "mail/mail_sync.h"

namespace velmora::commands {

// command_table() calls this once through its list of groups and moves the entries out, so a
// command added to the list below is found by name without further registration.
std::vector<Command> sync_commands() {
  return {
      {"get_imap_mails", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         // The quoted key is what the caller's JSON must contain; renaming it breaks callers,
         // while renaming the local does not.
         VELMORA_ARG(mailbox_id, a.text("mailboxId"));
         VELMORA_ARG(account_email, a.text("accountEmail"));
         VELMORA_ARG(limit, a.u32("limit"));
         return to_json_text(get_imap_mails(app, mailbox_id, account_email, limit));
       }},
      {"bidirectional_sync_mails", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(mailbox_id, a.text("mailboxId"));
         VELMORA_ARG(account_email, a.text("accountEmail"));
         return reply_json(bidirectional_sync_mails(app, mailbox_id, account_email));
       }},
  };
}

}  // namespace velmora::commands
