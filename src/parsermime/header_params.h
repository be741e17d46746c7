#pragma once
// Structured header fields with parameters (Content-Type, Content-Disposition) read from their raw text:
// the leading value and each parameter decoded to UTF-8, RFC 2231 sections and charsets included, and
// encoded words inside quoted values decoded as senders use them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::mime {

struct HeaderParams {
  std::string value;  // what stands before the first ';', comments and blanks removed, as written
  std::vector<std::pair<std::string, std::string>> params;  // lower-case name, decoded value; in order

  // The value of a parameter by its lower-case name.
  std::optional<std::string> param(std::string_view name) const;
};

// Folded lines joined: every CR and LF removed (the blank that follows a fold stays).
std::string unfold_header(std::string_view raw);

// Reads a raw header value. Never fails: what cannot be read is left out.
HeaderParams parse_header_params(std::string_view raw);

}  // namespace velmora::mime
