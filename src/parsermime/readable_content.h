#pragma once
// The readable body of a raw MIME message, as the mail preview shows it.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

typedef struct _GMimeObject GMimeObject;

namespace velmora {

// The first non-placeholder HTML body unchanged; else the first non-blank plain body as HTML (its "&",
// "<" and ">" escaped, its line breaks as "<br>"); else "Brak treści". When the message nests parts
// deeper than they are read, a paragraph saying so follows what was found (and stands alone when
// nothing was). Fails with "Błąd parsowania MIME: <parser's text>".
Result<std::string> extract_readable_content_from_mime(std::string_view mime_content);

// Walks `part` and its subparts depth first, skipping attachment parts with their subparts, and fills
// each empty slot from the first suitable "text/html" and "text/plain" part. Never fails.
void extract_text_from_part(GMimeObject* part, std::optional<std::string>& html, std::optional<std::string>& plain);

// True for HTML bodies that editors leave in otherwise empty mail ("<br>", "<div><br></div>", ...).
bool is_empty_html_placeholder(std::string_view html);

}  // namespace velmora
