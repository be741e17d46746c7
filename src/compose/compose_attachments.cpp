/*
 * Turns a send request into the bytes and the SMTP envelope of a mail. JSON is read into plain
 * structs and attachments are decoded from Base64; the message is then built on a draft: sender
 * and subject first, To and Cc next, then the body and files as MIME parts. The last step, finish,
 * settles the ids and date, encodes for 7-bit transport and writes the bytes. The draft's State
 * gathers the envelope beside the GMime message, from the same parsed addresses as the headers.
 * Recipients must be added before finish, which refuses a message without them.
 */
#include "compose/compose_attachments.h"

#include <fmt/core.h>
#include <gmime/gmime.h>

#include <array>
#include <optional>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/json_reason.h"
#include "common/utf8.h"
#include "compose/compose_texts.h"
#include "compose/gmime_support.h"
#include "compose/text_body.h"

namespace velmora::compose {

using nlohmann::json;

namespace {

Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Stops at the first item that cannot be read and returns that item's error, so a caller gets the
// whole list or none of it.
Result<std::vector<AttachmentData>> read_attachment_list(const json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<AttachmentData> out;
  out.reserve(v.size());
  for (const json& item : v) {
    auto a = read_attachment_data(item);
    if (!a) return fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

// The explicit length 3 matters: a view made from the literal alone would end at the NUL and never
// search for it.
bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// The characters an unquoted local part may hold. The dot is left out because its position
// matters; check_addr_spec admits it separately.
bool is_atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

}  // namespace

std::string with_ascii_domain(std::string_view addr) {
  const auto at = addr.rfind('@');
  if (at == std::string_view::npos) return std::string(addr);
  const std::string domain(addr.substr(at + 1));
  if (is_ascii(domain)) return std::string(addr);
  // Returns null for a name that cannot be converted. The address then stays as it was, and
  // check_addr_spec refuses its domain for the non-ASCII bytes. g_free accepts null.
  gchar* ascii = g_hostname_to_ascii(domain.c_str());
  std::string out = ascii ? std::string(addr.substr(0, at + 1)) + ascii : std::string(addr);
  g_free(ascii);
  return out;
}

namespace {

// Accepts a plain dotted local part and a domain of letters, digits, hyphens and dots; quoted
// local parts and bracketed address literals are refused. An internationalised domain must have
// gone through with_ascii_domain first, or it fails here.
Result<void> check_addr_spec(std::string_view addr) {
  if (addr.empty()) return fail("empty address");
  // Splitting at the last "@" leaves an earlier one in the local part, where is_atext refuses it:
  // "a@b@c" fails on the character "@".
  const auto at = addr.rfind('@');
  if (at == std::string_view::npos) return fail(fmt::format("missing '@' in address '{}'", addr));
  const std::string_view local = addr.substr(0, at);
  const std::string_view domain = addr.substr(at + 1);
  if (local.empty()) return fail("empty local part");
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return fail("misplaced '.' in local part");
  for (char c : local)
    if (!is_atext(c) && c != '.') return fail(fmt::format("invalid character '{}' in local part", c));
  if (domain.empty()) return fail("empty domain");
  std::size_t label = 0;
  // Runs one step past the last character, so that the final label is closed like one before a
  // dot. Both "a..b" and "a." thus meet a label of length 0 and fail.
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      if (label == 0) return fail(fmt::format("invalid domain '{}'", domain));
      label = 0;
      continue;
    }
    const char c = domain[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return fail(fmt::format("invalid domain '{}'", domain));
    ++label;
  }
  return {};
}

// RFC 2045 token.
bool is_token_char(char c) {
  // Bytes above 0x7F are refused whether char is signed or not: as negative values they fail the
  // first test, as large ones the second.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::size_t skip_token(std::string_view s, std::size_t i) {
  while (i < s.size() && is_token_char(s[i])) ++i;
  return i;
}
std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// type "/" subtype, then any number of "; attribute=value" (value a token or a quoted string).
bool is_content_type(std::string_view s) {
  // Each part is scanned from `i` to `e`, and `e == i` means an empty token. "text/plain;
  // charset=utf-8" passes, while "text/plain;" fails because no attribute name follows the
  // semicolon.
  std::size_t i = skip_blanks(s, 0);
  std::size_t e = skip_token(s, i);
  if (e == i || e >= s.size() || s[e] != '/') return false;
  i = e + 1;
  e = skip_token(s, i);
  if (e == i) return false;
  i = skip_blanks(s, e);
  while (i < s.size()) {
    if (s[i] != ';') return false;
    i = skip_blanks(s, i + 1);
    e = skip_token(s, i);
    if (e == i || e >= s.size() || s[e] != '=') return false;
    i = e + 1;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // Steps over the backslash so that an escaped quote does not end the string. The
        // line-break test comes after the step and so covers an escaped CR or LF too; a backslash
        // at the very end runs out of text and is refused below.
        if (s[i] == '\\') ++i;
        if (i < s.size() && (s[i] == '\r' || s[i] == '\n')) return false;
        ++i;
      }
      if (i >= s.size()) return false;
      ++i;
    } else {
      e = skip_token(s, i);
      if (e == i) return false;
      i = e;
    }
    i = skip_blanks(s, i);
  }
  return true;
}

// The caller owns the returned reference. A missing name is passed as null rather than as an empty
// string, and the charset is the one GMime uses to encode a name outside ASCII.
InternetAddress* new_mailbox(const MailAddress& a) {
  InternetAddress* ia = internet_address_mailbox_new(a.name.empty() ? nullptr : a.name.c_str(), a.addr.c_str());
  internet_address_set_charset(ia, "utf-8");
  return ia;
}

// The memory stream takes a copy of the bytes, so callers may pass a local buffer that goes away
// before the message is written.
GPtr<GMimeDataWrapper> wrap_bytes(const void* data, std::size_t size) {
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(static_cast<const char*>(data), size));
  return GPtr<GMimeDataWrapper>(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
}

// Sets no transfer encoding: finish has GMime choose one for the text when it encodes the whole
// message for 7-bit transport.
GPtr<GMimePart> text_part(std::string_view body) {
  GPtr<GMimePart> part(GMIME_PART(g_mime_text_part_new_with_subtype("plain")));
  // Text goes in its canonical form: a lone CR would reach the recipient as a stray byte in a line, and
  // base64 would carry lone LFs.
  const std::string text = crlf_text(body);
  auto content = wrap_bytes(text.data(), text.size());
  g_mime_part_set_content(part.get(), content.get());
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
  return part;
}

// A message or multipart body may not be base64 (RFC 2045 6.4, RFC 2046 5.2.1): a recipient's client would read
// the encoded text as the message itself. An attached message goes as it stands when it is 7-bit text in mail
// lines; any other file of such a type goes as plain bytes, as one whose type cannot be read.
enum class Form { kBytes, kMessageAsItStands, kUntyped };

// A null `ct` stands for a type that did not pass is_content_type. For example, image/png gives
// kBytes, multipart/mixed and message/partial give kUntyped, and message/rfc822 gives
// kMessageAsItStands only when its bytes pass is_7bit_text.
Form attachment_form(const DecodedAttachment& a, GMimeContentType* ct) {
  if (!ct) return Form::kUntyped;
  const std::string_view type = g_mime_content_type_get_media_type(ct);
  const std::string_view subtype = g_mime_content_type_get_media_subtype(ct);
  if (ascii_iequals(type, "multipart")) return Form::kUntyped;
  if (!ascii_iequals(type, "message")) return Form::kBytes;
  const std::string_view bytes(reinterpret_cast<const char*>(a.data.data()), a.data.size());
  return ascii_iequals(subtype, "rfc822") && is_7bit_text(bytes) ? Form::kMessageAsItStands : Form::kUntyped;
}

Result<GPtr<GMimePart>> attachment_part(const DecodedAttachment& a) {
  // The name goes into header parameters below, so a line break in it is refused before any header
  // is built.
  if (has_line_break_or_nul(a.filename)) return fail("file name contains CR, LF or NUL");
  GPtr<GMimePart> part(g_mime_part_new());
  GPtr<GMimeContentType> ct;
  // A type that fails the check is no error: `ct` stays null and the file is sent as
  // application/octet-stream. A content type of "png", which has no slash, ends up there.
  if (is_content_type(a.content_type)) {
    ct.reset(g_mime_content_type_parse(nullptr, a.content_type.c_str()));
    if (!ct) return fail(fmt::format("cannot read content type '{}'", a.content_type));
  }
  const Form form = attachment_form(a, ct.get());
  // Any form but kUntyped implies a non-null `ct`, since attachment_form returns kUntyped for
  // null. The uses of `ct` in this branch rely on that.
  if (form != Form::kUntyped) {
    if (!a.filename.empty()) g_mime_content_type_set_parameter(ct.get(), "name", a.filename.c_str());
    // Text without a charset reads as US-ASCII (RFC 2046 4.1.2): a file of UTF-8 text says so, or a client
    // that shows it inline garbles every Polish letter. Any other bytes are left as the type says.
    const std::string_view bytes(reinterpret_cast<const char*>(a.data.data()), a.data.size());
    if (ascii_iequals(g_mime_content_type_get_media_type(ct.get()), "text") &&
        !g_mime_content_type_get_parameter(ct.get(), "charset") && !is_ascii(bytes) && is_valid_utf8(bytes))
      g_mime_content_type_set_parameter(ct.get(), "charset", "utf-8");
    g_mime_object_set_content_type(GMIME_OBJECT(part.get()), ct.get());
  } else {
    // Drops the declared type together with its parameters. The file name still travels in the
    // Content-Disposition below.
    GPtr<GMimeContentType> untyped(g_mime_content_type_new("application", "octet-stream"));
    g_mime_object_set_content_type(GMIME_OBJECT(part.get()), untyped.get());
  }
  GPtr<GMimeContentDisposition> cd(g_mime_content_disposition_new());
  g_mime_content_disposition_set_disposition(cd.get(), GMIME_DISPOSITION_ATTACHMENT);
  if (!a.filename.empty()) g_mime_content_disposition_set_parameter(cd.get(), "filename", a.filename.c_str());
  g_mime_object_set_content_disposition(GMIME_OBJECT(part.get()), cd.get());
  if (form == Form::kMessageAsItStands) {
    // A message's lines end in CR LF on the way whatever they ended in.
    const std::string message = crlf_text(std::string_view(reinterpret_cast<const char*>(a.data.data()), a.data.size()));
    auto content = wrap_bytes(message.data(), message.size());
    g_mime_part_set_content(part.get(), content.get());
    g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_7BIT);
    return part;
  }
  auto content = wrap_bytes(a.data.data(), a.data.size());
  g_mime_part_set_content(part.get(), content.get());
  // A file must arrive byte for byte: unencoded (7bit) text would have its line ends rewritten to CRLF on
  // the way, and trailing blanks or long lines are not safe either.
  g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
  return part;
}

}  // namespace

// `recipients` holds bare addresses in the order they were added. Duplicates are kept: an address
// in both To and Cc stands here twice.
struct MessageDraft::State {
  GPtr<GMimeMessage> message;
  std::string sender;
  std::vector<std::string> recipients;
};

MessageDraft::MessageDraft() : state_(std::make_unique<State>()) {
  // Must run before the first GMime object is made, which is the message on the next line.
  ensure_gmime();
  state_->message.reset(g_mime_message_new(TRUE));
}
// The special members are defined here because State is incomplete in the header and unique_ptr
// cannot delete an incomplete type. A moved-from draft has a null `state_`, so state() must not be
// called on it.
MessageDraft::~MessageDraft() = default;
MessageDraft::MessageDraft(MessageDraft&&) noexcept = default;
MessageDraft& MessageDraft::operator=(MessageDraft&&) noexcept = default;

Result<AttachmentData> read_attachment_data(const json& value) {
  AttachmentData a;
  // Pairs each JSON name with the member it fills. The order is also that of the array form, and
  // decides which missing field is reported first.
  const std::array<std::pair<std::string_view, std::string*>, 3> fields = {
      {{"filename", &a.filename}, {"content_type", &a.content_type}, {"content", &a.content}}};
  if (value.is_object()) {
    // `seen` tells an absent field from one given as an empty string, which is accepted. Keys that
    // match no field are ignored.
    std::array<bool, 3> seen{};
    for (const auto& [key, v] : value.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].first != key) continue;
        auto t = read_text(v);
        if (!t) return fail(t.error());
        *fields[i].second = std::move(*t);
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i]) return fail(fmt::format("missing field `{}`", fields[i].first));
    return a;
  }
  if (value.is_array()) {
    // Elements are read before the length is tested, so a wrong type is reported ahead of a wrong
    // length: [5] fails on the integer, not on having one element.
    for (std::size_t i = 0; i < fields.size() && i < value.size(); ++i) {
      auto t = read_text(value[i]);
      if (!t) return fail(t.error());
      *fields[i].second = std::move(*t);
    }
    if (value.size() < fields.size())
      return fail(fmt::format("invalid length {}, expected struct AttachmentData with 3 elements", value.size()));
    if (value.size() > fields.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return a;
  }
  return fail(invalid_type(value, "struct AttachmentData"));
}

Result<MailData> read_mail_data(const json& value) {
  MailData m;
  // In field order; only `cc` and `attachments` may be absent.
  constexpr std::array<std::string_view, 6> kNames = {"to", "cc", "subject", "body", "account_id", "attachments"};
  constexpr std::array<bool, 6> kRequired = {true, false, true, true, true, false};
  // Stores one value by its position in `kNames`. That list, `kRequired` and `slots` must keep the
  // same order; position 5 is the attachment list and has no entry in `slots`, so it must be
  // handled before the array is indexed.
  auto assign = [&m](std::size_t i, const json& v) -> Result<void> {
    if (i == 5) {
      auto list = read_attachment_list(v);
      if (!list) return fail(list.error());
      m.attachments = std::move(*list);
      return {};
    }
    auto t = read_text(v);
    if (!t) return fail(t.error());
    std::string* slots[] = {&m.to, &m.cc, &m.subject, &m.body, &m.account_id};
    *slots[i] = std::move(*t);
    return {};
  };
  if (value.is_object()) {
    std::array<bool, 6> seen{};
    for (const auto& [key, v] : value.items()) {
      for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] != key) continue;
        if (auto r = assign(i, v); !r) return fail(r.error());
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < kNames.size(); ++i)
      if (kRequired[i] && !seen[i]) return fail(fmt::format("missing field `{}`", kNames[i]));
    return m;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < kNames.size() && i < value.size(); ++i)
      if (auto r = assign(i, value[i]); !r) return fail(r.error());
    // The optional fields may be left out only in the object form. An array needs all six values,
    // with an empty string for no cc and an empty list for no attachments.
    if (value.size() < kNames.size())
      return fail(fmt::format("invalid length {}, expected struct MailData with 6 elements", value.size()));
    if (value.size() > kNames.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return m;
  }
  return fail(invalid_type(value, "struct MailData"));
}

// The file name and type are carried over unchecked; attachment_part examines them when the
// message is built. One bad attachment fails the whole list.
Result<std::vector<DecodedAttachment>> decode_attachments(const std::vector<AttachmentData>& attachments) {
  std::vector<DecodedAttachment> out;
  out.reserve(attachments.size());
  for (const AttachmentData& a : attachments) {
    auto bytes = base64_decode(a.content);
    if (!bytes) return fail(fmt::format(compose_texts::kDecodeAttachment.pl, a.filename, bytes.error()));
    out.push_back({a.filename, a.content_type, std::move(*bytes)});
  }
  return out;
}

Result<MailAddress> parse_mailbox(std::string_view text) {
  // Tested before the trim, so a break at either end is refused whatever the trim would take off.
  if (has_line_break_or_nul(text)) return fail("line break or NUL in address");
  text = trim_ascii(text);
  MailAddress out;
  const auto lt = text.rfind('<');
  if (lt != std::string_view::npos) {
    if (text.back() != '>') return fail(fmt::format("expected '>' at the end of '{}'", text));
    std::string_view addr = text.substr(lt + 1, text.size() - lt - 2);
    std::string_view name = trim_ascii(text.substr(0, lt));
    // The size test keeps a lone quote from serving as both ends; it falls to the unquoted branch
    // and is refused there.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      std::string_view inner = name.substr(1, name.size() - 2);
      for (std::size_t i = 0; i < inner.size(); ++i) {
        // A backslash is dropped and the character after it kept literally. A bare quote inside,
        // or a backslash with nothing after it, makes the name invalid.
        if (inner[i] == '\\' && i + 1 < inner.size()) {
          out.name.push_back(inner[++i]);
        } else if (inner[i] == '"' || inner[i] == '\\') {
          return fail(fmt::format("invalid display name '{}'", name));
        } else {
          out.name.push_back(inner[i]);
        }
      }
    } else {
      if (name.find_first_of("\"<>") != std::string_view::npos)
        return fail(fmt::format("invalid display name '{}'", name));
      out.name = std::string(name);
    }
    out.addr = with_ascii_domain(addr);
    if (auto ok = check_addr_spec(out.addr); !ok) return fail(ok.error());
    return out;
  }
  if (text.find('>') != std::string_view::npos) return fail(fmt::format("unexpected '>' in '{}'", text));
  out.addr = with_ascii_domain(text);
  if (auto ok = check_addr_spec(out.addr); !ok) return fail(ok.error());
  return out;
}

Result<std::vector<MailAddress>> parse_recipients(std::string_view text) {
  std::vector<MailAddress> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",;", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trim_ascii(text.substr(start, end - start));
    // A line break inside a piece would end the header it is written into.
    const std::string_view raw = text.substr(start, end - start);
    if (!piece.empty() || has_line_break_or_nul(raw)) {
      // A piece with a break goes on untrimmed, for parse_mailbox to refuse; trimmed, one made of
      // nothing else could pass as empty and be skipped. The error text quotes the trimmed piece.
      auto parsed = parse_mailbox(has_line_break_or_nul(raw) ? raw : piece);
      if (!parsed) return fail(fmt::format(compose_texts::kParseAddress.pl, piece, parsed.error()));
      out.push_back(std::move(*parsed));
    }
    start = end + 1;
  }
  return out;
}

Result<void> add_recipients(MessageDraft& message, std::string_view text, bool copy) {
  // The whole text is parsed before anything is added, so a bad address leaves both header and
  // envelope as they were. An empty text adds nobody and succeeds; the lack of recipients is found
  // in finish.
  auto parsed = parse_recipients(text);
  if (!parsed) return fail(parsed.error());
  auto& st = message.state();
  InternetAddressList* list = g_mime_message_get_addresses(
      st.message.get(), copy ? GMIME_ADDRESS_TYPE_CC : GMIME_ADDRESS_TYPE_TO);
  for (const MailAddress& m : *parsed) {
    GPtr<InternetAddress> ia(new_mailbox(m));
    internet_address_list_add(list, ia.get());
    st.recipients.push_back(m.addr);
  }
  return {};
}

namespace {

// The last step of both message kinds. `ids` goes in and out: a Message-ID made here is written
// back, so the caller can return the id that the message really carries.
Result<std::string> finish(MessageDraft& draft, GMimeObject* body, MessageIds& ids) {
  auto& st = draft.state();
  g_mime_message_set_mime_part(st.message.get(), body);
  if (st.recipients.empty()) return fail("no recipient (To or Cc) in the message");
  if (ids.message_id.empty()) {
    auto made = make_message_id(st.sender);
    if (!made) return fail(made.error());
    ids.message_id = std::move(*made);
  }
  // Given and newly made ids pass the same check before any is written to a header. In-Reply-To
  // and References are optional, so empty ones are skipped and get no header.
  if (auto ok = check_msg_ids("Message-ID", ids.message_id, true); !ok) return fail(ok.error());
  if (!ids.in_reply_to.empty())
    if (auto ok = check_msg_ids("In-Reply-To", ids.in_reply_to, true); !ok) return fail(ok.error());
  if (!ids.references.empty())
    if (auto ok = check_msg_ids("References", ids.references, false); !ok) return fail(ok.error());
  set_date_now(st.message.get());
  // GMime adds the angle brackets itself, so the outer characters come off: <a@b> is handed over
  // as a@b.
  const std::string inner = ids.message_id.substr(1, ids.message_id.size() - 2);
  g_mime_message_set_message_id(st.message.get(), inner.c_str());
  GMimeObject* object = GMIME_OBJECT(st.message.get());
  if (!ids.in_reply_to.empty()) g_mime_object_set_header(object, "In-Reply-To", ids.in_reply_to.c_str(), nullptr);
  // GMime folds References between its ids.
  if (!ids.references.empty()) g_mime_object_set_header(object, "References", ids.references.c_str(), nullptr);
  // Has to follow the body and all headers, and come before the writing: it picks a transfer
  // encoding for parts that cannot travel as 7-bit.
  g_mime_object_encode(object, GMIME_ENCODING_CONSTRAINT_7BIT);
  return write_dos(object);
}

Result<MessageDraft> start_message(const MailAddress& from, std::string_view subject) {
  MessageDraft draft;
  auto& st = draft.state();
  GPtr<InternetAddress> ia(new_mailbox(from));
  internet_address_list_add(g_mime_message_get_from(st.message.get()), ia.get());
  st.sender = from.addr;
  // The copy supplies the terminating NUL that the C function needs and a string_view does not
  // promise.
  const std::string s(subject);
  g_mime_message_set_subject(st.message.get(), s.c_str(), "utf-8");
  return draft;
}

}  // namespace

Result<OutgoingMessage> create_email_with_attachments(std::string_view from, std::string_view to, std::string_view cc,
                                                      std::string_view subject, std::string_view body,
                                                      const std::vector<DecodedAttachment>& attachments,
                                                      const MessageIds& given) {
  // A copy, because finish may fill in the Message-ID and `given` is const.
  MessageIds ids = given;
  // Picked at run time, so the format string cannot be checked at compile time; hence fmt::runtime
  // where it is used.
  const Text& failed = attachments.empty() ? compose_texts::kCreateMessage : compose_texts::kCreateMultipartMessage;
  auto sender = parse_mailbox(from);
  if (!sender) return fail(fmt::format(compose_texts::kParseFrom.pl, sender.error()));
  if (has_line_break_or_nul(subject)) return fail(fmt::format(fmt::runtime(failed.pl), "Subject contains CR, LF or NUL"));
  auto draft = start_message(*sender, subject);
  if (!draft) return fail(draft.error());
  // To goes before Cc, which sets the envelope order. The error already carries the address text
  // and is passed on without the `failed` wording.
  if (auto ok = add_recipients(*draft, to, false); !ok) return fail(ok.error());
  if (auto ok = add_recipients(*draft, cc, true); !ok) return fail(ok.error());

  Result<std::string> bytes;
  if (attachments.empty()) {
    auto part = text_part(body);
    bytes = finish(*draft, GMIME_OBJECT(part.get()), ids);
  } else {
    GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    auto text = text_part(body);
    // The body is the first part, so a client shows it as the text of the mail; the files follow
    // in the order given.
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text.get()));
    for (const DecodedAttachment& a : attachments) {
      auto part = attachment_part(a);
      if (!part) return fail(fmt::format(fmt::runtime(failed.pl), part.error()));
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part->get()));
    }
    bytes = finish(*draft, GMIME_OBJECT(mixed.get()), ids);
  }
  if (!bytes) return fail(fmt::format(fmt::runtime(failed.pl), bytes.error()));
  auto& st = draft->state();
  // The bytes are already written, so the recipients can be moved out of the draft, which ends
  // here.
  return OutgoingMessage{std::move(*bytes), st.sender, std::move(st.recipients), std::move(ids)};
}

// The mailbox is both From and To. It does not pass through parse_mailbox here, so the caller must
// bring an address already checked, with its domain in ASCII form. Errors come back without a
// surrounding text.
Result<OutgoingMessage> create_test_message(const MailAddress& mailbox, std::string_view subject,
                                            std::string_view body) {
  auto draft = start_message(mailbox, subject);
  if (!draft) return fail(draft.error());
  auto& st = draft->state();
  GPtr<InternetAddress> ia(new_mailbox(mailbox));
  internet_address_list_add(g_mime_message_get_addresses(st.message.get(), GMIME_ADDRESS_TYPE_TO), ia.get());
  st.recipients.push_back(mailbox.addr);
  auto part = text_part(body);
  // Left empty so that finish makes a new Message-ID on the mailbox's domain and writes no reply
  // headers.
  MessageIds ids;
  auto bytes = finish(*draft, GMIME_OBJECT(part.get()), ids);
  if (!bytes) return fail(bytes.error());
  return OutgoingMessage{std::move(*bytes), st.sender, std::move(st.recipients), std::move(ids)};
}

}  // namespace velmora::compose
