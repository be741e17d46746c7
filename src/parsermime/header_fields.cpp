/*
 * Parses a message once and looks up each wanted name in its header list; a message that cannot be
 * parsed is an error, while an absent header leaves its slot empty.
 */
#include "parsermime/header_fields.h"

#include "common/ascii.h"
#include "common/utf8.h"
#include "parsermime/header_params.h"
#include "parsermime/mime_header.h"
#include "parsermime/mime_parse.h"

namespace velmora {

Result<std::vector<std::optional<std::string>>> first_header_values(std::string_view message,
                                                                    std::span<const std::string_view> names) {
  auto parsed = mime::parse_message(message);
  if (!parsed) return fail(parsed.error());
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(parsed->get()));
  std::vector<std::optional<std::string>> out(names.size());
  if (!headers) return out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The lookup takes a NUL-terminated string, which a string_view does not promise.
    const std::string name(names[i]);
    GMimeHeader* header = g_mime_header_list_get_header(headers, name.c_str());
    if (!header) continue;
    const char* raw = g_mime_header_get_raw_value(header);
    const std::string value = mime::unfold_header(raw ? std::string_view(raw) : std::string_view());
    // The UTF-8 repair comes first because with_visible_controls expects valid text.
    out[i] = with_visible_controls(to_valid_utf8(trim_ascii(value, kBlanks)));
  }
  return out;
}

}  // namespace velmora
