#pragma once
// Descriptions of JSON values for argument and record reader faults, in one wording everywhere:
// "invalid type: string \"x\", expected u32", "invalid value: integer `70000`, expected u16".
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

// "string \"x\"", "integer `5`", "floating point `2.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

inline std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}
inline std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
  return "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected);
}

}  // namespace velmora
