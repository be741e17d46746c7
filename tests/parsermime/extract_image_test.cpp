/*
 * Runs extract_images_from_mime on messages built in place and on sample mails, then compares the
 * returned records field by field. The parameterised table holds messages that each yield exactly
 * one image and differ mainly in their headers. The separate tests cover sample files, input with
 * no image, and the JSON text of a record. Wherever a record is indexed, its count is asserted
 * first with ASSERT_EQ, so a wrong count ends the test before the vector is read out of range.
 */
#include "parsermime/extract_image_from_mime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "parsermime/support/mime_test_util.h"

namespace velmora {
namespace {

using testing_mime::cpython;
using testing_mime::fixture;
using testing_mime::message;

// Converts char by char, so 0x89, which is negative where char is signed, becomes 137. A literal
// passed here ends at its first NUL, so expected content that holds a zero byte has to be written
// as a vector of numbers.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ExtractImages, InlinePngWithContentId) {
  auto images = extract_images_from_mime(fixture("mixed.eml"));
  ASSERT_EQ(images.size(), 1u);
  const auto& png = images[0];
  EXPECT_EQ(png.content_type, "image/png");
  // A missing name is nullopt and not an empty string; callers can tell the two apart.
  EXPECT_EQ(png.filename, std::nullopt);
  EXPECT_EQ(png.content_id, "logo@example.com");
  EXPECT_EQ(png.content_disposition, "inline");
  EXPECT_EQ(png.content, bytes("\x89PNG\r\n\x1a\n"));
  // The URI carries the same eight bytes as content: 8 = 3 + 3 + 2, so the last base64 group ends
  // in one '='.
  EXPECT_EQ(png.base64_data_uri, "data:image/png;base64,iVBORw0KGgo=");
}

// Rows are filled by position, and neighbouring members share a type, so swapped values still
// compile. The two optional members separate an absent field (nullopt) from one that is present
// but empty ("").
struct ImageCase {
  const char* name;
  std::string raw;
  std::string content_type;
  std::optional<std::string> filename;
  std::optional<std::string> content_id;
  std::string disposition;
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// ImageCase. Without it a failing row is printed as a dump of the struct's bytes.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class OneImage : public ::testing::TestWithParam<ImageCase> {};

// The body is not compared here, so a row's body text matters only to the reader.
TEST_P(OneImage, Fields) {
  const auto& c = GetParam();
  auto images = extract_images_from_mime(c.raw);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].content_type, c.content_type);
  EXPECT_EQ(images[0].filename, c.filename);
  EXPECT_EQ(images[0].content_id, c.content_id);
  EXPECT_EQ(images[0].content_disposition, c.disposition);
}

// With no Content-Disposition the result is "inline". Image/PNG comes back in lower case, and the
// name parameter of Content-Type serves as filename when no other is given. "Content-ID: <>" gives
// "" and not nullopt. In the rfc2231 row %C5%BC, %C3%B3 and %C5%82 are the UTF-8 bytes of ż, ó and
// ł. Row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Parts, OneImage,
    ::testing::Values(
        ImageCase{"attached_picture",
                  message({"Content-Type: image/jpeg", "Content-Disposition: attachment; filename=\"p.jpg\""}, "jpg"),
                  "image/jpeg", "p.jpg", std::nullopt, "attachment"},
        ImageCase{"empty_brackets_content_id", message({"Content-Type: image/gif", "Content-ID: <>"}, "GIF"),
                  "image/gif", std::nullopt, "", "inline"},
        ImageCase{"content_id_blanks_and_many_brackets",
                  message({"Content-Type: image/gif", "Content-ID:   <<a@b>>  "}, "GIF"), "image/gif", std::nullopt,
                  "a@b", "inline"},
        ImageCase{"content_id_without_brackets", message({"Content-Type: image/gif", "Content-ID: plain"}, "GIF"),
                  "image/gif", std::nullopt, "plain", "inline"},
        ImageCase{"svg", message({"Content-Type: image/svg+xml"}, "<svg/>"), "image/svg+xml", std::nullopt,
                  std::nullopt, "inline"},
        ImageCase{"name_only_in_content_type", message({"Content-Type: Image/PNG; name=\"n.png\""}, "png"),
                  "image/png", "n.png", std::nullopt, "inline"},
        ImageCase{"rfc2231_filename",
                  message({"Content-Type: image/png",
                           "Content-Disposition: inline; filename*=UTF-8''%C5%BC%C3%B3%C5%82w.png"},
                          "png"),
                  "image/png", "żółw.png", std::nullopt, "inline"},
        ImageCase{"form_data", message({"Content-Type: image/png", "Content-Disposition: form-data"}, "png"),
                  "image/png", std::nullopt, std::nullopt, "formdata"},
        ImageCase{"extension_disposition", message({"Content-Type: image/png", "Content-Disposition: X-Odd"}, "png"),
                  "image/png", std::nullopt, std::nullopt, "extension(\"x-odd\")"},
        ImageCase{"empty_body_still_returned", message({"Content-Type: image/png"}, ""), "image/png", std::nullopt,
                  std::nullopt, "inline"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractImages, NothingToFind) {
  EXPECT_TRUE(extract_images_from_mime("").empty());
  EXPECT_TRUE(extract_images_from_mime(cpython("msg_19.txt")).empty());  // no headers
  EXPECT_TRUE(extract_images_from_mime(cpython("msg_01.txt")).empty());  // text only
  // The opposite case: this mail does hold one image, so an extractor that returned nothing for
  // every input would fail here.
  EXPECT_TRUE(extract_images_from_mime(fixture("names.eml")).size() == 1u);
}

TEST(ExtractImages, RealWorldAttachedJpegs) {
  auto images = extract_images_from_mime(cpython("msg_22.txt"));
  ASSERT_EQ(images.size(), 2u);
  // The filename keeps its upper-case extension, whereas a content type is lower-cased.
  EXPECT_EQ(images[0].filename, "wibble.JPG");
  EXPECT_EQ(images[0].content_id, "a05001902b7f1c33773e9@[134.84.183.138].0.0");
  // The ids differ only in their last digit, so together these two checks fix the order of the
  // result.
  EXPECT_EQ(images[1].content_id, "a05001902b7f1c33773e9@[134.84.183.138].0.1");
  EXPECT_EQ(images[0].content_disposition, "attachment");
  EXPECT_EQ(images[0].content.size(), 272u);
  // "/9j/" is base64 for FF D8 FF, the bytes a JPEG starts with.
  EXPECT_TRUE(images[0].base64_data_uri.starts_with("data:image/jpeg;base64,/9j/"));
}

TEST(ExtractImages, NestedInAlternativeAndRelated) {
  auto images = extract_images_from_mime(cpython("msg_13.txt"));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].content_type, "image/gif");
  EXPECT_EQ(images[0].filename, "dingusfish.gif");
}

TEST(ExtractedImageJson, KeysInOrderAndByteArray) {
  auto images = extract_images_from_mime(
      message({"Content-Type: image/png; name=\"a\\\"b.png\"", "Content-Transfer-Encoding: base64"}, "AP8B"));
  ASSERT_EQ(images.size(), 1u);
  // AP8B decodes to 00 FF 01: a zero byte must not end the content, and 255 must stay unsigned.
  EXPECT_EQ(images[0].content, (std::vector<std::uint8_t>{0, 255, 1}));
  // Compared as text because the order of the keys matters; nlohmann::json sorts object keys, so a
  // parsed copy would lose it. The quote in the filename is escaped, and the absent id is written
  // as null.
  EXPECT_EQ(to_json_text(images[0]),
            R"({"content_type":"image/png","filename":"a\"b.png","content":[0,255,1],"content_id":null,)"
            R"("content_disposition":"inline","base64_data_uri":"data:image/png;base64,AP8B"})");
  // filename and content stay unset on purpose, to show how a record without them is written
  // inside an array.
  ExtractedImage empty;
  empty.content_type = "image/gif";
  empty.content_id = "x";
  empty.content_disposition = "inline";
  empty.base64_data_uri = "data:image/gif;base64,";
  auto parsed = nlohmann::json::parse(to_json_text(std::vector<ExtractedImage>{empty, images[0]}));
  ASSERT_TRUE(parsed.is_array());
  EXPECT_EQ(parsed[0]["content"], nlohmann::json::array());
  EXPECT_EQ(parsed[0]["filename"], nullptr);
  EXPECT_EQ(parsed[0]["content_id"], "x");
}

}  // namespace
}  // namespace velmora
