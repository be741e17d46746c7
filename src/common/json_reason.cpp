/*
 * Puts a JSON value's kind into words for error messages, with the value itself for strings,
 * numbers and booleans.
 */
#include "common/json_reason.h"

#include <fmt/core.h>

namespace velmora {

std::string describe_json_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    // By default dump throws on invalid UTF-8; the replace handler writes U+FFFD there instead.
    case T::string: {
      // Quote as JSON does so that control characters stay readable in an error text.
      return "string " + nlohmann::json(value.get_ref<const std::string&>())
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    case T::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Read as unsigned because values above the int64_t maximum are held this way.
    case T::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case T::number_float: {
      double d = value.get<double>();
      // The library's own number text keeps a whole value recognisable as floating point: 2.0
      // gives "2.0".
      std::string text = nlohmann::json(d).dump();
      return fmt::format("floating point `{}`", text);
    }
    case T::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case T::null: return "null";
    case T::array: return "sequence";
    case T::object: return "map";
    // Binary and discarded values end here.
    default: return "unknown value";
  }
}

}  // namespace velmora
