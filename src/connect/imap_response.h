#pragma once
// Reading what an IMAP server sends: framing a byte stream into whole responses (lines with their literals)
// and parsing one response into a tree, under the named limits of imap_limits.h. Any input, however hostile
// or cut short, ends in a response or an error text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::imap {

// Finds where the first whole response in a buffer ends. Feed it the same growing buffer (which starts at the
// response's first byte) until it answers a length; then drop that many bytes and call reset().
class ResponseFramer {
 public:
  // The length of the complete response, 0 while more bytes are needed, or an error when a limit is broken.
  Result<std::size_t> advance(std::string_view buffer);
  void reset() { *this = ResponseFramer(); }
  // How long the buffer must grow for the literal still arriving (0 when none), so that room for a large
  // message is made once instead of by doubling and copying.
  std::size_t awaited_size() const { return pending_end_; }

 private:
  std::size_t scanned_ = 0;     // bytes already looked at
  std::size_t line_start_ = 0;  // start of the current text segment
  std::size_t pending_end_ = 0; // end of a literal still arriving, 0 when none
  std::size_t literals_ = 0;
};

// One value of response data.
struct Value {
  enum class Type { atom, number, string, nil, list };
  Type type = Type::nil;
  std::string text;          // atom or string (a literal is a string)
  std::uint64_t number = 0;  // number
  std::vector<Value> list;   // list

  bool is_atom(std::string_view name) const;  // case-insensitive
};

enum class ResponseKind { tagged, untagged, continuation };
enum class Status { none, ok, no, bad, preauth, bye };

struct Response {
  ResponseKind kind = ResponseKind::untagged;
  std::string tag;                      // tagged only
  Status status = Status::none;         // status responses (tagged, and untagged OK/NO/BAD/PREAUTH/BYE)
  std::string code;                     // response code name in upper case ("UIDNEXT"), without brackets
  std::string code_args;                // the rest of the response code, as sent
  std::string text;                     // human-readable text; a continuation's text
  std::optional<std::uint32_t> number;  // "* 5 EXISTS"
  std::string name;                     // untagged data name in upper case: "EXISTS", "FETCH", "LIST", ...
  std::vector<Value> data;              // the values after the name
};

// Parses one whole response as ResponseFramer delimited it (its final CRLF included).
Result<Response> parse_response(std::string_view raw);

// "NO [CODE args] text": the server's words, for error texts.
std::string status_text(const Response& response);

// Typed views of untagged data. Each answers nothing for a response of another kind and fails for a response
// of its kind that is malformed.
struct FetchData {
  std::uint32_t sequence = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::string> header;  // BODY[HEADER] or RFC822.HEADER
  std::optional<std::string> body;    // BODY[] or RFC822: the whole message
  std::optional<std::string> text;    // BODY[TEXT] or RFC822.TEXT
};
Result<std::optional<FetchData>> fetch_data(const Response& response);
// Whether the answer's FLAGS hold `flag` ("\\Seen"); flags compare without regard to ASCII case.
bool has_flag(const FetchData& item, std::string_view flag);
// The same, taking the message texts out of a response that is no longer needed instead of copying them.
Result<std::optional<FetchData>> fetch_data(Response&& response);

struct ListEntry {
  std::vector<std::string> flags;
  std::optional<char> delimiter;  // none when the server has a flat namespace (NIL)
  std::string name;
};
Result<std::optional<ListEntry>> list_entry(const Response& response);

// "* SEARCH 3 5 8"
Result<std::optional<std::vector<std::uint32_t>>> search_uids(const Response& response);

// "* CAPABILITY ..." or a status response with a [CAPABILITY ...] code.
std::optional<std::vector<std::string>> capabilities(const Response& response);

// A number in a response code ("[UIDNEXT 5]"), when the response carries that code.
std::optional<std::uint32_t> code_number(const Response& response, std::string_view code);

}  // namespace velmora::imap
