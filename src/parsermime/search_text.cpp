// The words of a mail for the full-text index.
#include "parsermime/search_text.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "common/ascii.h"
#include "common/utf8.h"
#include "parsermime/mime_header.h"
#include "parsermime/mime_parse.h"

namespace velmora {
namespace {

// The character a reference names ("amp", "#261", "#x105"), when it is one we know.
std::optional<std::uint32_t> character_reference(std::string_view name) {
  struct Named {
    std::string_view name;
    std::uint32_t code;
  };
  static constexpr Named kNamed[] = {{"amp", '&'},    {"lt", '<'},      {"gt", '>'},     {"quot", '"'},
                                     {"apos", '\''},  {"nbsp", 0xA0},   {"shy", 0xAD},   {"ndash", 0x2013},
                                     {"mdash", 0x2014}, {"hellip", 0x2026}, {"laquo", 0xAB}, {"raquo", 0xBB},
                                     {"bdquo", 0x201E}, {"rdquo", 0x201D}, {"ldquo", 0x201C}, {"oacute", 0xF3},
                                     {"Oacute", 0xD3}, {"euro", 0x20AC}, {"copy", 0xA9}};
  // Numeric references: "#x105" runs 1, then 16, then 261, the same character that "#261" names in
  // decimal.
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    // At most seven digits keep the sum inside 32 bits, since even seven hex F's need only 28. A
    // bare "#" or "#x" is no reference.
    if (digits.empty() || digits.size() > 7) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
      const char l = ascii_lower(c);
      int d = c >= '0' && c <= '9' ? c - '0' : hex && l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    return value == 0 ? 0xFFFD : value;  // names no character, as HTML reads it
  }
  // Names match by exact case, because "oacute" and "Oacute" are different letters.
  for (const auto& n : kNamed)
    if (n.name == name) return n.code;
  return std::nullopt;
}

std::string part_text(GMimeObject* part) {
  auto body = mime::decoded_body(part);
  if (!body) return {};
  std::string_view bytes(reinterpret_cast<const char*>(body->data()), body->size());
  auto cs = mime::charset(part);
  return cs ? decode_bytes_with_charset(bytes, *cs) : to_valid_utf8(bytes);
}

bool is_attachment(GMimeObject* part) { return mime::disposition(part).kind == mime::DispositionKind::kAttachment; }

struct Collected {
  std::string text;
  std::vector<std::string> names;
  // Pieces are parted by a line break so that the last word of one and the first of the next are
  // not indexed as a single word.
  void add_text(std::string piece) {
    if (piece.empty()) return;
    if (!text.empty()) text.push_back('\n');
    text += piece;
  }
};

// Depth-first walk that gathers text at once but sets names aside, so that searchable_body_text
// can put them after all the text. The name is taken before the attachment test: an attachment
// adds its name but neither its content nor its subparts.
void collect(GMimeObject* part, Collected& out) {
  if (!part) return;
  if (auto name = mime::file_name(part)) {
    std::string text = searchable_header_text(*name);
    if (!text.empty()) out.names.push_back(std::move(text));
  }
  if (is_attachment(part)) return;
  const std::string type = mime::mime_type(part);
  if (GMIME_IS_MULTIPART(part)) {
    const std::vector<GMimeObject*> children = mime::subparts(part);
    if (type == "multipart/alternative" && !children.empty()) {
      // One version of the same text: the plain one when there is one, else the last (the richest).
      GMimeObject* chosen = children.back();
      // Only direct children are looked at. With a plain text nested inside a multipart child, the
      // last child is still chosen, and the walk then goes down into that one. The versions not
      // chosen add nothing, not even a name.
      for (GMimeObject* child : children)
        if (mime::mime_type(child) == "text/plain" && !is_attachment(child)) {
          chosen = child;
          break;
        }
      collect(chosen, out);
      return;
    }
    for (GMimeObject* child : children) collect(child, out);
    return;
  }
  // An embedded message (message/rfc822) is not a GMimePart in GMime, so the walk stops here and
  // does not read its text.
  if (!GMIME_IS_PART(part) || !type.starts_with("text/")) return;
  if (type == "text/html") out.add_text(html_as_text(part_text(part)));
  else out.add_text(part_text(part));
}

}  // namespace

std::string searchable_header_text(std::string_view header) { return trim_unicode_white_space(header); }

// One pass over the bytes, where each turn consumes a comment, a tag, a reference or a single
// byte. Decoded characters are not scanned again, so "&amp;lt;" comes out as "&lt;" and not as
// "<". A comment or tag that is never closed swallows the rest of the input.
std::string html_as_text(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    const char c = html[i];
    if (c == '<') {
      if (html.compare(i, 4, "<!--") == 0) {
        const std::size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? n : end + 3;
        out.push_back(' ');
        continue;
      }
      for (std::string_view skipped : {"script", "style"}) {
        if (ascii_istarts_with(html.substr(i + 1), skipped)) {
          const std::size_t after = i + 1 + skipped.size();
          // The name must end here, so that a tag such as "<styled>" is treated as an ordinary one
          // and its text is kept.
          if (after < n && (html[after] == '>' || html[after] == ' ' || html[after] == '\t' ||
                            html[after] == '\r' || html[after] == '\n' || html[after] == '/')) {
            std::size_t close = i;
            // Looks for the closing tag of the same element, so other "</" sequences inside a
            // script do not end it. The position is left on that closing tag, which the tag code
            // below then drops; without one, everything to the end is skipped.
            for (;;) {
              close = html.find("</", close + 1);
              if (close == std::string_view::npos || ascii_istarts_with(html.substr(close + 2), skipped)) break;
            }
            i = close == std::string_view::npos ? n : close;
            break;
          }
        }
      }
      if (i >= n) break;
      const std::size_t end = html.find('>', i);
      i = end == std::string_view::npos ? n : end + 1;
      out.push_back(' ');
      continue;
    }
    if (c == '&') {
      const std::size_t semi = html.find(';', i + 1);
      // Allows nine characters between "&" and ";", enough for "#x" with seven digits, the longest
      // form character_reference accepts. Anything else leaves the "&" as ordinary text.
      if (semi != std::string_view::npos && semi - i <= 10) {
        if (auto code = character_reference(html.substr(i + 1, semi - i - 1))) {
          // A no-break space becomes a plain one so that it separates words.
          append_utf8(out, *code == 0xA0 ? ' ' : *code);
          i = semi + 1;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  // Bytes were copied unchecked, so invalid UTF-8 in the input is mended only here.
  return to_valid_utf8(out);
}

std::string searchable_body_text(std::string_view content) {
  if (content.empty()) return {};
  auto message = mime::parse_message(content);
  if (!message) return to_valid_utf8(content);
  Collected out;
  collect(mime::top_part(message->get()), out);
  for (auto& name : out.names) out.add_text(std::move(name));
  // A member of a local is not moved implicitly on return, so the move spares a copy of the whole
  // text.
  return std::move(out.text);
}

}  // namespace velmora
