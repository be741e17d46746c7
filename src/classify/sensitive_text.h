#pragma once
// Mail text brought into one plain form before the credential patterns run, so that markup, entities,
// invisible characters, compatibility forms and look-alike letters cannot hide a credential. The page's
// detector does the same steps with the same tables.
#include <string>
#include <string_view>

namespace velmora {

// HTML as the reader sees it: comments, scripts and styles dropped, block elements and line breaks as
// line feeds, table cells as blanks, other tags removed without a trace, character references decoded.
// Link targets (href) follow the text, one a line after a blank line. `html` must be valid UTF-8.
std::string html_to_text(std::string_view html);

// Named (a fixed table) and numeric character references with their ";" decoded; others left as they
// are. A numeric reference to no character (0, a surrogate, beyond U+10FFFF) becomes U+FFFD.
std::string decode_html_entities(std::string_view text);

// Default-ignorable characters (zero-width spaces and joiners, soft hyphens, bidi controls, variation
// selectors) removed, NFKC applied, Cyrillic and Greek look-alikes of Latin letters and the dash forms
// folded to their ASCII twins, and each run of white space collapsed: to one blank when it holds no
// line break, to one line feed when it holds one, to two (one blank line) when it holds more.
// `text` must be valid UTF-8.
std::string normalize_for_detection(std::string_view text);

}  // namespace velmora
