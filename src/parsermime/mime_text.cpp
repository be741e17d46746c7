// 8-bit messages made into a 7-bit MIME text, so that the bytes of legacy-charset bodies and binary
// attachments survive being stored as text.
#include "parsermime/mime_text.h"

#include <algorithm>

#include "common/utf8.h"
#include "parsermime/mime_header.h"
#include "parsermime/mime_parse.h"

namespace velmora {
namespace {

using mime::GPtr;

bool has_8bit(const GByteArray* bytes) {
  if (!bytes) return false;
  return std::any_of(bytes->data, bytes->data + bytes->len, [](guint8 b) { return b >= 0x80 || b == 0; });
}

// The charset to read a raw 8-bit header line in: it must read ASCII as ASCII (it applies to the whole
// line), and UTF-8 is no guess for bytes already known not to be UTF-8.
bool header_charset(const std::string& charset) {
  static constexpr std::string_view kAscii = "Name: \"A b\" <a@b.c> (x); y=1, z\t!?*%/";
  static constexpr std::string_view kUtf8 = "\xC3\xA9";
  return decode_bytes_with_charset(kAscii, charset) == kAscii && decode_bytes_with_charset(kUtf8, charset) != kUtf8;
}

// Attached messages and multiparts nest without a bound in hostile mail; deeper parts are left as they are.
constexpr int kMaxDepth = 64;

// The first charset a part names, depth first.
std::optional<std::string> first_charset(GMimeObject* part, int depth = 0) {
  if (!part || depth > kMaxDepth) return std::nullopt;
  if (auto cs = mime::charset(part); cs && header_charset(*cs)) return cs;
  for (GMimeObject* child : mime::subparts(part))
    if (auto cs = first_charset(child, depth + 1)) return cs;
  return std::nullopt;
}

void transcode_headers(GMimeObject* object, const std::string& charset) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
    if (!raw || is_valid_utf8(raw)) continue;
    const std::string text = decode_bytes_with_charset(raw, charset);
    g_mime_header_set_raw_value(header, text.c_str());
  }
}

bool identity_encoding(GMimeContentEncoding encoding) {
  return encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_7BIT ||
         encoding == GMIME_CONTENT_ENCODING_8BIT || encoding == GMIME_CONTENT_ENCODING_BINARY;
}

void reencode_leaf(GMimePart* part) {
  if (!identity_encoding(g_mime_part_get_content_encoding(part))) return;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return;
  GPtr<GMimeStream> stream(g_mime_stream_mem_new());
  if (!stream || g_mime_data_wrapper_write_to_stream(content, stream.get()) < 0) return;
  if (!has_8bit(g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get())))) return;
  // Quoted-printable reads back a text's line ends as CR LF; every other part keeps its bytes exactly in base64.
  GMimeContentEncoding best = GMIME_CONTENT_ENCODING_BASE64;
  if (mime::mime_type(GMIME_OBJECT(part)).starts_with("text/"))
    best = g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT);
  if (best != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) best = GMIME_CONTENT_ENCODING_BASE64;
  g_mime_part_set_content_encoding(part, best);
}

void make_7bit(GMimeObject* object, const std::string& charset, int depth);

// Raw 8-bit header texts are read in the charset the message's own text names, else in the enclosing one's.
void make_message_7bit(GMimeMessage* message, const std::string& enclosing_charset, int depth) {
  GMimeObject* top = mime::top_part(message);
  const std::string charset = first_charset(top).value_or(enclosing_charset);
  transcode_headers(GMIME_OBJECT(message), charset);
  make_7bit(top, charset, depth + 1);
}

void make_7bit(GMimeObject* object, const std::string& charset, int depth) {
  if (!object || depth > kMaxDepth) return;
  const std::string own = mime::charset(object).value_or("");
  transcode_headers(object, !own.empty() && header_charset(own) ? own : charset);
  if (GMimeMessage* inner = mime::attached_message(object)) {
    make_message_7bit(inner, charset, depth + 1);
  } else if (GMIME_IS_MULTIPART(object)) {
    for (GMimeObject* child : mime::subparts(object)) make_7bit(child, charset, depth + 1);
  } else if (GMIME_IS_PART(object)) {
    reencode_leaf(GMIME_PART(object));
  }
}

}  // namespace

std::string stored_message_text(std::string_view bytes) {
  // Every reader splits lines at LF: the page, the raw view, a line scan.
  if (mime::ends_lines_with_bare_cr(bytes)) return stored_message_text(mime::with_crlf_line_ends(bytes));
  if (is_valid_utf8(bytes)) return std::string(bytes);
  auto message = mime::parse_message(bytes);
  if (!message) return to_valid_utf8(bytes);
  make_message_7bit(message->get(), "windows-1252", 0);

  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  const ssize_t written = out ? g_mime_object_write_to_stream(GMIME_OBJECT(message->get()), options, out.get()) : -1;
  g_mime_format_options_free(options);
  if (written < 0) return to_valid_utf8(bytes);
  GByteArray* data = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  const std::string_view text = data ? std::string_view(reinterpret_cast<const char*>(data->data), data->len)
                                     : std::string_view();
  return to_valid_utf8(text);
}

std::string take_stored_message_text(std::string&& bytes) {
  if (is_valid_utf8(bytes) && !mime::ends_lines_with_bare_cr(bytes)) return std::move(bytes);
  return stored_message_text(bytes);
}

}  // namespace velmora
