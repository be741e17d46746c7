// Readable text of a message: the HTML body, else the plain body as HTML line breaks.
#include "parsermime/readable_content.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/ascii.h"
#include "common/log.h"
#include "common/utf8.h"
#include "parsermime/mime_header.h"
#include "parsermime/mime_parse.h"
#include "parsermime/parsermime_texts.h"

namespace velmora {
namespace {

// Lower-cased (ASCII) with every Unicode white-space character removed.
std::string squeeze(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
  const auto len = static_cast<int32_t>(valid.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    if (c >= 0 && c < 0x80) out.push_back(ascii_lower(static_cast<char>(c)));
    else out.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return out;
}

std::optional<std::string> decoded_text(GMimeObject* part) {
  auto body = mime::decoded_body(part);
  if (!body) return std::nullopt;
  std::string_view bytes(reinterpret_cast<const char*>(body->data()), body->size());
  auto cs = mime::charset(part);
  return cs ? decode_bytes_with_charset(bytes, *cs) : to_valid_utf8(bytes);
}

// Plain text as HTML that reads the same: markup characters escaped, each line end (CR LF, LF or a bare
// CR) a <br>.
std::string plain_text_as_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\n': out += "<br>"; break;
      case '\r':
        if (i + 1 == text.size() || text[i + 1] != '\n') out += "<br>";
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool is_empty_html_placeholder(std::string_view html) {
  const std::string s = squeeze(html);
  if (s == "<br>" || s == "<div><br></div>" || s == "<divdir=\"ltr\"><br></div>") return true;
  return s.size() < 50 && s.starts_with("<div") && s.find("<br>") != std::string::npos && s.ends_with("</div>");
}

namespace {

// The walk of extract_text_from_part; `too_deep` is set when a part below it was not read for its depth.
void find_text(GMimeObject* part, std::optional<std::string>& html, std::optional<std::string>& plain,
               bool& too_deep) {
  if (!part) return;
  if (mime::disposition(part).kind == mime::DispositionKind::kAttachment) return;
  const std::string type = mime::mime_type(part);
  if (type == "text/html" && !html) {
    if (auto text = decoded_text(part); text && !is_empty_html_placeholder(*text)) html = std::move(*text);
  } else if (type == "text/plain" && !plain) {
    if (auto text = decoded_text(part); text && !trim_unicode_white_space(*text).empty()) plain = std::move(*text);
  }
  too_deep = too_deep || mime::parts_too_deep(part);
  for (GMimeObject* child : mime::subparts(part)) find_text(child, html, plain, too_deep);
}

}  // namespace

void extract_text_from_part(GMimeObject* part, std::optional<std::string>& html, std::optional<std::string>& plain) {
  bool too_deep = false;
  find_text(part, html, plain, too_deep);
}

Result<std::string> extract_readable_content_from_mime(std::string_view mime_content) {
  log::info("[DEBUG] extract_text_from_mime() - START");
  auto message = mime::parse_message(mime_content);
  if (!message) {
    log::err("[DEBUG] extract_text_from_mime() - błąd parsowania MIME: {}", message.error());
    return fail(fmt::format(parsermime_texts::kParseMime.pl, message.error()));
  }
  std::optional<std::string> html, plain;
  bool too_deep = false;
  find_text(mime::top_part(message->get()), html, plain, too_deep);
  if (!too_deep) {
    if (html) return *html;
    if (plain) return plain_text_as_html(*plain);
    return std::string(parsermime_texts::placeholders::kNoContent.pl);
  }
  // The parser reads parts no deeper than it can afford: what lies above them is shown, and a line says
  // that the rest is not.
  log::info("[DEBUG] extract_text_from_mime() - części zagnieżdżone zbyt głęboko pominięte");
  std::string out = html ? *html : plain ? plain_text_as_html(*plain) : std::string();
  return out + "<p>" + std::string(parsermime_texts::placeholders::kNestedTooDeep.pl) + "</p>";
}

}  // namespace velmora
