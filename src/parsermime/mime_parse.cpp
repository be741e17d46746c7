// GMime behind one small interface: parse once, then read types, dispositions, names and bodies.
#include "parsermime/mime_parse.h"


#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/ascii.h"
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

// A read-only GMime stream over bytes it does not own. The parser keeps each part's content as a
// substream of its input, so over these the bytes of a message are never copied to be parsed (a 40 MB
// mail used to be copied whole by every parse). The bytes must outlive every stream made over them.
struct BorrowedStream {
  GMimeStream parent;
  const char* data;
  gint64 size;
};
struct BorrowedStreamClass {
  GMimeStreamClass parent_class;
};

GType borrowed_stream_get_type();

gint64 end_of(GMimeStream* stream) {
  return stream->bound_end != -1 ? stream->bound_end : reinterpret_cast<BorrowedStream*>(stream)->size;
}

GMimeStream* borrowed_stream_new(const char* data, gint64 size, gint64 start, gint64 end) {
  auto* stream = static_cast<BorrowedStream*>(g_object_new(borrowed_stream_get_type(), nullptr));
  stream->data = data;
  stream->size = size;
  g_mime_stream_construct(GMIME_STREAM(stream), start, end);
  return GMIME_STREAM(stream);
}

ssize_t borrowed_read(GMimeStream* stream, char* buf, size_t len) {
  const gint64 end = std::min(end_of(stream), reinterpret_cast<BorrowedStream*>(stream)->size);
  if (stream->position < stream->bound_start || stream->position > end) {
    errno = EINVAL;
    return -1;
  }
  const gint64 n = std::min<gint64>(end - stream->position, static_cast<gint64>(len));
  if (n > 0) {
    std::memcpy(buf, reinterpret_cast<BorrowedStream*>(stream)->data + stream->position, static_cast<std::size_t>(n));
    stream->position += n;
  }
  return static_cast<ssize_t>(n);
}

ssize_t borrowed_write(GMimeStream*, const char*, size_t) {
  errno = EBADF;
  return -1;
}

int borrowed_nothing(GMimeStream*) { return 0; }

gboolean borrowed_eos(GMimeStream* stream) { return stream->position >= end_of(stream); }

int borrowed_reset(GMimeStream* stream) {
  stream->position = stream->bound_start;
  return 0;
}

gint64 borrowed_seek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  gint64 real = offset;
  if (whence == GMIME_STREAM_SEEK_CUR) real = stream->position + offset;
  else if (whence == GMIME_STREAM_SEEK_END) real = end_of(stream) + offset;
  if (real < stream->bound_start || real > end_of(stream)) {
    errno = EINVAL;
    return -1;
  }
  stream->position = real;
  return real;
}

gint64 borrowed_tell(GMimeStream* stream) { return stream->position; }

gint64 borrowed_length(GMimeStream* stream) { return end_of(stream) - stream->bound_start; }

GMimeStream* borrowed_substream(GMimeStream* stream, gint64 start, gint64 end) {
  auto* self = reinterpret_cast<BorrowedStream*>(stream);
  return borrowed_stream_new(self->data, self->size, start, end);
}

void borrowed_stream_class_init(gpointer klass, gpointer) {
  auto* stream_class = static_cast<GMimeStreamClass*>(klass);
  stream_class->read = borrowed_read;
  stream_class->write = borrowed_write;
  stream_class->flush = borrowed_nothing;
  stream_class->close = borrowed_nothing;
  stream_class->eos = borrowed_eos;
  stream_class->reset = borrowed_reset;
  stream_class->seek = borrowed_seek;
  stream_class->tell = borrowed_tell;
  stream_class->length = borrowed_length;
  stream_class->substream = borrowed_substream;
}

GType borrowed_stream_get_type() {
  static const GType type = g_type_register_static_simple(
      GMIME_TYPE_STREAM, "VelmoraBorrowedStream", sizeof(BorrowedStreamClass), borrowed_stream_class_init,
      sizeof(BorrowedStream), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// A write-only GMime stream that hands what is written to the caller's function: a decoded part goes
// where the caller wants it (a vector, a file) without a copy of it all. The function returns false to
// stop the writing, which the decoder then sees as a failed write.
struct SinkStream {
  GMimeStream parent;
  const DecodedPiece* piece;
};
struct SinkStreamClass {
  GMimeStreamClass parent_class;
};

GType sink_stream_get_type();

GMimeStream* sink_stream_new(const DecodedPiece* piece) {
  auto* stream = static_cast<SinkStream*>(g_object_new(sink_stream_get_type(), nullptr));
  stream->piece = piece;
  g_mime_stream_construct(GMIME_STREAM(stream), 0, -1);
  return GMIME_STREAM(stream);
}

ssize_t sink_read(GMimeStream*, char*, size_t) {
  errno = EBADF;
  return -1;
}

ssize_t sink_write(GMimeStream* stream, const char* buf, size_t len) {
  const DecodedPiece& piece = *reinterpret_cast<SinkStream*>(stream)->piece;
  if (!piece(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf), len))) {
    errno = EIO;
    return -1;
  }
  stream->position += static_cast<gint64>(len);
  return static_cast<ssize_t>(len);
}

gboolean sink_eos(GMimeStream*) { return TRUE; }

int sink_fails(GMimeStream*) { return -1; }

gint64 sink_seek(GMimeStream*, gint64, GMimeSeekWhence) {
  errno = ESPIPE;
  return -1;
}

gint64 sink_length(GMimeStream* stream) { return stream->position; }

GMimeStream* sink_substream(GMimeStream*, gint64, gint64) { return nullptr; }

void sink_stream_class_init(gpointer klass, gpointer) {
  auto* stream_class = static_cast<GMimeStreamClass*>(klass);
  stream_class->read = sink_read;
  stream_class->write = sink_write;
  stream_class->flush = borrowed_nothing;
  stream_class->close = borrowed_nothing;
  stream_class->eos = sink_eos;
  stream_class->reset = sink_fails;
  stream_class->seek = sink_seek;
  stream_class->tell = borrowed_tell;
  stream_class->length = sink_length;
  stream_class->substream = sink_substream;
}

GType sink_stream_get_type() {
  static const GType type = g_type_register_static_simple(
      GMIME_TYPE_STREAM, "VelmoraSinkStream", sizeof(SinkStreamClass), sink_stream_class_init, sizeof(SinkStream),
      nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// "Name:" (blanks allowed before the colon), the name of printable ASCII without the colon.
bool is_header_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] > ' ' && line[i] < 0x7F && line[i] != ':') ++i;
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

// Where the header block ends without the blank line before the body: the start of the first line
// after a header that is neither a header nor its continuation. GMime would drop such lines up to the
// first blank line, and with them a body's first lines or a multipart's first boundary and part
// headers. Nothing when the block ends as it should, or when the text opens with no header at all
// (an mbox "From " line first is the parser's own to skip).
std::optional<std::size_t> missing_blank_line_at(std::string_view raw) {
  bool header_seen = false;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t eol = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    if (is_header_line(line)) {
      header_seen = true;
    } else if (!(continuation && header_seen) && !(pos == 0 && line.starts_with("From "))) {
      if (!header_seen) return std::nullopt;
      return pos;
    }
    if (eol == std::string_view::npos) return std::nullopt;
    pos = eol + 1;
  }
  return std::nullopt;
}

// Lines that open the message with a blank continue no header, and GMime finds no header block behind
// them. When the first of them is a header but for its indent (" Subject: x"), it is read as that
// header; any other is left out with the indented lines after it. Nothing when the message opens
// with no blank.
std::optional<std::string> without_indented_opening(std::string_view text) {
  auto indented = [&](std::size_t pos) { return pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'); };
  if (!indented(0)) return std::nullopt;
  const std::size_t first = text.find_first_not_of(" \t");
  if (first != std::string_view::npos && is_header_line(text.substr(first, text.find('\n', first) - first)))
    return std::string(text.substr(first));
  std::size_t pos = 0;
  while (indented(pos)) {
    const std::size_t eol = text.find('\n', pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
  }
  return std::string(text.substr(pos));
}

// `text` with a blank line put in at `at`, in the line ends of the line before it.
std::string with_blank_line_at(std::string_view text, std::size_t at) {
  const bool crlf = at >= 2 && text[at - 2] == '\r';
  std::string out;
  out.reserve(text.size() + 2);
  out.append(text.substr(0, at)).append(crlf ? "\r\n" : "\n").append(text.substr(at));
  return out;
}

// The raw value of the header that starts at `offset` of `bytes`, named `name`: the text after its colon
// up to the end of its last folded line, as GMime keeps raw values. Nothing when no such header is there.
std::optional<std::string_view> raw_value_at(std::string_view bytes, gint64 offset, std::string_view name) {
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= bytes.size()) return std::nullopt;
  const std::string_view at = bytes.substr(static_cast<std::size_t>(offset));
  const std::size_t colon = at.find(':');
  if (!at.starts_with(name) || colon == std::string_view::npos) return std::nullopt;
  if (at.substr(0, colon).find('\n') != std::string_view::npos) return std::nullopt;
  std::size_t end = colon + 1;
  for (;;) {
    const std::size_t eol = at.find('\n', end);
    end = eol == std::string_view::npos ? at.size() : eol + 1;
    if (end >= at.size() || (at[end] != ' ' && at[end] != '\t')) break;
  }
  return at.substr(colon + 1, end - colon - 1);
}

// GMime keeps header values as C strings: a NUL byte cuts a value there ("nul" for "nul\0subject"), a
// subject or a file name among them. Each header of `object` and of everything inside it is read again
// from the bytes the parser read, with its NUL bytes shown as U+FFFD.
void restore_values_cut_at_nul(GMimeObject* object, std::string_view bytes) {
  if (!object) return;
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = header ? g_mime_header_get_raw_name(header) : nullptr;
    auto value = name ? raw_value_at(bytes, g_mime_header_get_offset(header), name) : std::nullopt;
    if (!value || value->find('\0') == std::string_view::npos) continue;
    std::string whole;
    for (char c : *value) whole += c == '\0' ? std::string_view("\uFFFD") : std::string_view(&c, 1);
    g_mime_header_set_raw_value(header, whole.c_str());
  }
  if (GMIME_IS_MESSAGE(object)) restore_values_cut_at_nul(top_part(GMIME_MESSAGE(object)), bytes);
  if (GMimeMessage* inner = attached_message(object)) restore_values_cut_at_nul(GMIME_OBJECT(inner), bytes);
  for (GMimeObject* child : subparts(object)) restore_values_cut_at_nul(child, bytes);
}

// Base64 as mail carries it, read as RFC 2045 6.8 asks of readers: characters outside the alphabet are
// skipped, and the last group counts whether or not its padding came (GMime's decoder drops an unpadded
// last group, and with it up to two bytes of an attachment). A "=" ends its group; a group that starts
// after it (two encoded pieces put together) is read too.
struct Base64Group {
  std::uint32_t bits = 0;
  int count = 0;  // characters in `bits`, 0 to 3
};

// The value of each character of the alphabet, -1 for every other byte.
constexpr auto kBase64Values = [] {
  std::array<std::int8_t, 256> v{};
  v.fill(-1);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}();

// The group in hand written out: two characters hold one byte, three hold two, one holds none.
std::size_t end_base64_group(Base64Group& group, std::uint8_t* out) {
  std::size_t n = 0;
  if (group.count == 2) {
    out[n++] = static_cast<std::uint8_t>(group.bits >> 4);
  } else if (group.count == 3) {
    out[n++] = static_cast<std::uint8_t>(group.bits >> 10);
    out[n++] = static_cast<std::uint8_t>(group.bits >> 2);
  }
  group = {};
  return n;
}

// Decodes `in` into `out`, which has room for in.size() * 3 / 4 + 3 bytes; the number written. What
// does not fill a group yet stays in `group` for the next piece.
std::size_t decode_base64_piece(Base64Group& group, std::string_view in, std::uint8_t* out) {
  std::uint8_t* at = out;
  std::uint32_t bits = group.bits;
  int count = group.count;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* const end = p + in.size();
  while (p < end) {
    // Whole groups of four characters of the alphabet, the body of every line, in one step.
    if (count == 0 && end - p >= 4) {
      const int a = kBase64Values[p[0]], b = kBase64Values[p[1]], c = kBase64Values[p[2]], d = kBase64Values[p[3]];
      if ((a | b | c | d) >= 0) {
        const auto word = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        *at++ = static_cast<std::uint8_t>(word >> 16);
        *at++ = static_cast<std::uint8_t>(word >> 8);
        *at++ = static_cast<std::uint8_t>(word);
        p += 4;
        continue;
      }
    }
    const unsigned char c = *p++;
    const int value = kBase64Values[c];
    if (value >= 0) {
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
      if (++count == 4) {
        *at++ = static_cast<std::uint8_t>(bits >> 16);
        *at++ = static_cast<std::uint8_t>(bits >> 8);
        *at++ = static_cast<std::uint8_t>(bits);
        bits = 0;
        count = 0;
      }
    } else if (c == '=') {
      group = {bits, count};
      at += end_base64_group(group, at);
      bits = 0;
      count = 0;
    }
  }
  group = {bits, count};
  return static_cast<std::size_t>(at - out);
}

// The bytes a stream over memory reads, in place; nothing for any other stream.
std::optional<std::string_view> bytes_in_place(GMimeStream* stream) {
  const char* data = nullptr;
  gint64 size = 0;
  if (G_TYPE_CHECK_INSTANCE_TYPE(stream, borrowed_stream_get_type())) {
    data = reinterpret_cast<BorrowedStream*>(stream)->data;
    size = reinterpret_cast<BorrowedStream*>(stream)->size;
  } else if (GMIME_IS_STREAM_MEM(stream)) {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (!bytes) return std::nullopt;
    data = reinterpret_cast<const char*>(bytes->data);
    size = bytes->len;
  } else {
    return std::nullopt;
  }
  const gint64 start = std::clamp<gint64>(stream->bound_start, 0, size);
  const gint64 end = stream->bound_end < 0 ? size : std::clamp<gint64>(stream->bound_end, start, size);
  return std::string_view(data + start, static_cast<std::size_t>(end - start));
}

// The base64 content of a part decoded from its encoded bytes, handed to `piece` as it goes.
bool decode_base64(GMimeStream* source, const DecodedPiece& piece) {
  constexpr std::size_t kChunk = 16 * 1024;
  std::vector<std::uint8_t> out(kChunk * 3 / 4 + 3);
  Base64Group group;
  auto decode = [&](std::string_view in) {
    const std::size_t made = decode_base64_piece(group, in, out.data());
    return made == 0 || piece(std::span<const std::uint8_t>(out.data(), made));
  };
  if (auto in_place = bytes_in_place(source)) {
    for (std::size_t at = 0; at < in_place->size(); at += kChunk)
      if (!decode(in_place->substr(at, kChunk))) return false;
  } else {
    if (g_mime_stream_reset(source) < 0) return false;
    std::vector<char> in(kChunk);
    for (;;) {
      const ssize_t n = g_mime_stream_read(source, in.data(), in.size());
      if (n < 0) return false;
      if (n == 0) break;
      if (!decode(std::string_view(in.data(), static_cast<std::size_t>(n)))) return false;
    }
  }
  const std::size_t made = end_base64_group(group, out.data());
  return made == 0 || piece(std::span<const std::uint8_t>(out.data(), made));
}

}  // namespace

bool ends_lines_with_bare_cr(std::string_view text) {
  const std::size_t end = text.find_first_of("\r\n");
  return end != std::string_view::npos && text[end] == '\r' && (end + 1 == text.size() || text[end + 1] != '\n');
}

std::string with_crlf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) out.push_back('\n');
  }
  return out;
}

Result<GPtr<GMimeMessage>> parse_message(std::string_view raw) {
  ensure_gmime();
  if (raw.empty()) return fail("empty message");
  // What the parser cannot read as it stands is mended in a copy, which the parts then refer to (their
  // streams keep it alive): line ends of a bare CR, indented opening lines, a header block that runs
  // into the body.
  std::optional<std::string> mended;
  if (raw.size() < G_MAXUINT / 2) {
    if (ends_lines_with_bare_cr(raw)) mended = with_crlf_line_ends(raw);
    if (auto text = without_indented_opening(mended ? *mended : raw)) mended = std::move(text);
    const std::string_view text = mended ? *mended : raw;
    if (auto at = missing_blank_line_at(text)) mended = with_blank_line_at(text, *at);
  }
  if (mended && mended->empty()) return fail("no message headers found");
  GPtr<GMimeStream> stream;
  if (mended) {
    GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(mended->size()));
    g_byte_array_append(bytes, reinterpret_cast<const guint8*>(mended->data()), static_cast<guint>(mended->size()));
    stream.reset(g_mime_stream_mem_new_with_byte_array(bytes));
  } else {
    stream.reset(borrowed_stream_new(raw.data(), static_cast<gint64>(raw.size()), 0, -1));
  }
  if (!stream) return fail("cannot read the message");
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  if (!parser) return fail("cannot read the message");
  // The parts refer to their bytes in the stream instead of copies of them.
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return fail("no message headers found");
  const std::string_view parsed = mended ? std::string_view(*mended) : raw;
  if (parsed.find('\0') != std::string_view::npos) restore_values_cut_at_nul(GMIME_OBJECT(message.get()), parsed);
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

bool parts_too_deep(GMimeObject* part) {
  if (!part || !GMIME_IS_MULTIPART(part)) return false;
  auto* multipart = GMIME_MULTIPART(part);
  // The parameter as the header gives it: asked of a multipart without one, the library makes a
  // boundary up and writes the header anew, which a hostile parameter name turns into gigabytes.
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const char* boundary = type ? g_mime_content_type_get_parameter(type, "boundary") : nullptr;
  const char* prologue = g_mime_multipart_get_prologue(multipart);
  if (g_mime_multipart_get_count(multipart) > 0 || !boundary || !*boundary || !prologue) return false;
  // The parser keeps the unread rest as the text before the first part.
  const std::string delimiter = std::string("--") + boundary;
  const std::string_view text(prologue);
  return text.starts_with(delimiter) || text.find("\n" + delimiter) != std::string_view::npos;
}

std::optional<std::string> raw_header(GMimeObject* object, const char* name) {
  GMimeHeaderList* headers = object ? g_mime_object_get_header_list(object) : nullptr;
  GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
  if (!header) return std::nullopt;
  const char* raw = g_mime_header_get_raw_value(header);
  return std::string(raw ? raw : "");
}

namespace {

// "type/subtype" as the header writes it, when it is one.
std::optional<std::string> written_type(const HeaderParams& header) {
  std::string value = ascii_lower(header.value);
  std::erase_if(value, [](char c) { return c == ' ' || c == '\t'; });
  // A bare "text" is plain text; only the subtype is missing.
  if (value == "text") return std::string("text/plain");
  const std::size_t slash = value.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == value.size()) return std::nullopt;
  return value;
}

// The type GMime built the part from ("text/plain" without one).
std::string parsed_type(GMimeObject* part) {
  GMimeContentType* type = part ? g_mime_object_get_content_type(part) : nullptr;
  if (!type) return "text/plain";
  char* text = g_mime_content_type_get_mime_type(type);
  std::string out = text ? ascii_lower(text) : std::string("text/plain");
  g_free(text);
  return out;
}

// The raw values of every Content-Type header of the part, in order.
std::vector<std::string> content_type_values(GMimeObject* part) {
  std::vector<std::string> out;
  GMimeHeaderList* headers = part ? g_mime_object_get_header_list(part) : nullptr;
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = header ? g_mime_header_get_name(header) : nullptr;
    if (!name || g_ascii_strcasecmp(name, "Content-Type") != 0) continue;
    const char* raw = g_mime_header_get_raw_value(header);
    out.emplace_back(raw ? raw : "");
  }
  return out;
}

// The Content-Type the part is read by: the first one, unless the part has several and GMime built it
// from another. A header block that runs into the body without a blank line takes in the first part's
// headers too, and GMime builds the part from the last Content-Type; the first one then names a
// structure (a multipart) the part does not have, and the text in it would never be found.
std::optional<HeaderParams> content_type_header(GMimeObject* part) {
  const std::vector<std::string> values = content_type_values(part);
  if (values.empty()) return std::nullopt;
  HeaderParams first = parse_header_params(values.front());
  if (values.size() == 1) return first;
  const std::string parsed = parsed_type(part);
  if (written_type(first) == parsed) return first;
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    HeaderParams other = parse_header_params(*it);
    if (written_type(other) == parsed) return other;
  }
  return first;
}

}  // namespace

std::string mime_type(GMimeObject* part) {
  auto header = content_type_header(part);
  // No header: GMime knows the default of the container (message/rfc822 in a digest).
  if (!header) return parsed_type(part);
  // A Content-Type that names no type ("<html>", nothing, "text/" without a subtype) is plain text in
  // US-ASCII (RFC 2045 5.2), not an attachment of unknown kind.
  auto type = written_type(*header);
  if (!type) return "text/plain";
  return to_valid_utf8(*type);
}

Disposition disposition(GMimeObject* part) {
  Disposition d;
  auto raw = raw_header(part, "Content-Disposition");
  if (!raw) return d;
  d.present = true;
  // The kind is the first word: a missing ';' does not make the name part of it.
  std::string kind = ascii_lower(parse_header_params(*raw).value);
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
  std::optional<std::string> name;
  if (auto raw = raw_header(part, "Content-Disposition")) name = parse_header_params(*raw).param("filename");
  if (!name)
    if (auto header = content_type_header(part)) name = header->param("name");
  // A percent-encoded or encoded-word name can hold any byte.
  if (name) name = with_visible_controls(std::move(*name));
  return name;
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
  return trim_unicode_white_space(decode_header_words(unfold_header(*raw)));
}

Result<std::uint64_t> decode_body(GMimeObject* part, const DecodedPiece& piece) {
  if (!part) return std::uint64_t{0};
  GMimeDataWrapper* content = GMIME_IS_PART(part) ? g_mime_part_get_content(GMIME_PART(part)) : nullptr;
  if (GMIME_IS_PART(part) && !content) return std::uint64_t{0};
  std::uint64_t count = 0;
  const DecodedPiece counted = [&](std::span<const std::uint8_t> bytes) {
    count += bytes.size();
    return piece(bytes);
  };
  GPtr<GMimeStream> stream(sink_stream_new(&counted));
  if (!stream) return fail("cannot allocate a stream");
  ssize_t written = 0;
  GMimeStream* encoded = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
  if (encoded && g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
    if (!decode_base64(encoded, counted)) written = -1;
  } else if (content) {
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
  return count;
}

std::int64_t encoded_size(GMimeObject* part) {
  GMimeDataWrapper* content = part && GMIME_IS_PART(part) ? g_mime_part_get_content(GMIME_PART(part)) : nullptr;
  GMimeStream* source = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
  return source ? std::max<gint64>(g_mime_stream_length(source), 0) : 0;
}

Result<std::vector<std::uint8_t>> decoded_body(GMimeObject* part) {
  std::vector<std::uint8_t> out;
  // Decoded text is never longer than its encoded form: room for that much spares growing the buffer
  // step by step (and copying it each time).
  out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(encoded_size(part), std::int64_t{1} << 31)));
  auto r = decode_body(part, [&](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  });
  if (!r) return fail(r.error());
  return out;
}

}  // namespace velmora::mime
