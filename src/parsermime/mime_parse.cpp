// GMime behind one small interface: parse once, then read types, dispositions, names and bodies.
#include "parsermime/mime_parse.h"


#include <mutex>

#include "common/utf8.h"
#include "parsermime/gmime_init.h"
#include "parsermime/header_params.h"
#include "parsermime/mime_header.h"

namespace velmora {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace velmora

namespace velmora::mime {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<GPtr<GMimeMessage>> parse_message(std::string_view raw) {
  ensure_gmime();
  if (raw.empty()) return fail("empty message");
  GPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  if (!stream) return fail("cannot read the message");
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  if (!parser) return fail("cannot read the message");
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return fail("no message headers found");
  return message;
}

GMimeObject* top_part(GMimeMessage* message) { return message ? g_mime_message_get_mime_part(message) : nullptr; }

std::vector<GMimeObject*> subparts(GMimeObject* part) {
  std::vector<GMimeObject*> out;
  if (!part || !GMIME_IS_MULTIPART(part)) return out;
  auto* multipart = GMIME_MULTIPART(part);
  const int count = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < count; ++i)
    if (GMimeObject* child = g_mime_multipart_get_part(multipart, i)) out.push_back(child);
  return out;
}

std::optional<std::string> raw_header(GMimeObject* object, const char* name) {
  GMimeHeaderList* headers = object ? g_mime_object_get_header_list(object) : nullptr;
  GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
  if (!header) return std::nullopt;
  const char* raw = g_mime_header_get_raw_value(header);
  return std::string(raw ? raw : "");
}

namespace {

std::optional<HeaderParams> content_type_header(GMimeObject* part) {
  auto raw = raw_header(part, "Content-Type");
  if (!raw) return std::nullopt;
  return parse_header_params(*raw);
}

// "type/subtype" as the header writes it, when it is one.
std::optional<std::string> written_type(const HeaderParams& header) {
  std::string value = lower_ascii(header.value);
  std::erase_if(value, [](char c) { return c == ' ' || c == '\t'; });
  // A bare "text" is plain text; only the subtype is missing.
  if (value == "text") return std::string("text/plain");
  const std::size_t slash = value.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == value.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string mime_type(GMimeObject* part) {
  if (auto header = content_type_header(part))
    if (auto type = written_type(*header)) return to_valid_utf8(*type);
  // No header (GMime knows the default of the container, message/rfc822 in a digest), or one it made sense of.
  GMimeContentType* type = part ? g_mime_object_get_content_type(part) : nullptr;
  if (!type) return "text/plain";
  char* text = g_mime_content_type_get_mime_type(type);
  std::string out = text ? lower_ascii(text) : std::string("text/plain");
  g_free(text);
  return out;
}

Disposition disposition(GMimeObject* part) {
  Disposition d;
  auto raw = raw_header(part, "Content-Disposition");
  if (!raw) return d;
  d.present = true;
  // The kind is the first word: a missing ';' does not make the name part of it.
  std::string kind = lower_ascii(parse_header_params(*raw).value);
  kind = kind.substr(0, kind.find_first_of(" \t"));
  if (kind == "inline") d.kind = DispositionKind::kInline;
  else if (kind == "attachment") d.kind = DispositionKind::kAttachment;
  else if (kind == "form-data") d.kind = DispositionKind::kFormData;
  else {
    d.kind = DispositionKind::kExtension;
    d.extension = to_valid_utf8(kind);
  }
  return d;
}

std::string disposition_word(const Disposition& d) {
  switch (d.kind) {
    case DispositionKind::kInline: return "Inline";
    case DispositionKind::kAttachment: return "Attachment";
    case DispositionKind::kFormData: return "FormData";
    case DispositionKind::kExtension: break;
  }
  return "Extension(\"" + d.extension + "\")";
}

std::optional<std::string> file_name(GMimeObject* part) {
  if (auto raw = raw_header(part, "Content-Disposition"))
    if (auto name = parse_header_params(*raw).param("filename")) return name;
  if (auto header = content_type_header(part)) return header->param("name");
  return std::nullopt;
}

std::optional<std::string> charset(GMimeObject* part) {
  if (auto header = content_type_header(part)) return header->param("charset");
  return std::nullopt;
}

GMimeMessage* attached_message(GMimeObject* part) {
  if (!part || !GMIME_IS_MESSAGE_PART(part)) return nullptr;
  return g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
}

std::optional<std::string> header_text(GMimeObject* object, const char* name) {
  auto raw = raw_header(object, name);
  if (!raw) return std::nullopt;
  return trim_unicode_whitespace(decode_header_words(unfold_header(*raw)));
}

Result<std::vector<std::uint8_t>> decoded_body(GMimeObject* part) {
  std::vector<std::uint8_t> out;
  if (!part) return out;
  GPtr<GMimeStream> stream(g_mime_stream_mem_new());
  if (!stream) return fail("cannot allocate a stream");
  ssize_t written = 0;
  if (GMIME_IS_PART(part)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (!content) return out;
    written = g_mime_data_wrapper_write_to_stream(content, stream.get());
  } else {
    // A container or an attached message: its content as it stands in the message, with the CR LF line
    // ends of mail on the wire.
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    written = g_mime_object_write_content_to_stream(part, options, stream.get());
    g_mime_format_options_free(options);
  }
  if (written < 0) return fail("cannot decode the part's content");
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  if (bytes && bytes->len) out.assign(bytes->data, bytes->data + bytes->len);
  return out;
}

}  // namespace velmora::mime
