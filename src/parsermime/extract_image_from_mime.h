#pragma once
// The image parts of a raw MIME message, for showing a mail's inline pictures (cid: references).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GMimeObject GMimeObject;

namespace velmora {

struct ExtractedImage {
  std::string content_type;               // lower case, without parameters
  std::optional<std::string> filename;    // disposition "filename", "filename*", else Content-Type "name"
  std::vector<std::uint8_t> content;      // transfer-decoded bytes (may be empty)
  std::optional<std::string> content_id;  // first Content-ID, trimmed, without leading '<' / trailing '>'
  std::string content_disposition;        // inline, attachment, formdata or extension("...")
  std::string base64_data_uri;            // "data:<type>;base64,<bytes>"
};

// Every part whose type starts with "image/", in document order. Never fails: text that is no message
// gives an empty list.
std::vector<ExtractedImage> extract_images_from_mime(std::string_view mime_content);

// The recursive step: `part` and then its subparts.
void extract_images_from_part(GMimeObject* part, std::vector<ExtractedImage>& out);

// Appends the image's compact JSON object: keys in field order, `content` as an array of byte values.
void write_json(std::string& out, const ExtractedImage& image);

}  // namespace velmora
