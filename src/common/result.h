#pragma once
// Failures are values: every operation that can fail returns its result or one error text.
#include <expected>
#include <string>

namespace velmora {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace velmora
