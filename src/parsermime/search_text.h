#pragma once
// What the full-text index holds of a mail: the words a person searches it by, never transfer-encoded
// bytes. Deterministic for the same input; nothing here fails.
#include <string>
#include <string_view>

namespace velmora {

// A header text (stored subject, sender, recipients; an attachment's name) as the reader sees it: its
// encoded words were decoded once, when the message was read, and are not decoded again. Trimmed;
// empty stays empty.
std::string searchable_header_text(std::string_view header);

// The body of a stored mail as words: the decoded text of every text part that is not an attachment
// (of an alternative, the plain text, else the HTML), HTML as text, then the names of the attachments.
// Bytes that are no MIME message (no header) are taken as the text itself, made valid UTF-8.
std::string searchable_body_text(std::string_view content);

// HTML as the text a reader sees: tags, comments, scripts and styles dropped (a tag separates words),
// character references decoded.
std::string html_as_text(std::string_view html);

}  // namespace velmora
