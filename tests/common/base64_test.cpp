/*
 * Checks base64 both ways: encoded text is compared with known results and decoded back to the
 * same bytes, and malformed text must fail with an exact message.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The length 2 keeps the leading zero byte, which would end a C string: 00 ff splits into 0, 15
// and 60, giving "AP8" and one '='.
TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\0\xff", 2), "AP8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.out);
    auto d = base64_decode(c.out);
    ASSERT_TRUE(d) << c.out;
    EXPECT_EQ(std::string(d->begin(), d->end()), c.in);
  }
}

// Offsets count from 0. In "Zh==" h is 33, binary 100001; only its top two bits carry data, so the
// low four must be zero.
TEST(Base64, DecoderNamesEachFault) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"Zm9", "Invalid padding"},                           // missing padding
      {"Zg===", "Invalid padding"},                         // too much
      {"Zm9v=", "Invalid padding"},
      {"Zm 9v", "Invalid byte 32, offset 2."},              // a blank in place of a symbol
      {"Zm9v\n", "Invalid byte 10, offset 4."},
      {"Zm-v", "Invalid byte 45, offset 2."},
      {"Z=9v", "Invalid byte 61, offset 1."},               // '=' inside the text
      {"Zm9vY", "Encoded text cannot have a 6-bit remainder."},
      {"Zh==", "Invalid last symbol 104, offset 1."},       // low bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"data:text/plain;base64,Zg==", "Invalid byte 58, offset 4."},
  };
  for (const auto& c : cases) {
    auto d = base64_decode(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace velmora
