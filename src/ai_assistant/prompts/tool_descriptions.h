#pragma once
// The catalogue of tools offered to the OpenAI model: one function schema per tool.
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::ai_assistant::prompts {

// The twelve tool schemas, in catalogue order, built afresh on every call.
std::vector<nlohmann::json> get_tool_definitions();

}  // namespace velmora::ai_assistant::prompts
