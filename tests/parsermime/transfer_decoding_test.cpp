// Base64 bodies as senders write them: every byte their text carries reaches the attachment, the image
// and the text, whatever their ending looks like.
#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"
#include "parsermime/attachments.h"
#include "parsermime/extract_image_from_mime.h"
#include "parsermime/readable_content.h"
#include "parsermime/support/mime_test_util.h"

namespace velmora {
namespace {

using testing_mime::message;

// `encoded` is the body exactly as sent, its odd ending included; `decoded` is what every reader
// must make of it.
struct Ending {
  const char* name;
  std::string encoded;
  std::string decoded;
};
void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

// The whole body is the encoded text, with nothing added after it, so the message ends just as the
// case says.
std::string part(const std::string& type, const std::string& encoded) {
  return message({"Content-Type: " + type, "Content-Transfer-Encoding: base64"}, encoded);
}

class Base64Ending : public ::testing::TestWithParam<Ending> {};

// One body goes through three readers, as an attachment, an image and a text, which must agree on
// its bytes.
TEST_P(Base64Ending, DecodedWhole) {
  const Ending& e = GetParam();
  const auto attachments = parse_attachments_from_mime(part("application/octet-stream; name=a.bin", e.encoded));
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(std::string(attachments[0].data.begin(), attachments[0].data.end()), e.decoded);

  const auto images = extract_images_from_mime(part("image/png", e.encoded));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(std::string(images[0].content.begin(), images[0].content.end()), e.decoded);
  // The URI holds the decoded bytes encoded anew, so it is padded even if the sender's text was
  // not: `aGVsbG8` gives `aGVsbG8=`.
  EXPECT_EQ(images[0].base64_data_uri, "data:image/png;base64," + base64_encode(e.decoded));

  auto text = extract_readable_content_from_mime(part("text/plain; charset=utf-8", e.encoded));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, e.decoded);
}

// Each character carries 6 bits. `aGVsbG8` has 42, which is 5 bytes and 2 bits over; `aGVsbA` has
// 36, which is 4 bytes and 4 over. The missing padding therefore loses nothing. The `Z` after `==`
// brings 6 bits, less than a byte, and adds nothing. In `aGk=` twice, padding ends a group but not
// the body, so the result is "hihi".
INSTANTIATE_TEST_SUITE_P(
    Endings, Base64Ending,
    ::testing::Values(Ending{"padded_one", "aGVsbG8=", "hello"}, Ending{"padded_two", "aGVsbA==", "hell"},
                      Ending{"no_padding_needed", "aGVsbG8h", "hello!"},
                      Ending{"one_short", "aGVsbG8", "hello"}, Ending{"two_short", "aGVsbA", "hell"},
                      Ending{"one_of_two_missing", "aGVsbA=", "hell"},
                      Ending{"padded_with_line_end", "aGVsbG8=\r\n", "hello"},
                      Ending{"one_short_with_line_end", "aGVsbG8\r\n", "hello"},
                      Ending{"two_short_with_line_end", "aGVsbA\r\n", "hell"},
                      Ending{"two_short_with_bare_lf", "aGVsbA\n", "hell"},
                      Ending{"short_after_a_folded_line", "aGVs\r\nbG8\r\n", "hello"},
                      Ending{"a_lone_last_character_holds_no_byte", "aGVsbA==Z", "hell"},
                      Ending{"characters_outside_the_alphabet_skipped", "aGV s!bG8\r\n", "hello"},
                      // Two encoded pieces put together: the second is read too.
                      Ending{"two_padded_pieces", "aGk=\r\naGk=\r\n", "hihi"}),
    [](const auto& info) { return std::string(info.param.name); });

// A large attachment read in pieces: its unpadded tail comes after many of them.
TEST(Base64Body, LongAttachmentKeepsItsTail) {
  std::string data;
  // 131 is odd, so the pattern runs through all 256 byte values before it repeats.
  for (int i = 0; i < 70000; ++i) data.push_back(static_cast<char>((i * 131 + 7) % 256));
  std::string encoded = base64_encode(data);
  // 70000 is one more than a multiple of 3, so the last byte stands alone and needs two padding
  // characters. The next line cuts off exactly those.
  ASSERT_TRUE(encoded.ends_with("=="));
  encoded.resize(encoded.size() - 2);
  std::string lines;
  // Lines of 76 characters, as mail folds them; the last one holds the remaining 6, ending in the
  // two-character tail.
  for (std::size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";

  std::uint64_t streamed = 0;
  std::string collected;
  const std::size_t kept = for_each_attachment(
      part("application/pdf; name=r.pdf", lines), [&](const AttachmentInfo&, const ReadAttachment& read) {
        // The sink gets the data piece by piece and returns true to go on.
        auto n = read([&](std::span<const std::uint8_t> bytes) {
          collected.append(bytes.begin(), bytes.end());
          return true;
        });
        // A failed read counts as 0 bytes, so the size check below fails.
        streamed = n ? *n : 0;
        return n;
      });
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(streamed, data.size());
  EXPECT_EQ(collected, data);
}

// A header block that runs into the body is read from a mended copy of the message: its parts too.
TEST(Base64Body, PartOfAMendedMessage) {
  // No blank line parts the message's headers from `--m`, and the image's base64 lacks its
  // padding.
  const std::string raw =
      "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=m\r\n--m\r\nContent-Type: image/png\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\naGVsbA\r\n--m--\r\n";
  const auto images = extract_images_from_mime(raw);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(std::string(images[0].content.begin(), images[0].content.end()), "hell");
}

}  // namespace
}  // namespace velmora
