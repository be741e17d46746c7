#pragma once
// The one JSON text writer of the back end: compact output, members in the order they are written, text
// that is not valid UTF-8 written with U+FFFD in place of the bad bytes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Appends a JSON string literal.
void write_json_string(std::string& out, std::string_view text);

// Lists, absent values and whole texts of anything with a write_json(std::string&, const T&).
template <class R>
void write_json(std::string& out, const std::vector<R>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    write_json(out, list[i]);
  }
  out.push_back(']');
}
template <class R>
void write_json(std::string& out, const std::optional<R>& value) {
  if (value) write_json(out, *value); else out += "null";
}
template <class R>
std::string to_json_text(const R& value) {
  std::string out;
  write_json(out, value);
  return out;
}

}  // namespace velmora
