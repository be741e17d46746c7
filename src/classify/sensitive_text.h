#pragma once
// Mail text brought into one plain form before the credential detector reads it, so that markup,
// entities, invisible characters, compatibility forms, look-alike letters and other scripts' digits cannot
// hide a credential. The page's detector does the same steps with the same table
// (frontend/js/mail/credential_rules.json); each step here has its twin there.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// HTML as the reader sees it: comments, scripts and styles dropped, block elements and line breaks as
// line feeds, a table's cells parted by " | ", other tags removed without a trace, character references
// decoded.
// Link targets (href) follow the text, one a line after a blank line. `html` must be valid UTF-8.
std::string html_to_text(std::string_view html);

// Named (a fixed table) and numeric character references with their ";" decoded; others left as they
// are. A numeric reference to no character (0, a surrogate, beyond U+10FFFF) becomes U+FFFD.
std::string decode_html_entities(std::string_view text);

// Default-ignorable characters (zero-width spaces and joiners, soft hyphens, bidi controls, variation
// selectors) removed, NFKC applied, Cyrillic and Greek look-alikes of Latin letters and the dash forms
// folded to their ASCII twins, decimal digits of every script written as ASCII digits, and each run of
// white space collapsed: to one blank when it holds no line break, to one line feed when it holds one,
// to two (one blank line) when it holds more. `text` must be valid UTF-8.
std::string normalize_for_detection(std::string_view text);

// The form the credential patterns and words are written for: NFKC, small letters, marks dropped (so
// "hasło" reads "haslo"), the table's other letters replaced, decimal digits as ASCII digits, and every
// white space but a line feed a blank. `text` must be valid UTF-8.
std::string fold_for_matching(std::string_view text);

// Quoted-printable as the page decodes it: soft line breaks removed, "=XX" read as the byte XX, the
// whole read as percent-encoded UTF-8; the text unchanged when that fails (a "%" not followed by two
// hexadecimal digits, bytes that are no UTF-8).
std::string decode_quoted_printable_for_sensitivity(std::string_view text);

// The parts of the scan text: the text, the text with every tag replaced by a blank, and, when the
// quoted-printable decoding gives something else, the decoded text and the decoded text with its tags
// replaced. The scan text is these joined by line feeds.
std::vector<std::string> sensitivity_scan_parts(std::string_view text);

// The text with the bodies of its quoted-printable parts read as their reader reads them (loosely, as
// below): soft line breaks joined and the escapes that spell UTF-8 written as what they spell
// ("pin=C4=87" is the word "pinć", "pin=\r\nyfudy" the word "pinyfudy"). A part's body runs from the
// blank line after its "Content-Transfer-Encoding: quoted-printable" to the next line that names an
// encoding or opens with "--" (a boundary). Elsewhere a "=" is the text's own ("password=" with its
// value on the next line). Nothing when the text has no such part.
std::optional<std::string> quoted_printable_parts_read(std::string_view text);

// The body of a stored message: the text after the first blank line when the text opens with header
// lines among which a message's own headers (From, Subject, Content-Type...) stand; other text whole.
std::string_view message_body(std::string_view content);

// The body of a stored message as its reader sees it: a part in quoted-printable decoded (loosely, as
// below), a part in base64 left out (it is read where the message is decoded), and in a multipart
// message the lines that part the parts and the parts' headers left out but for the files' names, each
// a paragraph of its own. Other text whole. `content` must be valid UTF-8.
std::string reader_body(std::string_view content);

// Quoted-printable read where it can be: soft line breaks removed, and each run of "=XX" that spells
// UTF-8 written as what it spells (other runs, and every "%", left as they are).
std::string decode_quoted_printable_loosely(std::string_view text);

// Whether a tag or a character reference shows.
bool looks_like_html(std::string_view text);

// The text as a reader sees it, in the normal form: markup read as text; with its quoted-printable
// decoding, where that gives something else, after a blank line. `text` must be valid UTF-8.
std::string readable_text(std::string_view text);

}  // namespace velmora
