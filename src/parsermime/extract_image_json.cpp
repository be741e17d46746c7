// JSON form of an extracted image, with the record writers' string escaping.
#include <string>

#include "common/json_writer.h"
#include "parsermime/extract_image_from_mime.h"

namespace velmora {

void write_json(std::string& out, const ExtractedImage& image) {
  out += "{\"content_type\":";
  write_json_string(out, image.content_type);
  out += ",\"filename\":";
  if (image.filename) write_json_string(out, *image.filename); else out += "null";
  out += ",\"content\":[";
  for (std::size_t i = 0; i < image.content.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(image.content[i]);
  }
  out += "],\"content_id\":";
  if (image.content_id) write_json_string(out, *image.content_id); else out += "null";
  out += ",\"content_disposition\":";
  write_json_string(out, image.content_disposition);
  out += ",\"base64_data_uri\":";
  write_json_string(out, image.base64_data_uri);
  out.push_back('}');
}

}  // namespace velmora
