// The assistant: one turn, its conversations and messages, and the OpenAI key.
#include "ai_assistant/assistant_env.h"
#include "commands/table.h"

namespace velmora::commands {

// Answers the assistant's commands: a handler reads its text arguments, if it has any, calls one
// assistant function and turns the result into JSON or passes the error on. Apart from the reading
// of the key, which takes the app itself, these functions get an environment made from the app for
// that one call. The conversation id sent by the page is what links a turn, a saved message, a
// history request and a deletion.
std::vector<Command> assistant_commands() {
  using namespace ai_assistant;
  // Gives functions with nothing to return a JSON null as their success reply. Handlers capture
  // this helper by value: they outlive the call that builds the table, and a reference to this
  // local would dangle.
  auto reply_null = [](Result<void> r) -> Result<std::string> {
    if (!r) return fail(r.error());
    return json_null();
  };
  return {
      {"ask_ai_assistant", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(conversation_id, a.text("conversationId"));
         VELMORA_ARG(user_message, a.text("userMessage"));
         // A turn need not name a mail, so this id is optional, unlike the conversation and the
         // message.
         VELMORA_ARG(current_mail_id, a.optional_text("currentMailId"));
         auto reply = ask_ai_assistant(assistant_env(app), conversation_id, user_message, current_mail_id);
         if (!reply) return fail(reply.error());
         return compact_json(*reply);
       }},
      {"create_ai_conversation", Runs::kTask,
       [reply_null](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(conversation_id, a.text("conversationId"));
         VELMORA_ARG(user_email, a.text("userEmail"));
         VELMORA_ARG(title, a.optional_text("title"));
         return reply_null(create_ai_conversation(assistant_env(app), conversation_id, user_email, title));
       }},
      {"save_ai_message", Runs::kTask,
       [reply_null](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(conversation_id, a.text("conversationId"));
         VELMORA_ARG(role, a.text("role"));
         VELMORA_ARG(content, a.text("content"));
         return reply_null(save_ai_message(assistant_env(app), conversation_id, role, content));
       }},
      {"get_ai_conversation_history", Runs::kTask,
       [](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(conversation_id, a.text("conversationId"));
         auto history = get_ai_conversation_history(assistant_env(app), conversation_id);
         if (!history) return fail(history.error());
         // Indent -1 keeps the JSON on one line. The replace handler puts U+FFFD where a text
         // holds ill-formed UTF-8; the default strict handler would throw instead of giving a
         // reply.
         return history->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
       }},
      {"get_ai_conversations_list", Runs::kTask,
       [](App& app, const Args&) -> Result<std::string> {
         auto list = get_ai_conversations_list(assistant_env(app));
         if (!list) return fail(list.error());
         return compact_json(*list);
       }},
      {"delete_ai_conversation", Runs::kTask,
       [reply_null](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(conversation_id, a.text("conversationId"));
         return reply_null(delete_ai_conversation(assistant_env(app), conversation_id));
       }},
      {"set_openai_api_key", Runs::kTask,
       [reply_null](App& app, const Args& a) -> Result<std::string> {
         VELMORA_ARG(api_key, a.text("apiKey"));
         // The success reply is null, so the key is not echoed back to the page.
         return reply_null(set_openai_api_key(assistant_env(app), api_key));
       }},
      // Answered to the page's own bridge only: nothing else in the program hands the key out.
      {"get_openai_api_key", Runs::kTask,
       [](App& app, const Args&) -> Result<std::string> {
         auto key = get_openai_api_key_internal(app);
         if (!key) return fail(key.error());
         return json_string(*key);
       }},
  };
}

}  // namespace velmora::commands
