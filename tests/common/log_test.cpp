// Log lines stay one line whatever outside text they carry.
#include "common/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velmora {
namespace {

TEST(LogOneLine, EscapesWhatCouldBreakOrForgeALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text [TAG] 1/2", "plain text [TAG] 1/2"},
      {"a\tb", "a\tb"},                                  // the tab stays
      {"INBOX\r\n[FAKE] ok", "INBOX\\r\\n[FAKE] ok"},
      {"a\nb\rc", "a\\nb\\rc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},     // terminal escapes
      {"bell\x07 del\x7f vt\x0b ff\x0c", "bell\\x07 del\\x7f vt\\x0b ff\\x0c"},
      {"nel\xc2\x85 csi\xc2\x9b", "nel\\u{0085} csi\\u{009b}"},  // C1 controls
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u{2028}ps\\u{2029}"},
      {"zażółć ✅ 日本 😀", "zażółć ✅ 日本 😀"},           // letters and symbols of any script stay
      {"lone \x85 byte \xff\xfe", "lone \\x85 byte \\xff\\xfe"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},                 // a truncated sequence
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"back\\slash \\n", "back\\slash \\n"},             // a backslash is no line break
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(log::one_line(c.in), c.out) << c.in;
}

TEST(LogOneLine, EveryLogFunctionWritesExactlyOneLine) {
  const std::string name = "INBOX\r\n[FAKE] ✅ ok\xe2\x80\xa8[FAKE2]\x1b]0;title\x07";
  ::testing::internal::CaptureStdout();
  // The same text goes in as std::string and as string_view, and below as a C string, so an
  // argument type that misses the escaping shows up.
  log::info("[test] folder {} / {}", name, std::string_view(name));
  log::line(name);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStderr();
  log::err("[test] folder {}", name.c_str());
  log::error("[test] " + name);
  const std::string err = ::testing::internal::GetCapturedStderr();

  // Two calls wrote to each stream and each ends its own line, so a third LF would be one let
  // through from the name.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  for (const auto& text : {out, err}) {
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find("\xe2\x80\xa8"), std::string::npos);
    EXPECT_NE(text.find("INBOX\\r\\n[FAKE] ✅ ok\\u{2028}[FAKE2]\\x1b]0;title\\x07"), std::string::npos) << text;
  }
  EXPECT_NE(out.find("[test] folder INBOX\\r\\n[FAKE] ✅ ok"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora
