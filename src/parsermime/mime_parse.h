#pragma once
// The MIME parser behind attachments, images and readable text: one message parsed with GMime into a
// tree of parts, and what the callers read of each part. Internal to this folder.
#include <gmime/gmime.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::mime {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Parses raw message bytes. Fails with the parser's text when the bytes are no message (no headers).
// The message reads its parts' bytes from `raw` as they are needed: `raw` must outlive it. A header
// block that runs into the body without a blank line ends where its first line that is no header starts;
// a message whose lines end in a bare CR has them read as lines; lines that open the message indented
// are read as the header they would be without their indent, or else left out.
Result<GPtr<GMimeMessage>> parse_message(std::string_view raw);

// Whether the text ends its lines with a bare CR (its first line end tells), and the text with each
// bare CR made a CR LF.
bool ends_lines_with_bare_cr(std::string_view text);
std::string with_crlf_line_ends(std::string_view text);

// The message's top-level part (never null for a parsed message; may be null for an empty body).
GMimeObject* top_part(GMimeMessage* message);

// The part's subparts in order: the parts of a multipart, nothing for any other part. An attached
// message (message/rfc822) is one leaf part, its bytes the whole inner message.
std::vector<GMimeObject*> subparts(GMimeObject* part);

// Whether the part is a multipart whose parts lie deeper than the parser reads (it nests parts at most
// 1,024 levels deep): it has no parts of its own, yet its text holds the line that opens one.
bool parts_too_deep(GMimeObject* part);

// The raw value of the first header of that name (folded, encoded words as sent), when there is one.
std::optional<std::string> raw_header(GMimeObject* object, const char* name);

// The first header of that name unfolded, decoded and trimmed (an empty value stays empty), when there is one.
std::optional<std::string> header_text(GMimeObject* object, const char* name);

// "type/subtype" in lower case, without parameters ("text/plain" when the part has no Content-Type, and
// for a bare "text"; the container's default where it has one).
std::string mime_type(GMimeObject* part);

enum class DispositionKind { kInline, kAttachment, kFormData, kExtension };
struct Disposition {
  DispositionKind kind = DispositionKind::kInline;  // a part without the header counts as inline
  std::string extension;                           // the lower-cased value when kind is kExtension
  bool present = false;
};
Disposition disposition(GMimeObject* part);
// "Inline", "Attachment", "FormData" or "Extension(\"value\")".
std::string disposition_word(const Disposition& d);

// Content-Disposition "filename" (its RFC 2231 form first), else Content-Type "name"; decoded, valid UTF-8.
std::optional<std::string> file_name(GMimeObject* part);

// The part's body with its transfer encoding undone, or the decoder's failure.
Result<std::vector<std::uint8_t>> decoded_body(GMimeObject* part);

// The same bytes handed to `piece` as they are decoded, in order and a few kilobytes at a time, never
// held whole; `piece` returns false to stop (a failure). The number of bytes, or the decoder's failure.
using DecodedPiece = std::function<bool(std::span<const std::uint8_t>)>;
Result<std::uint64_t> decode_body(GMimeObject* part, const DecodedPiece& piece);

// The size of the part's content as it stands in the message (its decoded size is never larger).
std::int64_t encoded_size(GMimeObject* part);

// The Content-Type "charset" parameter, when present.
std::optional<std::string> charset(GMimeObject* part);

// The message inside a message/rfc822 part; null for any other part.
GMimeMessage* attached_message(GMimeObject* part);

}  // namespace velmora::mime
