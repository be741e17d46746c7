// Folder discovery, the mailbox list, the refresh of stored names and the IMAP settings test.
#include "commands/table.h"
#include "mail/folders.h"

namespace velmora::commands {

// Exposes folder discovery and the refresh of stored names to the page, next to a connection test
// made by a shared helper. Replies take three shapes: serialized mailboxes, an array of names and
// a summary text.
std::vector<Command> folder_commands() {
  return {
      {"get_imap_mailboxes", Runs::kTask,
       [](App& app, const Args&) -> Result<std::string> { return to_json_text(get_imap_mailboxes(app)); }},
      {"sync_mailboxes_from_imap_for_account", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(account_id, a.text("accountId"));
         auto names = sync_mailboxes_from_imap_for_account(app, account_id);
         if (!names) return fail(names.error());
         std::string out = "[";
         // Builds the array by hand, with a comma before each name but the first: two names A and
         // B give ["A","B"], and an empty list skips the loop and gives []. write_json_string adds
         // the quotes.
         for (std::size_t i = 0; i < names->size(); ++i) {
           if (i) out += ',';
           write_json_string(out, (*names)[i]);
         }
         return out + "]";
       }},
      {"refresh_mailbox_names_from_imap", Runs::kTask,
       [](App& app, const Args&) -> Result<std::string> {
         auto summary = refresh_mailbox_names_from_imap(app);
         if (!summary) return fail(summary.error());
         return json_string(*summary);
       }},
      connection_test_command("test_imap_connection", test_imap_connection),
  };
}

}  // namespace velmora::commands
