#pragma once
// What the assistant's commands take from the running application. Only the application core and the
// local HTTP API include this: it reaches into the core for the current user and the stored key.
#include "ai_assistant/assistant_commands.h"
#include "core/app.h"
#include "core/current_user.h"
#include "core/mail_config.h"

namespace velmora::ai_assistant {

// The current user is resolved once, when the invocation starts.
inline AssistantEnv assistant_env(App& app) {
  AssistantEnv env;
  env.paths = app.paths;
  env.user_id = get_user_id_from_state(app);
  env.read_openai_key = [&app] { return get_openai_api_key_internal(app); };
  return env;
}

}  // namespace velmora::ai_assistant
