// Flags, deletion, moves and the restore of one mail on its server.
#include "commands/table.h"
#include "mail/mail_actions.h"

namespace velmora::commands {

// Builds the table that ties the names of the mail action commands to handlers, all run as tasks.
// A handler pulls its arguments out of the call by key, hands them to one mail function and turns
// the outcome into reply text. Two small factories, mark and move, make the handlers that differ
// in just a flag or a function.
std::vector<Command> action_commands() {
  auto mark = [](bool read) {
    return [read](App& app, const Args& a) -> Result<std::string> {
      VELMORA_ARG(uid, a.text("uid"));
      VELMORA_ARG(account_email, a.text("accountEmail"));
      VELMORA_ARG(mailbox_type, a.text("mailboxType"));
      auto text = mark_mail(app, uid, account_email, mailbox_type, read);
      if (!text) return fail(text.error());
      return json_string(*text);
    };
  };
  using Move = Result<void> (*)(App&, const std::string&, const std::string&, const std::string&);
  // The three functions passed in share the Move signature, so one body reads the arguments for
  // them. Those arguments are three strings in a row: the compiler will not notice a swapped
  // order.
  auto move = [](Move body) {
    return [body](App& app, const Args& a) -> Result<std::string> {
      VELMORA_ARG(mail_id, a.text("mailId"));
      VELMORA_ARG(account_email, a.text("accountEmail"));
      VELMORA_ARG(source_mailbox, a.text("sourceMailbox"));
      return reply_json(body(app, mail_id, account_email, source_mailbox));
    };
  };
  return {
      {"mark_mail_as_read_imap", Runs::kTask, mark(true)},
      {"mark_mail_as_unread_imap", Runs::kTask, mark(false)},
      {"delete_mail_permanently", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(mail_id, a.text("mailId"));
         VELMORA_ARG(account_email, a.text("accountEmail"));
         // The function's result is the reply as it stands; no JSON wrapping is added here.
         return delete_mail_permanently(app, mail_id, account_email);
       }},
      {"move_mail_to_trash", Runs::kTask, move(&move_mail_to_trash)},
      {"archive_mail", Runs::kTask, move(&archive_mail)},
      {"mark_mail_as_spam", Runs::kTask, move(&mark_mail_as_spam)},
      {"restore_mail_from_trash", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(mail_id, a.text("mailId"));
         VELMORA_ARG(account_email, a.text("accountEmail"));
         return reply_json(restore_mail_from_trash(app, mail_id, account_email));
       }},
  };
}

}  // namespace velmora::commands
