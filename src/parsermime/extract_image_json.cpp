// JSON form of an extracted image.
#include <string>

#include "common/json_writer.h"
#include "parsermime/extract_image_from_mime.h"

namespace velmora {

void write_json(std::string& out, const ExtractedImage& image) {
  JsonObject(out)
      .text("content_type", image.content_type)
      .text("filename", image.filename)
      .value("content",
             [&](std::string& o) {
               o.push_back('[');
               for (std::size_t i = 0; i < image.content.size(); ++i) {
                 // The comma goes before every element but the first, so an image without bytes
                 // gives "[]".
                 if (i) o.push_back(',');
                 // The byte is promoted to int and so written as a number, not a character: the
                 // bytes FF D8 become "255,216".
                 o += std::to_string(image.content[i]);
               }
               o.push_back(']');
             })
      .text("content_id", image.content_id)
      .text("content_disposition", image.content_disposition)
      .text("base64_data_uri", image.base64_data_uri);
}

}  // namespace velmora
