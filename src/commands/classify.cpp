// Rule and AI classification of stored mail.
#include "commands/table.h"
#include "mail/classification.h"

namespace velmora::commands {
namespace {

template <class Run>
Body summary(Run run) {
  return [run](App& app, const Args&) -> Result<std::string> {
    auto text = run(app);
    if (!text) return fail(text.error());
    return json_string(*text);
  };
}

}  // namespace

std::vector<Command> classify_commands() {
  return {
      // The page awaits this long run, so it works on the task pool and leaves the window free.
      {"classify_all_unclassified_mails", Runs::kTask, summary(classify_all_unclassified_mails)},
      {"classify_with_ai", Runs::kTask, summary(classify_with_ai)},
      {"classify_single_mail_with_ai", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(mail_id, a.text("mailId"));
         auto text = classify_single_mail_with_ai(app, mail_id);
         if (!text) return fail(text.error());
         return json_string(*text);
       }},
  };
}

}  // namespace velmora::commands
