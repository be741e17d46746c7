#include <gtest/gtest.h>

#include <atomic>

#include "common/json_reason.h"
#include "common/task_pool.h"
#include "common/utf8.h"

namespace velmora {
namespace {

TEST(Utf8, ValidityAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"", true, ""},
      {"zażółć", true, "zażółć"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                      // truncated: one replacement
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(to_valid_utf8(c.in), c.repaired) << c.in;
  }
}

TEST(JsonReason, DescribesValues) {
  using nlohmann::json;
  EXPECT_EQ(invalid_type(json("500"), "u32"), "invalid type: string \"500\", expected u32");
  EXPECT_EQ(invalid_value(json(-1), "u32"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(invalid_value(json::parse("70000"), "u16"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(invalid_type(json(2.5), "u32"), "invalid type: floating point `2.5`, expected u32");
  EXPECT_EQ(invalid_type(json(true), "a string"), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(invalid_type(json(nullptr), "a boolean"), "invalid type: null, expected a boolean");
  EXPECT_EQ(invalid_type(json::array(), "a string"), "invalid type: sequence, expected a string");
  EXPECT_EQ(invalid_type(json::object(), "a string"), "invalid type: map, expected a string");
  // Bytes that are not UTF-8 still give a readable text instead of an exception.
  EXPECT_EQ(describe_json_value(json(std::string("a\xFF"))), "string \"a\xEF\xBF\xBD\"");
}

TEST(TaskPool, RunsEveryTaskAndSurvivesThrowingOnes) {
  std::atomic<int> done{0};
  {
    TaskPool pool(3);
    for (int i = 0; i < 100; ++i)
      pool.spawn([&done, i] {
        if (i % 10 == 0) throw std::runtime_error("boom");
        ++done;
      });
    pool.wait_idle();
    EXPECT_EQ(done.load(), 90);
  }
}

}  // namespace
}  // namespace velmora
