// libFuzzer target: any bytes taken as a mail message or a header text go through header decoding, the
// readable content, the attachments and the images, and end in values or errors, never in a crash; header
// values and file names come out as one line of text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "parsermime/attachments.h"
#include "parsermime/extract_image_from_mime.h"
#include "parsermime/header_fields.h"
#include "parsermime/mime_header.h"
#include "parsermime/readable_content.h"

namespace {

// Labels as messages name them: known, aliased, odd in case, and unknown.
constexpr std::array<std::string_view, 16> kCharsets = {
    "utf-8", "UTF-8", "iso-8859-2", "windows-1250", "cp1252", "koi8-r", "shift_jis", "euc-jp",
    "gb18030", "big5", "utf-16le", "utf-16be", "iso-2022-jp", "x-user-defined", "", "no-such-charset"};

void require_utf8(std::string_view text) {
  if (!velmora::is_valid_utf8(text)) std::abort();
}

// A header value is one line of text: no control character but the tab (U+FFFD stands in for them).
void require_one_line(std::string_view text) {
  require_utf8(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) std::abort();
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  if (size == 0) return 0;
  // The last byte picks a charset; the input stays whole, so that the seeds are the fixture messages as
  // they are.
  const std::string_view charset = kCharsets[data[size - 1] % kCharsets.size()];
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Header texts and charsets: always readable text out.
  require_one_line(decode_mime_header(input));
  require_utf8(decode_bytes_with_charset(input, charset));
  require_utf8(build_preview_from_subject(input));
  require_utf8(trim_unicode_white_space(input));
  (void)decode_q_encoded_word_to_bytes(input);

  // The whole message.
  static constexpr std::array<std::string_view, 5> kNames = {"Subject", "From", "To", "Date", "X-Original-Mailbox"};
  if (auto values = first_header_values(input, kNames))
    for (const auto& v : *values)
      if (v) require_one_line(*v);
  if (auto text = extract_readable_content_from_mime(input)) require_utf8(*text);
  for (const MimeAttachment& a : parse_attachments_from_mime(input)) {
    if (a.data.empty()) std::abort();
    require_one_line(a.filename);
    (void)safe_file_component(a.filename);
  }
  for (const ExtractedImage& image : extract_images_from_mime(input)) {
    std::string json;
    write_json(json, image);
    require_utf8(json);
  }
  return 0;
}
