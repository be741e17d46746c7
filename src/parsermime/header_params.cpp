// Content-Type and Content-Disposition read from the raw header text. GMime's own reading joins adjacent
// encoded words before decoding them and loses text (a name "=?UTF-8?B?...?= =?UTF-8?B?...?=" comes out cut
// before its extension), so names and charsets are read here.
#include "parsermime/header_params.h"

#include <algorithm>
#include <map>

#include "common/ascii.h"
#include "common/utf8.h"
#include "parsermime/mime_header.h"

namespace velmora::mime {
namespace {

// Reads the text from `pos` up to (not including) the next ';' or, with `stop_at_equals`, '=', outside
// quotes; comments in parentheses are left out, quoted strings are kept with their quotes.
std::string read_until(std::string_view s, std::size_t& pos, bool stop_at_equals) {
  std::string out;
  int comment_depth = 0;
  bool quoted = false;
  for (; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (quoted) {
      out.push_back(c);
      if (c == '\\' && pos + 1 < s.size()) out.push_back(s[++pos]);
      else if (c == '"') quoted = false;
    } else if (comment_depth > 0) {
      if (c == '\\' && pos + 1 < s.size()) ++pos;
      else if (c == '(') ++comment_depth;
      else if (c == ')') --comment_depth;
    } else if (c == '(') {
      comment_depth = 1;
    } else if (c == ';' || (stop_at_equals && c == '=')) {
      break;
    } else {
      if (c == '"') quoted = true;
      out.push_back(c);
    }
  }
  return out;
}

// A parameter value as written: a quoted string unquoted (backslash escapes undone), anything else trimmed.
std::string unquote(std::string_view text) {
  const std::string trimmed(trim_ascii(text, kBlanks));
  if (trimmed.empty() || trimmed.front() != '"') return trimmed;
  std::string out;
  for (std::size_t i = 1; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c == '\\' && i + 1 < trimmed.size()) out.push_back(trimmed[++i]);
    else if (c == '"') break;
    else out.push_back(c);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Section {
  bool extended = false;
  std::string text;
};

// Everything said about one parameter name: its plain form and its RFC 2231 forms.
struct Collected {
  std::optional<std::string> plain;
  std::optional<std::string> extended;  // name*=charset'language'value
  std::map<unsigned, Section> sections;  // name*0, name*1*, ...
};

// "charset'language'text": the charset and the text; without both quotes, no charset and the whole text.
std::pair<std::string, std::string_view> split_charset(std::string_view text) {
  const std::size_t first = text.find('\'');
  const std::size_t second = first == std::string_view::npos ? first : text.find('\'', first + 1);
  if (second == std::string_view::npos) return {std::string(), text};
  return {std::string(text.substr(0, first)), text.substr(second + 1)};
}

std::string bytes_as_text(const std::string& bytes, const std::string& charset) {
  return charset.empty() ? to_valid_utf8(bytes) : decode_bytes_with_charset(bytes, charset);
}

std::optional<std::string> rfc2231_value(const Collected& c) {
  if (!c.sections.empty()) {
    std::string charset;
    std::string bytes;
    bool first = true;
    for (const auto& [index, section] : c.sections) {
      if (!section.extended) {
        bytes += section.text;
      } else if (first) {
        auto [cs, text] = split_charset(section.text);
        charset = std::move(cs);
        bytes += percent_decode(text);
      } else {
        bytes += percent_decode(section.text);
      }
      first = false;
    }
    return bytes_as_text(bytes, charset);
  }
  if (c.extended) {
    auto [charset, text] = split_charset(*c.extended);
    return bytes_as_text(percent_decode(text), charset);
  }
  return std::nullopt;
}

std::string plain_value(const std::string& value) {
  // Encoded words have no place in a parameter, yet many senders put them there.
  if (value.find("=?") != std::string::npos) return std::string(trim_ascii(decode_header_words(value), kBlanks));
  return to_valid_utf8(value);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> HeaderParams::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return v;
  return std::nullopt;
}

std::string unfold_header(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

HeaderParams parse_header_params(std::string_view raw) {
  const std::string text = unfold_header(raw);
  std::size_t pos = 0;
  HeaderParams out;
  out.value = trim_ascii(read_until(text, pos, false), kBlanks);

  std::vector<std::string> order;
  std::map<std::string, Collected> by_name;
  while (pos < text.size()) {
    ++pos;  // the ';'
    std::string name = ascii_lower(trim_ascii(read_until(text, pos, true), kBlanks));
    if (pos >= text.size() || text[pos] != '=') continue;  // a parameter without a value
    ++pos;
    std::string value = unquote(read_until(text, pos, false));
    if (name.empty()) continue;

    bool extended = false;
    std::optional<unsigned> section;
    if (name.back() == '*') {
      extended = true;
      name.pop_back();
    }
    if (const std::size_t star = name.rfind('*'); star != std::string::npos && all_digits(name.substr(star + 1))) {
      const std::string digits = name.substr(star + 1);
      if (digits.size() <= 4) section = static_cast<unsigned>(std::stoul(digits));
      name.resize(star);
    }
    if (name.empty()) continue;
    auto [it, added] = by_name.try_emplace(name);
    if (added) order.push_back(name);
    Collected& c = it->second;
    if (section) c.sections.try_emplace(*section, Section{extended, std::move(value)});
    else if (extended) {
      if (!c.extended) c.extended = std::move(value);
    } else if (!c.plain) {
      c.plain = std::move(value);
    }
  }
  for (const std::string& name : order) {
    const Collected& c = by_name.at(name);
    // The RFC 2231 form carries the charset; where a sender gives both, it is the exact one.
    if (auto v = rfc2231_value(c)) out.params.emplace_back(name, std::move(*v));
    else if (c.plain) out.params.emplace_back(name, plain_value(*c.plain));
  }
  return out;
}

}  // namespace velmora::mime
