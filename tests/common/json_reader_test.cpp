// The bulk JSON reader: every text reads to the value nlohmann's parser gives it, kinds included, and
// a text that parser refuses is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace velmora {
namespace {

using nlohmann::json;

// Equal values of equal kinds all the way down (nlohmann's == calls 1 and 1.0 equal).
bool same(const json& a, const json& b) {
  if (a.type() != b.type() || a.is_discarded() != b.is_discarded()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same(*it, *other)) return false;
      }
      return true;
    }
    case json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
      return true;
    case json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default: return a == b;
  }
}

void expect_as_library(const std::string& text) {
  const json ours = read_json(text);
  const json theirs = json::parse(text, nullptr, false);
  EXPECT_EQ(ours.is_discarded(), theirs.is_discarded()) << "[" << text << "]";
  if (!theirs.is_discarded()) {
    EXPECT_TRUE(same(ours, theirs)) << "[" << text << "]\n" << ours.dump() << "\n" << theirs.dump();
  }
}

TEST(JsonReader, ReadsAsTheLibraryReads) {
  const char* texts[] = {
      // Documents of every kind, white space around and between.
      R"({"token":"t","name":"greet","args":{"mailId":"x-1","limit":600,"flag":true,"none":null}})",
      " \t\r\n{ \"a\" : [ 1 , -2 , 3.5 , 1e3 , -0 , 0.0 , 18446744073709551615 , 18446744073709551616 , "
      "-9223372036854775808 , -9223372036854775809 , 1E-400 , 1e400 ] } \n",
      "[]", "{}", "[[[]]]", "\"\"", "0", "-1", "true", "false", "null", "123456789012345678901234567890",
      // Escapes, letters outside ASCII raw and escaped, surrogate pairs, NUL and control characters escaped.
      R"(["\"\\\/\b\f\n\r\t","\u0000a\u001F","\u00e9\u00E9é","\ud83d\ude00😀","\u20AC","a\\","\\\"","\\\\"])",
      R"({"k":"line1\r\nline2","k":"repeated key: the last one stays"})",
      R"({"\u006b":1,"k\u0000":2})",
      // Ill-formed: every one of these the library refuses.
      "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{,}", "[,1]", "01", "-", "1.", ".5", "1e", "1e+", "+1", "--1",
      "nul", "tru", "truex", "[1 2]", "{\"a\" 1}", "{\"a\":}", "{1:2}", "\"abc", "\"a\\\"", "\"\\x\"", "\"\\u12\"",
      "\"\\u12G4\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800x\"", "\"a\tb\"", "\"a\nb\"",
      "\"\x01\"", "\"\xC3\"", "\"\xC3\x28\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xC0\xAF\"", "[1]x",
      "{} {}", "\xEF\xBB\xBF{}",  // the byte order mark the library skips
  };
  for (const char* text : texts) expect_as_library(text);
  // A NUL inside the text.
  expect_as_library(std::string("[\"a\"]\0", 6));
  expect_as_library(std::string("[\"a\0b\"]", 7));
}

TEST(JsonReader, LongStringsWithEscapesEveryFewBytes) {
  // The shape of a mail sent back by the page: base64 lines with CR LF, some text with quotes and
  // letters outside ASCII.
  std::string content;
  std::mt19937 rng(5);
  const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (content.size() < (1u << 20)) {
    for (int i = 0; i < 76; ++i) content += b64[rng() % 64];
    content += rng() % 7 == 0 ? "\"zażółć\" \\ gęślą\t\r\n" : "\r\n";
  }
  const std::string text = json{{"token", "t"}, {"name", "extract"}, {"args", {{"mimeContent", content}}}}.dump();
  const json read = read_json(text);
  ASSERT_FALSE(read.is_discarded());
  EXPECT_EQ(read["args"]["mimeContent"].get<std::string>(), content);
  expect_as_library(text);
}

// Random documents, well-formed and then damaged at random places: the reader agrees with the library
// on every one.
TEST(JsonReader, AgreesWithTheLibraryOnRandomTexts) {
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::function<json(int)> make = [&](int depth) -> json {
    switch (depth > 3 ? pick(4) : pick(7)) {
      case 0: {
        static const std::string pieces[] = {"a", "é", "\"", "\\", "/", "\n", "\x01", "\t", "😀", "\u20ac", " ",
                                             std::string(1, '\0')};
        std::string s;
        for (int i = pick(12); i > 0; --i) s += pieces[pick(12)];
        return s;
      }
      case 1: return static_cast<std::int64_t>(rng()) - (1ll << 31);
      case 2: return static_cast<double>(rng()) / 7.0;
      case 3: return pick(2) == 0;
      case 4: {
        json a = json::array();
        for (int i = pick(4); i > 0; --i) a.push_back(make(depth + 1));
        return a;
      }
      case 5: {
        json o = json::object();
        for (int i = pick(4); i > 0; --i) o[std::string(1, static_cast<char>('a' + pick(5)))] = make(depth + 1);
        return o;
      }
      default: return nullptr;
    }
  };
  const std::string noise = "\"\\{}[],:0-1e.u \x01\xC3\xA9\xED\xA0\x80";
  for (int round = 0; round < 20000; ++round) {
    const json value = make(0);
    std::string text = value.dump(pick(2) ? -1 : 1, ' ', pick(2) == 0);
    expect_as_library(text);
    if (text.empty()) continue;
    for (int damage = pick(3) + 1; damage > 0 && !text.empty(); --damage) {
      const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
      switch (pick(3)) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, noise[static_cast<std::size_t>(pick(static_cast<int>(noise.size())))]); break;
        default: text[at] = noise[static_cast<std::size_t>(pick(static_cast<int>(noise.size())))]; break;
      }
    }
    expect_as_library(text);
  }
}

}  // namespace
}  // namespace velmora
