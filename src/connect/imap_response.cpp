/*
 * Cuts a server's byte stream into responses and turns them into typed data.
 * ResponseFramer::advance finds where a response ends, stepping over literals by their announced
 * size; parse_response then runs a one-pass Parser over that stretch and builds a tree of Value.
 * Views such as fetch_data, list_entry and search_uids read the tree, while status_text and
 * code_number read the status fields. The framer keeps its offsets between calls until reset,
 * whereas a Parser lives for one response and holds just its text and a position.
 */
#include "connect/imap_response.h"

#include <algorithm>
#include <type_traits>

#include "common/ascii.h"
#include "connect/imap_limits.h"

namespace velmora::imap {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits to a number no larger than `max`.
std::optional<std::uint64_t> to_number(std::string_view digits, std::uint64_t max) {
  // The largest 64-bit number has 20 digits, so a longer run is refused even when leading zeros
  // would make its value small.
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so that the next line neither wraps nor passes max. With max
    // 4294967295 and value 429496729, a digit 5 passes because (max - 5) / 10 is 429496729, and a
    // 6 fails because the quotient drops to 429496728.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

// Offsets count from the buffer's first byte. For `* LIST () "/" {5}` the LF is at 18, so the
// literal ends at 19 + 5 = 24; once 24 bytes are there, the scan resumes at 24, finds the closing
// CRLF at 24 and 25, and answers 26.
Result<std::size_t> ResponseFramer::advance(std::string_view buffer) {
  for (;;) {
    if (pending_end_ != 0) {
      if (buffer.size() < pending_end_) return std::size_t{0};
      // Scanning resumes behind the literal, so line breaks inside its bytes never count as the
      // end of the response. What follows is a new text segment with its own line limit.
      scanned_ = line_start_ = pending_end_;
      pending_end_ = 0;
    }
    std::size_t nl = buffer.find('\n', scanned_);
    if (nl == std::string_view::npos) {
      // A line whose LF has not come yet is measured too; otherwise a line that never ends could
      // grow the buffer without bound.
      if (buffer.size() - line_start_ > kMaxLineLength) return fail("response line too long");
      // The next call looks at new bytes alone instead of searching a long line again from its
      // start.
      scanned_ = buffer.size();
      return std::size_t{0};
    }
    if (nl - line_start_ > kMaxLineLength) return fail("response line too long");
    std::size_t end = nl;
    // The CR is optional, so a line that ends in a bare LF is framed as well.
    if (end > line_start_ && buffer[end - 1] == '\r') --end;
    std::string_view line = buffer.substr(line_start_, end - line_start_);
    if (!line.empty() && line.back() == '}') {
      std::size_t open = line.rfind('{');
      if (open != std::string_view::npos) {
        std::string_view digits = line.substr(open + 1, line.size() - open - 2);
        // Braces around anything but digits are ordinary text, and the line then ends the
        // response.
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit)) {
          auto size = to_number(digits, kMaxLiteralSize);
          if (!size) return fail("literal too large");
          if (++literals_ > kMaxLiteralsPerResponse) return fail("too many literals in one response");
          std::size_t literal_end = nl + 1 + static_cast<std::size_t>(*size);
          if (literal_end > kMaxResponseSize) return fail("response too large");
          // Never 0, even for "{0}", because the offset of the byte after the LF is at least 1; 0
          // can therefore stand for no pending literal.
          pending_end_ = literal_end;
          scanned_ = nl + 1;
          continue;
        }
      }
    }
    if (nl + 1 > kMaxResponseSize) return fail("response too large");
    return nl + 1;
  }
}

bool Value::is_atom(std::string_view name) const { return type == Type::atom && ascii_iequals(text, name); }

namespace {

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Response> parse() {
    Response r;
    // The first byte chooses the form: "+" for a continuation, "*" for untagged, anything else is
    // read as a tag.
    if (peek() == '+') {
      ++pos_;
      r.kind = ResponseKind::continuation;
      if (peek() == ' ') ++pos_;
      r.text = std::string(rest_of_line());
      if (auto e = end(); !e) return fail(e.error());
      return r;
    }
    if (peek() == '*') {
      ++pos_;
      if (!space()) return fail("malformed untagged response");
      r.kind = ResponseKind::untagged;
      // In "* 5 EXISTS" the number comes before the name. It is optional, and the views below test
      // it to tell the forms apart.
      if (is_digit(peek())) {
        auto n = word();
        auto number = to_number(n, 0xFFFFFFFFull);
        if (!number) return fail("invalid message number");
        r.number = static_cast<std::uint32_t>(*number);
        if (!space()) return fail("malformed untagged response");
      }
      std::string_view name = word();
      if (name.empty()) return fail("malformed untagged response");
      r.name = ascii_upper(name);
      Status status = status_of(r.name);
      // A status word after a number is no status response: "* 5 OK" is read as data named OK.
      if (status != Status::none && !r.number) {
        r.status = status;
        if (auto t = resp_text(r); !t) return fail(t.error());
      } else {
        if (auto d = data(r.data); !d) return fail(d.error());
      }
      if (auto e = end(); !e) return fail(e.error());
      return r;
    }
    r.kind = ResponseKind::tagged;
    std::string_view tag = word();
    if (tag.empty() || !space()) return fail("malformed response");
    r.tag = std::string(tag);
    r.status = status_of(ascii_upper(word()));
    // PREAUTH and BYE are refused here, since a command completes with OK, NO or BAD.
    if (r.status != Status::ok && r.status != Status::no && r.status != Status::bad)
      return fail("malformed tagged response");
    if (auto t = resp_text(r); !t) return fail(t.error());
    if (auto e = end(); !e) return fail(e.error());
    return r;
  }

 private:
  // Past the end this gives NUL, which matches none of the characters the callers look for, so
  // they need no bounds check of their own.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool at_end_of_line() const { return pos_ >= s_.size() || s_[pos_] == '\r' || s_[pos_] == '\n'; }
  bool space() {
    if (peek() != ' ') return false;
    ++pos_;
    return true;
  }

  // Compares exactly, so callers pass the word in upper case.
  static Status status_of(std::string_view word) {
    if (word == "OK") return Status::ok;
    if (word == "NO") return Status::no;
    if (word == "BAD") return Status::bad;
    if (word == "PREAUTH") return Status::preauth;
    if (word == "BYE") return Status::bye;
    return Status::none;
  }

  // Up to the next blank or end of line: tags, names, numbers before names.
  std::string_view word() {
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\r' || c == '\n' || c == '(' || c == ')' || c == '[' || c == '"' ||
          static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        break;
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  std::string_view rest_of_line() {
    std::size_t start = pos_;
    while (!at_end_of_line()) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // Each form ends here. Bytes left on the line, or after its LF, make the whole response an error
  // instead of being dropped.
  Result<void> end() {
    if (peek() == '\r') ++pos_;
    if (peek() != '\n') return fail("malformed response line");
    ++pos_;
    if (pos_ != s_.size()) return fail("unexpected data after response");
    return {};
  }

  Result<void> resp_text(Response& r) {
    // A status without any text, such as "a1 OK", is accepted.
    if (at_end_of_line()) return {};
    if (!space()) return fail("malformed status response");
    if (peek() == '[') {
      ++pos_;
      std::size_t start = pos_;
      while (!at_end_of_line() && peek() != ']' && peek() != ' ') ++pos_;
      // "[UIDNEXT 5] next" gives code "UIDNEXT", code_args "5" and text "next". The arguments run
      // to the first "]" and are not parsed here.
      r.code = ascii_upper(s_.substr(start, pos_ - start));
      if (r.code.empty()) return fail("malformed response code");
      if (space()) {
        start = pos_;
        while (!at_end_of_line() && peek() != ']') ++pos_;
        r.code_args = std::string(s_.substr(start, pos_ - start));
      }
      if (peek() != ']') return fail("malformed response code");
      ++pos_;
      if (peek() == ' ') ++pos_;
    }
    r.text = std::string(rest_of_line());
    return {};
  }

  // Values separated by blanks up to the end of the line.
  Result<void> data(std::vector<Value>& out) {
    while (peek() == ' ') {
      ++pos_;
      if (at_end_of_line()) break;  // a trailing blank
      auto v = value(0);
      if (!v) return fail(v.error());
      out.push_back(std::move(*v));
    }
    return {};
  }

  Result<Value> value(std::size_t depth) {
    char c = peek();
    // Depth counts open lists: a top-level list has depth 1, and value and list call each other
    // until kMaxNestingDepth stops them, which bounds the stack a response can use.
    if (c == '(') return list(depth + 1);
    if (c == '"') return quoted();
    if (c == '{') return literal();
    return atom();
  }

  Result<Value> list(std::size_t depth) {
    if (depth > kMaxNestingDepth) return fail("response nested too deeply");
    ++pos_;  // (
    Value v;
    v.type = Value::Type::list;
    for (;;) {
      while (peek() == ' ') ++pos_;
      if (peek() == ')') {
        ++pos_;
        return v;
      }
      if (at_end_of_line()) return fail("unterminated list");
      // Each pass either consumes input or fails, because atom refuses an empty match, so the loop
      // cannot stand still.
      auto item = value(depth);
      if (!item) return fail(item.error());
      v.list.push_back(std::move(*item));
    }
  }

  Result<Value> quoted() {
    ++pos_;  // "
    Value v;
    v.type = Value::Type::string;
    for (;;) {
      if (at_end_of_line()) return fail("unterminated quoted string");
      char c = s_[pos_++];
      if (c == '"') return v;
      if (c == '\0') return fail("invalid character in quoted string");
      // The backslash is dropped and the next character taken as it is, so an escaped double quote
      // does not close the string.
      if (c == '\\') {
        if (at_end_of_line()) return fail("unterminated quoted string");
        c = s_[pos_++];
      }
      v.text.push_back(c);
    }
  }

  Result<Value> literal() {
    ++pos_;  // {
    std::size_t start = pos_;
    while (is_digit(peek())) ++pos_;
    auto size = to_number(s_.substr(start, pos_ - start), kMaxLiteralSize);
    if (!size || peek() != '}') return fail("malformed literal");
    ++pos_;
    if (peek() == '\r') ++pos_;
    if (peek() != '\n') return fail("malformed literal");
    ++pos_;
    // Compares with what is left instead of adding to pos_, and so keeps the substr below from
    // giving a shorter text than announced.
    if (s_.size() - pos_ < *size) return fail("literal cut short");
    Value v;
    v.type = Value::Type::string;
    v.text = std::string(s_.substr(pos_, static_cast<std::size_t>(*size)));
    pos_ += static_cast<std::size_t>(*size);
    return v;
  }

  // An atom, NIL or a number. A section in brackets ("BODY[HEADER.FIELDS (FROM)]") belongs to its atom.
  Result<Value> atom() {
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // Blanks and parentheses inside the brackets would otherwise end the atom. After "]" the
      // loop goes on, so a suffix such as "<0>" stays in the atom too.
      if (c == '[') {
        while (pos_ < s_.size() && s_[pos_] != ']') {
          if (s_[pos_] == '\r' || s_[pos_] == '\n') return fail("unterminated section");
          ++pos_;
        }
        if (pos_ >= s_.size()) return fail("unterminated section");
        ++pos_;
        continue;
      }
      if (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == '"' || c == '{') break;
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid character in response");
      ++pos_;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (text.empty()) return fail("malformed response data");
    Value v;
    // A number keeps its digits in text as well, which lets astring return a folder named 2024
    // unchanged.
    v.text = std::string(text);
    // Just the bare word is NIL; a quoted "NIL" went through quoted and stays a string.
    if (ascii_iequals(text, "NIL")) {
      v.type = Value::Type::nil;
      v.text.clear();
    } else if (auto n = to_number(text, ~std::uint64_t{0})) {
      v.type = Value::Type::number;
      v.number = *n;
    } else {
      v.type = Value::Type::atom;
    }
    return v;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Narrows to 32 bits after the check, so a larger number is refused instead of being cut to some
// other message's UID.
std::optional<std::uint32_t> to_uid(const Value& v) {
  if (v.type != Value::Type::number || v.number == 0 || v.number > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v.number);
}

// The text of a string-like value (atom, number or string).
std::optional<std::string> astring(const Value& v) {
  if (v.type == Value::Type::atom || v.type == Value::Type::number || v.type == Value::Type::string)
    return v.text;
  return std::nullopt;
}

// A const value gives a copy of its text, any other hands it over.
template <class V>
Result<std::optional<std::string>> section_data(V& v) {
  // NIL is a valid answer without data, so it gives an empty optional and not an error.
  if (v.type == Value::Type::nil) return std::optional<std::string>();
  if (v.type != Value::Type::string) return fail("malformed FETCH section");
  if constexpr (std::is_const_v<V>) return std::optional<std::string>(v.text);
  else return std::optional<std::string>(std::move(v.text));
}

Result<std::vector<std::string>> flag_list(const Value& v) {
  if (v.type != Value::Type::list) return fail("malformed flag list");
  std::vector<std::string> flags;
  for (const auto& f : v.list) {
    if (f.type != Value::Type::atom) return fail("malformed flag list");
    flags.push_back(f.text);
  }
  return flags;
}

}  // namespace

Result<Response> parse_response(std::string_view raw) { return Parser(raw).parse(); }

std::string status_text(const Response& r) {
  std::string out;
  switch (r.status) {
    case Status::ok: out = "OK"; break;
    case Status::no: out = "NO"; break;
    case Status::bad: out = "BAD"; break;
    case Status::preauth: out = "PREAUTH"; break;
    case Status::bye: out = "BYE"; break;
    // Data responses have no status word, so their name stands in for it.
    case Status::none: out = r.name; break;
  }
  if (!r.code.empty()) {
    out += " [" + r.code;
    if (!r.code_args.empty()) out += " " + r.code_args;
    out += "]";
  }
  if (!r.text.empty()) out += " " + r.text;
  return out;
}

namespace {

// R is const Response or Response. The constness carries through to the items and makes
// section_data copy or move, so both overloads share one body.
template <class R>
Result<std::optional<FetchData>> fetch_data_of(R& r) {
  if (r.kind != ResponseKind::untagged || r.name != "FETCH" || !r.number) return std::optional<FetchData>();
  // The list holds name and value in turn, so an odd length means that a name has lost its value.
  if (r.data.size() != 1 || r.data[0].type != Value::Type::list || r.data[0].list.size() % 2 != 0)
    return fail("malformed FETCH response");
  FetchData f;
  f.sequence = *r.number;
  auto& items = r.data[0].list;
  for (std::size_t i = 0; i < items.size(); i += 2) {
    const Value& key = items[i];
    auto& value = items[i + 1];
    if (key.type != Value::Type::atom) return fail("malformed FETCH response");
    std::string name = ascii_upper(key.text);
    if (name == "UID") {
      auto uid = to_uid(value);
      if (!uid) return fail("malformed UID in FETCH response");
      f.uid = *uid;
    } else if (name == "FLAGS") {
      auto flags = flag_list(value);
      if (!flags) return fail(flags.error());
      f.flags = std::move(*flags);
    } else if (name == "BODY[HEADER]" || name == "RFC822.HEADER" || name == "BODY[]" || name == "RFC822" ||
               name == "BODY[TEXT]" || name == "RFC822.TEXT") {
      auto data = section_data(value);
      if (!data) return fail(data.error());
      // The field stays as it was, so callers see NIL as if the item had not been sent.
      if (!*data) continue;
      if (name == "BODY[HEADER]" || name == "RFC822.HEADER") {
        f.header = std::move(*data);
      } else if (name == "BODY[]" || name == "RFC822") {
        f.body = std::move(*data);
      } else {
        f.text = std::move(*data);
      }
    }
    // Other items (sizes, dates, partial sections) are not asked for and are passed over.
  }
  return std::optional<FetchData>(std::move(f));
}

}  // namespace

Result<std::optional<FetchData>> fetch_data(const Response& r) { return fetch_data_of(r); }
// A named r is an lvalue, so R becomes plain Response and the texts are moved out; the response's
// section values must not be used afterwards.
Result<std::optional<FetchData>> fetch_data(Response&& r) { return fetch_data_of(r); }

bool has_flag(const FetchData& item, std::string_view flag) {
  // An answer without FLAGS gives false, the same as one whose flags lack this one; callers that
  // must tell them apart look at item.flags.
  if (!item.flags) return false;
  return std::any_of(item.flags->begin(), item.flags->end(),
                     [&](const std::string& f) { return ascii_iequals(f, flag); });
}

Result<std::optional<ListEntry>> list_entry(const Response& r) {
  if (r.kind != ResponseKind::untagged || (r.name != "LIST" && r.name != "LSUB") || r.number)
    return std::optional<ListEntry>();
  if (r.data.size() != 3) return fail("malformed LIST response");
  ListEntry e;
  auto flags = flag_list(r.data[0]);
  if (!flags) return fail("malformed LIST response");
  e.flags = std::move(*flags);
  const Value& delimiter = r.data[1];
  // The delimiter is one character in quotes or NIL. An empty or longer string fails, as does an
  // unquoted atom.
  if (delimiter.type == Value::Type::string && delimiter.text.size() == 1) {
    e.delimiter = delimiter.text[0];
  } else if (delimiter.type != Value::Type::nil) {
    return fail("malformed LIST response");
  }
  auto name = astring(r.data[2]);
  if (!name) return fail("malformed LIST response");
  e.name = std::move(*name);
  return std::optional<ListEntry>(std::move(e));
}

Result<std::optional<std::vector<std::uint32_t>>> search_uids(const Response& r) {
  using Out = std::optional<std::vector<std::uint32_t>>;
  // No value means another kind of response, whereas a bare "* SEARCH" gives an empty vector: the
  // search ran and found nothing.
  if (r.kind != ResponseKind::untagged || r.name != "SEARCH" || r.number) return Out();
  std::vector<std::uint32_t> uids;
  uids.reserve(r.data.size());
  for (const auto& v : r.data) {
    if (v.type == Value::Type::list) continue;  // an extension's modifier, such as (MODSEQ n)
    auto uid = to_uid(v);
    if (!uid) return fail("malformed SEARCH response");
    uids.push_back(*uid);
  }
  return Out(std::move(uids));
}

// Names come out in upper case from both sources, so callers can compare them exactly. In the
// untagged form, NIL and lists are skipped.
std::optional<std::vector<std::string>> capabilities(const Response& r) {
  std::vector<std::string> caps;
  if (r.kind == ResponseKind::untagged && r.name == "CAPABILITY" && !r.number) {
    for (const auto& v : r.data)
      if (auto text = astring(v)) caps.push_back(ascii_upper(*text));
    return caps;
  }
  if (r.code == "CAPABILITY") {
    std::string_view args = r.code_args;
    while (!args.empty()) {
      std::size_t sp = args.find(' ');
      std::string_view word = args.substr(0, sp);
      // Two blanks in a row give an empty word, which is left out.
      if (!word.empty()) caps.push_back(ascii_upper(word));
      // The last word has no blank after it. Without this break, npos + 1 would wrap to 0, nothing
      // would be removed and the loop would never end.
      if (sp == std::string_view::npos) break;
      args.remove_prefix(sp + 1);
    }
    return caps;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> code_number(const Response& r, std::string_view code) {
  // The parser stored the code in upper case and this comparison is exact, so `code` must be in
  // upper case too.
  if (r.code != code) return std::nullopt;
  // The arguments have to be digits throughout: "5" gives 5, while "5 6" or no arguments give
  // nothing.
  auto n = to_number(r.code_args, 0xFFFFFFFFull);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

}  // namespace velmora::imap
