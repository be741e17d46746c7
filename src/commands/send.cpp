// Sending mail, the SMTP settings test, drafts on the server.
#include "commands/table.h"
#include "compose/compose_attachments.h"
#include "mail/send_mail.h"

namespace velmora::commands {

// Covers sending a mail, testing the SMTP settings and keeping drafts. Sending takes one
// structured argument that is parsed and checked before anything goes out, while a draft arrives
// as separate text fields.
std::vector<Command> send_commands() {
  return {
      {"send_mail", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         const nlohmann::json* raw = a.find("mailData");
         // An absent mailData and a malformed one get different errors; the pointer must be tested
         // before it is dereferenced for parsing.
         if (!raw) return fail(a.missing("mailData"));
         auto mail = compose::read_mail_data(*raw);
         if (!mail) return fail(a.invalid("mailData", mail.error()));
         // A reply names the stored mail it answers, for its In-Reply-To and References.
         VELMORA_ARG(answered, a.optional_text("inReplyToMailId"));
         // The empty braces leave the third parameter at its default-built value; the answered
         // mail follows it and may be unset.
         auto reply = send_mail(app, *mail, {}, answered);
         if (!reply) return fail(reply.error());
         return json_string(*reply);
       }},
      connection_test_command("test_smtp_connection", test_smtp_connection),
      {"save_draft_mail", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(account_email, a.text("accountEmail"));
         VELMORA_ARG(to, a.text("to"));
         VELMORA_ARG(cc, a.text("cc"));
         VELMORA_ARG(subject, a.text("subject"));
         VELMORA_ARG(body, a.text("body"));
         // Five strings in a row: keep this order, as a swap would still compile.
         return reply_json(save_draft_mail(app, account_email, to, cc, subject, body));
       }},
      {"get_drafts_mails", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(account_email, a.text("accountEmail"));
         VELMORA_ARG(limit, a.u32("limit"));
         return reply_json(get_drafts_mails(app, account_email, limit));
       }},
  };
}

}  // namespace velmora::commands
