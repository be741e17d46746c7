#pragma once
// The two fixed system prompts of an assistant turn: a short one for an Ollama server, which gets no
// tools, and a long one for OpenAI, with the tools, the rules, the draft block and the current context.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::ai_assistant::prompts {

// The short prompt, sent unchanged.
std::string_view ollama_system_prompt();
// The long prompt with its placeholders.
std::string_view system_prompt_template();

// The long prompt filled in: the address, the mailbox ("Inbox" when none), the selected mail ("None" when
// none), the time zone, and the machine's local time now in RFC 3339 with its offset.
std::string build_system_prompt_with_context(std::string_view user_email,
                                             const std::optional<std::string>& current_mailbox,
                                             const std::optional<std::string>& selected_email,
                                             std::string_view timezone);

// The local time in RFC 3339 with the numeric local offset (never "Z"), fractions only when not zero.
std::string local_rfc3339_now();

}  // namespace velmora::ai_assistant::prompts
