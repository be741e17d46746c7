#pragma once
// Everything we send to an IMAP server is built here, so that no outside text can end a command line early
// or smuggle in a second command: strings are quoted or sent as literals, CR, LF and NUL are refused, UIDs are
// numbers and flags are checked atoms.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::imap {

// A piece of a command: text sent as it stands, or the bytes of a literal, which follow the server's
// continuation request for the "{n}" that ends the text before them.
struct CommandPart {
  std::string text;
  bool literal = false;
};

// How a string goes on the wire: seven-bit text as a quoted string, anything with eight-bit bytes as a literal.
enum class StringForm { quoted, literal };

// Refuses CR, LF and NUL. `what` names the value in the error ("folder name", "password"); the value itself
// is never part of the text.
Result<StringForm> string_form(std::string_view value, std::string_view what);

// The quoted-string form: double quotes around it, backslash and double quote escaped. Only for values that
// `string_form` accepted as quoted.
std::string quote(std::string_view value);

// A UID taken from outside (a mail id): decimal digits only, 1..4294967295.
Result<std::uint32_t> parse_uid(std::string_view text);

// A set of UIDs in the order given ("120,119,118"), or one range ("5:*"; "5" when it holds one UID).
class UidSet {
 public:
  static Result<UidSet> of(std::span<const std::uint32_t> uids);
  static Result<UidSet> range(std::uint32_t first, std::optional<std::uint32_t> last);  // no last: to "*"
  const std::string& text() const { return text_; }

 private:
  explicit UidSet(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Search keys that the program uses; the text is ours, and outside text in it only as a quoted string.
class SearchCriteria {
 public:
  static SearchCriteria all() { return SearchCriteria("ALL"); }
  static SearchCriteria unseen() { return SearchCriteria("UNSEEN"); }
  static SearchCriteria uids(const UidSet& set) { return SearchCriteria("UID " + set.text()); }
  // HEADER: the messages whose header `field` (a name of ours) holds `value`. Refused for a value that
  // the quoted form cannot carry (CR, LF, NUL or eight-bit bytes), which a search sent as one line cannot.
  static Result<SearchCriteria> header(std::string_view field, std::string_view value);
  const std::string& text() const { return text_; }

 private:
  explicit SearchCriteria(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Data items of a FETCH. Combine with |.
enum FetchItems : unsigned {
  kFetchUid = 1u << 0,
  kFetchFlags = 1u << 1,
  kFetchHeaderPeek = 1u << 2,  // BODY.PEEK[HEADER]
  kFetchBodyPeek = 1u << 3,    // BODY.PEEK[]
  kFetchTextPeek = 1u << 4,    // BODY.PEEK[TEXT]
  kFetchRfc822 = 1u << 5,      // RFC822: the whole message, and the server sets \Seen
  kFetchRfc822Header = 1u << 6,
};

// "RFC822" for one item, "(UID FLAGS BODY.PEEK[HEADER])" for several; fails for none.
Result<std::string> fetch_items_text(unsigned items);

// How UID STORE changes the flags.
enum class StoreMode { add, remove, replace };

// A flag: a system flag ("\Seen") or a keyword atom ("$Junk"); checked so that it cannot carry anything else.
Result<void> check_flag(std::string_view flag);
// "(\Seen \Deleted)"; fails on a flag that `check_flag` refuses.
Result<std::string> flag_list_text(std::span<const std::string> flags);

// One command line in parts, without its tag.
class Command {
 public:
  explicit Command(std::string_view verb) : parts_{{std::string(verb), false}} {}
  // Program-made text (a number, a UID set, a data item list), preceded by a blank.
  void add_raw(std::string_view text);
  // A string from outside, quoted or as a literal.
  Result<void> add_string(std::string_view value, std::string_view what);
  // Bytes that always go as a literal (APPEND's message).
  void add_literal(std::string_view bytes);
  const std::vector<CommandPart>& parts() const { return parts_; }
  // The command's name for error texts ("LOGIN", "UID FETCH").
  const std::string& verb() const { return verb_; }

 private:
  std::vector<CommandPart> parts_;
  std::string verb_ = parts_.front().text;
};

}  // namespace velmora::imap
