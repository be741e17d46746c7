// Image parts of a message with their bytes, Content-ID and a ready data URI.
#include "parsermime/extract_image_from_mime.h"

#include "common/base64.h"

#include "common/log.h"
#include "common/utf8.h"
#include "parsermime/mime_header.h"
#include "parsermime/mime_parse.h"

namespace velmora {
namespace {

// The words differ from those of mime::disposition_word, which writes "Inline" where this gives
// "inline", so the two are not interchangeable. The extension is quoted without escaping.
std::string disposition_name(const mime::Disposition& d) {
  switch (d.kind) {
    case mime::DispositionKind::kInline: return "inline";
    case mime::DispositionKind::kAttachment: return "attachment";
    case mime::DispositionKind::kFormData: return "formdata";
    case mime::DispositionKind::kExtension: break;
  }
  return "extension(\"" + d.extension + "\")";
}

// No header gives nothing, while a header of only blanks or '<' gives an empty string. "<<a@b>>"
// gives "a@b".
std::optional<std::string> content_id(GMimeObject* part) {
  const char* value = g_mime_object_get_header(part, "Content-ID");
  if (!value) return std::nullopt;
  std::string id = trim_unicode_white_space(value);
  std::size_t begin = id.find_first_not_of('<');
  if (begin == std::string::npos) return std::string();
  std::size_t end = id.find_last_not_of('>');
  // The length cannot drop below zero: for "<>" begin is 1 and end is 0, and for ">" end is npos,
  // so end + 1 wraps to 0.
  return id.substr(begin, end + 1 - begin);
}

}  // namespace

// A part is handled before its children, which keeps document order. subparts() gives children of
// multiparts only, so images inside an attached message are not collected.
void extract_images_from_part(GMimeObject* part, std::vector<ExtractedImage>& out) {
  if (!part) return;
  const std::string type = mime::mime_type(part);
  if (type.starts_with("image/")) {
    log::info("[DEBUG] extract_images_from_part() - znaleziono obrazek: {}", type);
    ExtractedImage image;
    image.content_type = type;
    image.content_disposition = disposition_name(mime::disposition(part));
    image.filename = mime::file_name(part);
    image.content_id = content_id(part);
    auto body = mime::decoded_body(part);
    // A failed decode drops this image alone: the caller's loop goes on with the next sibling.
    if (!body) {
      log::err("[DEBUG] extract_images_from_part() - błąd pobierania treści: {}", body.error());
      return;
    }
    image.content = std::move(*body);
    image.base64_data_uri = "data:" + image.content_type + ";base64," + base64_encode(image.content);
    log::info(
        "[DEBUG] extract_images_from_part() - wyekstrahowano obrazek: content_type={}, filename={}, "
        "content_id={}, disposition={}",
        image.content_type, image.filename.value_or("None"), image.content_id.value_or("None"),
        image.content_disposition);
    out.push_back(std::move(image));
  }
  for (GMimeObject* child : mime::subparts(part)) extract_images_from_part(child, out);
}

std::vector<ExtractedImage> extract_images_from_mime(std::string_view mime_content) {
  std::vector<ExtractedImage> out;
  log::info("[DEBUG] extract_images_from_mime() - START");
  log::info("[DEBUG] extract_images_from_mime() - długość MIME content: {} znaków", mime_content.size());
  // The parts may refer to the bytes of mime_content instead of copies, so these must stay in
  // place until the walk ends. The images own their data and outlive the message.
  auto message = mime::parse_message(mime_content);
  if (!message) {
    log::err("[DEBUG] extract_images_from_mime() - błąd parsowania MIME: {}", message.error());
    return out;
  }
  extract_images_from_part(mime::top_part(message->get()), out);
  log::info("[DEBUG] extract_images_from_mime() - KONIEC - znaleziono {} obrazków", out.size());
  return out;
}

}  // namespace velmora
