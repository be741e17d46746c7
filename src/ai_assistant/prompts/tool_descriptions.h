#pragma once
// The catalogue of tools offered to the OpenAI model: one function schema per tool.
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::ai_assistant::prompts {

// The twelve tool schemas, in catalogue order, built afresh on every call.
std::vector<nlohmann::json> get_tool_definitions();

// True when `name` is one of the offered tools' names (exact, case-sensitive).
bool is_offered_tool(std::string_view name);

}  // namespace velmora::ai_assistant::prompts
