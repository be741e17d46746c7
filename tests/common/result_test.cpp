/*
 * Checks both outcomes of a Result: half(4) yields the value 2, half(3) fails with its error text.
 */
#include "common/result.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

Result<int> half(int v) {
  if (v % 2) return fail("odd: " + std::to_string(v));
  return v / 2;
}

TEST(Result, CarriesValueOrErrorText) {
  EXPECT_EQ(*half(4), 2);
  auto r = half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "odd: 3");
}

}  // namespace
}  // namespace velmora
