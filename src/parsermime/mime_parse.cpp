// GMime behind one small interface: parse once, then read types, dispositions, names and bodies.
#include "parsermime/mime_parse.h"


#include <mutex>

#include "common/utf8.h"
#include "parsermime/gmime_init.h"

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

std::string mime_type(GMimeObject* part) {
  GMimeContentType* type = part ? g_mime_object_get_content_type(part) : nullptr;
  if (!type) return "text/plain";
  char* text = g_mime_content_type_get_mime_type(type);
  std::string out = text ? lower_ascii(text) : std::string("text/plain");
  g_free(text);
  return out;
}

Disposition disposition(GMimeObject* part) {
  Disposition d;
  GMimeContentDisposition* cd = part ? g_mime_object_get_content_disposition(part) : nullptr;
  if (!cd) return d;
  d.present = true;
  const char* value = g_mime_content_disposition_get_disposition(cd);
  std::string kind = lower_ascii(value ? value : "");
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
  if (!part) return std::nullopt;
  if (GMimeContentDisposition* cd = g_mime_object_get_content_disposition(part)) {
    if (const char* v = g_mime_content_disposition_get_parameter(cd, "filename")) return to_valid_utf8(v);
    if (const char* v = g_mime_content_disposition_get_parameter(cd, "filename*")) return to_valid_utf8(v);
  }
  if (GMimeContentType* type = g_mime_object_get_content_type(part))
    if (const char* v = g_mime_content_type_get_parameter(type, "name")) return to_valid_utf8(v);
  return std::nullopt;
}

std::optional<std::string> charset(GMimeObject* part) {
  GMimeContentType* type = part ? g_mime_object_get_content_type(part) : nullptr;
  if (!type) return std::nullopt;
  const char* v = g_mime_content_type_get_parameter(type, "charset");
  if (!v) return std::nullopt;
  return std::string(v);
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
    // A container or an attached message: its content as it stands in the message.
    written = g_mime_object_write_content_to_stream(part, nullptr, stream.get());
  }
  if (written < 0) return fail("cannot decode the part's content");
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  if (bytes && bytes->len) out.assign(bytes->data, bytes->data + bytes->len);
  return out;
}

}  // namespace velmora::mime
