#pragma once
// The catalogue of tools offered to the OpenAI model: one function schema per tool.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::ai_assistant::prompts {

// The twelve tool schemas, in catalogue order, built afresh on every call.
std::vector<nlohmann::json> get_tool_definitions();

// The same schemas built once and kept, for the requests and debug lines of every turn.
const std::vector<nlohmann::json>& tool_definitions();
// Their compact JSON array as every request carries it, written once.
const std::string& tool_definitions_text();

}  // namespace velmora::ai_assistant::prompts
