#pragma once
// ASCII text: case and white space as the protocols and formats we read define them (IMAP atoms and
// flags, MIME and HTTP header words, SQL keywords, file extensions), byte by byte. Every byte outside
// ASCII, a UTF-8 sequence's included, stays as it is; Unicode case and white space are in utf8.h.
#include <string>
#include <string_view>

namespace velmora {

// The white space of C's isspace in the "C" locale: space, tab, LF, VT, FF and CR.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";
// Space and tab: the white space inside one header line (WSP of RFC 5234, OWS of HTTP).
inline constexpr std::string_view kBlanks = " \t";

constexpr bool is_ascii_white_space(char c) { return kAsciiWhiteSpace.find(c) != std::string_view::npos; }

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `text` with A-Z as a-z (ascii_upper: a-z as A-Z).
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// True when `a` and `b` are the same bytes but for the case of ASCII letters.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}
constexpr bool ascii_iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

// `text` without the characters of `set` at either end.
constexpr std::string_view trim_ascii(std::string_view text, std::string_view set = kAsciiWhiteSpace) {
  const auto begin = text.find_first_not_of(set);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(set) - begin + 1);
}

// True when `text` holds nothing but ASCII white space (or nothing at all).
constexpr bool only_ascii_white_space(std::string_view text) {
  return text.find_first_not_of(kAsciiWhiteSpace) == std::string_view::npos;
}

}  // namespace velmora
