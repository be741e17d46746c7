#pragma once
// The one JSON text writer of the back end: compact output, members in the order they are written, text
// that is not valid UTF-8 written with U+FFFD in place of the bad bytes.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Appends a JSON string literal.
void write_json_string(std::string& out, std::string_view text);

// Appends one object: `{` now, the members in the order they are given, `}` when it goes out of scope.
// Keys are our own ASCII names and are written as they are.
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_.push_back('{'); }
  ~JsonObject() { out_.push_back('}'); }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  JsonObject& text(std::string_view key, std::string_view value) {
    write_json_string(this->key(key), value);
    return *this;
  }
  JsonObject& text(std::string_view key, const std::string& value) { return text(key, std::string_view(value)); }
  JsonObject& text(std::string_view key, const char* value) { return text(key, std::string_view(value)); }
  JsonObject& text(std::string_view key, const std::optional<std::string>& value) {
    if (!value) return null(key);
    return text(key, std::string_view(*value));
  }
  JsonObject& boolean(std::string_view key, bool value) {
    this->key(key) += value ? "true" : "false";
    return *this;
  }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonObject& number(std::string_view key, I value) {
    this->key(key) += std::to_string(value);
    return *this;
  }
  template <std::integral I>
  JsonObject& number(std::string_view key, const std::optional<I>& value) {
    if (!value) return null(key);
    return number(key, *value);
  }
  JsonObject& null(std::string_view key) {
    this->key(key) += "null";
    return *this;
  }
  // A member whose value `write(out)` appends.
  template <class Write>
  JsonObject& value(std::string_view key, Write&& write) {
    write(this->key(key));
    return *this;
  }

 private:
  std::string& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_ += k;
    out_ += "\":";
    return out_;
  }

  std::string& out_;
  bool first_ = true;
};

// Lists, absent values and whole texts of anything with a write_json(std::string&, const T&).
inline void write_json(std::string& out, std::string_view text) { write_json_string(out, text); }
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
