/*
 * Builds the text of IMAP commands and refuses values that could break out of their place in a
 * line. string_form decides how an outside string may travel, and Command::add_string and
 * SearchCriteria::header ask it before they call quote, which checks nothing itself. Command
 * gathers the result as text and literal parts in turn, which have to be sent in that order.
 */
#include "connect/imap_encoder.h"

#include <charconv>

namespace velmora::imap {

Result<StringForm> string_form(std::string_view value, std::string_view what) {
  bool eight_bit = false;
  // As unsigned char, bytes from 0x80 up stay positive, so the comparison with 0x80 works where
  // plain char is signed.
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return fail(std::string(what) + " contains CR, LF or NUL");
    if (c >= 0x80) eight_bit = true;
  }
  return eight_bit ? StringForm::literal : StringForm::quoted;
}

std::string quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<SearchCriteria> SearchCriteria::header(std::string_view field, std::string_view value) {
  auto form = string_form(value, "search text");
  if (!form) return fail(form.error());
  if (*form != StringForm::quoted) return fail("search text has eight-bit bytes");
  return SearchCriteria("HEADER " + std::string(field) + " " + quote(value));
}

Result<std::uint32_t> parse_uid(std::string_view text) {
  // Ten digits are enough for 4294967295 and keep the sum far below the 64-bit limit, so the range
  // check can wait until after the loop: 9999999999 is computed whole and then refused.
  if (text.empty() || text.size() > 10) return fail("invalid UID");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid UID");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 0xFFFFFFFFull) return fail("invalid UID");
  return static_cast<std::uint32_t>(value);
}

Result<UidSet> UidSet::of(std::span<const std::uint32_t> uids) {
  if (uids.empty()) return fail("empty UID set");
  std::string text;
  for (std::uint32_t uid : uids) {
    // One zero refuses the whole set, since IMAP UIDs start at 1.
    if (uid == 0) return fail("invalid UID");
    if (!text.empty()) text.push_back(',');
    text += std::to_string(uid);
  }
  return UidSet(std::move(text));
}

Result<UidSet> UidSet::range(std::uint32_t first, std::optional<std::uint32_t> last) {
  if (first == 0 || (last && *last == 0)) return fail("invalid UID");
  if (last && *last == first) return UidSet(std::to_string(first));  // one UID goes bare: "UID FETCH 5 RFC822"
  return UidSet(std::to_string(first) + ":" + (last ? std::to_string(*last) : std::string("*")));
}

Result<std::string> fetch_items_text(unsigned items) {
  static constexpr std::pair<unsigned, std::string_view> kNames[] = {
      {kFetchUid, "UID"},
      {kFetchFlags, "FLAGS"},
      {kFetchHeaderPeek, "BODY.PEEK[HEADER]"},
      {kFetchBodyPeek, "BODY.PEEK[]"},
      {kFetchTextPeek, "BODY.PEEK[TEXT]"},
      {kFetchRfc822, "RFC822"},
      {kFetchRfc822Header, "RFC822.HEADER"},
  };
  std::string text;
  int count = 0;
  unsigned known = 0;
  for (const auto& [bit, name] : kNames) {
    // Gathers the bits the table covers, so that a bit without a name fails below instead of being
    // dropped from the request.
    known |= bit;
    if (!(items & bit)) continue;
    if (count++) text.push_back(' ');
    text += name;
  }
  if (count == 0 || (items & ~known)) return fail("invalid FETCH items");
  return count == 1 ? text : "(" + text + ")";
}

namespace {
// ATOM-CHAR: printable ASCII without the atom-specials.
bool atom_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']': return false;
    default: return true;
  }
}
}  // namespace

Result<void> check_flag(std::string_view flag) {
  std::string_view atom = flag;
  // A second backslash is refused by atom_char, and a backslash alone leaves an empty atom, which
  // fails too.
  if (!atom.empty() && atom.front() == '\\') atom.remove_prefix(1);
  if (atom.empty()) return fail("invalid flag");
  for (unsigned char c : atom)
    if (!atom_char(c)) return fail("invalid flag");
  return {};
}

Result<std::string> flag_list_text(std::span<const std::string> flags) {
  std::string text = "(";
  for (const auto& flag : flags) {
    if (auto ok = check_flag(flag); !ok) return fail(ok.error());
    // Size 1 means that just the opening parenthesis is there; an empty span gives "()".
    if (text.size() > 1) text.push_back(' ');
    text += flag;
  }
  text.push_back(')');
  return text;
}

void Command::add_raw(std::string_view text) {
  // The last part is always text: the constructor starts with one and add_literal ends with one.
  parts_.back().text.push_back(' ');
  parts_.back().text += text;
}

Result<void> Command::add_string(std::string_view value, std::string_view what) {
  auto form = string_form(value, what);
  if (!form) return fail(form.error());
  if (*form == StringForm::quoted) {
    add_raw(quote(value));
  } else {
    add_literal(value);
  }
  return {};
}

void Command::add_literal(std::string_view bytes) {
  add_raw("{" + std::to_string(bytes.size()) + "}");
  parts_.push_back({std::string(bytes), true});
  // Takes whatever follows the literal. An eight-bit user name of 6 bytes gives "LOGIN {6}", the
  // bytes and "", and the next argument then lands in that last part, blank first.
  parts_.push_back({std::string(), false});
}

}  // namespace velmora::imap
