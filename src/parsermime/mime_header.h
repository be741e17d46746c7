#pragma once
// Readable text from mail header fields that may hold RFC 2047 encoded words, and the short preview
// that mail lists show. Nothing here fails: malformed input always gives some text.
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Header text in, decoded text out: every well-formed encoded word is replaced by its text (the bytes of
// adjacent words in one charset converted together), blanks between adjacent encoded words are dropped,
// folded lines are joined, control characters shown as U+FFFD (with_visible_controls), and the result is
// trimmed. Malformed words stay as they are. An empty input gives "Brak".
std::string decode_mime_header(std::string_view header);

// A header text as stored, for showing: its encoded words were decoded once, when the message was read,
// and are not decoded again (a sender's literal "=?...?=" stays text). Trimmed, control characters shown
// as U+FFFD (a mail stored before they were); an empty text gives "Brak".
std::string stored_header_text(std::string_view stored);

// The same decoding without trimming and without the "Brak" of an empty text (for parameter values).
std::string decode_header_words(std::string_view header);

// Header text made fit to show and to write again: each control character (C0 but the tab, DEL, C1)
// becomes U+FFFD. A NUL would cut the value wherever it is read as a C string, and a line break would
// end it, or start a header of its own where the value is written into a reply or a forward. Text is
// valid UTF-8.
std::string with_visible_controls(std::string text);

// The encoded-text part of a Q-encoded word in, bytes out ("=XX" a byte, "_" a blank, the rest as is).
std::string decode_q_encoded_word_to_bytes(std::string_view encoded);

// Bytes read in the charset a label names (labels of the WHATWG Encoding Standard; a leading byte-order
// mark wins over a known label). An unknown label reads the bytes as UTF-8. Bad sequences become U+FFFD.
std::string decode_bytes_with_charset(std::string_view bytes, std::string_view charset_label);

// The subject trimmed; past 50 characters its first 47 and "..."; "Brak podglądu" when empty.
std::string build_preview_from_subject(std::string_view subject);

}  // namespace velmora
