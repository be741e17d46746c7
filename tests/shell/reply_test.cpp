// The bridge's answer as the page receives it: one value, {ok: true, json} or {ok: false, error}, whose
// text is the command's JSON text or error text, made well-formed UTF-8 and otherwise unchanged.
#include <gtest/gtest.h>

#include <string>

#include "shell/shell_reply.h"

namespace velmora::shell {
namespace {

using namespace std::string_literals;

// One context for the whole program, as the web view keeps its own: tearing a script VM down runs
// library code that the sanitizer's type checks cannot follow.
JSCContext* shared_context() {
  static JSCContext* context = jsc_context_new();
  return context;
}

JsValue property(JSCValue* object, const char* name) { return JsValue(jsc_value_object_get_property(object, name)); }

std::string bytes_of(JSCValue* v) {
  GBytes* b = jsc_value_to_string_as_bytes(v);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(b, &size));
  std::string s(data, size);
  g_bytes_unref(b);
  return s;
}

struct Answer {
  bool ok;
  std::string text;  // the JSON text or the error text
  bool operator==(const Answer&) const = default;
  friend std::ostream& operator<<(std::ostream& o, const Answer& a) {
    return o << (a.ok ? "json " : "error ") << testing::PrintToString(a.text);
  }
};

Answer answer(const Result<std::string>& result) {
  JsValue r = reply_value(shared_context(), result);
  EXPECT_TRUE(jsc_value_is_object(r.get()));
  JsValue ok = property(r.get(), "ok");
  EXPECT_TRUE(jsc_value_is_boolean(ok.get()));
  const bool is_ok = jsc_value_to_boolean(ok.get());
  // Only the one member that the page reads is there.
  EXPECT_TRUE(jsc_value_is_undefined(property(r.get(), is_ok ? "error" : "json").get()));
  JsValue text = property(r.get(), is_ok ? "json" : "error");
  EXPECT_TRUE(jsc_value_is_string(text.get()));
  return {is_ok, bytes_of(text.get())};
}

// Ill-formed UTF-8 becomes U+FFFD, one for each maximal ill-formed part; everything else is kept.
struct Case {
  std::string given, sent;
};
const Case kTexts[] = {
    {"null", "null"},
    {"", ""},
    {"\"anna.kowalska\"", "\"anna.kowalska\""},
    {"{\"subject\":\"Zażółć gęślą jaźń 😀\",\"html\":\"</script>\"}",
     "{\"subject\":\"Zażółć gęślą jaźń 😀\",\"html\":\"</script>\"}"},
    {"{\"ok\":true,\"json\":\"{\\\"a\\\":1}\"}", "{\"ok\":true,\"json\":\"{\\\"a\\\":1}\"}"},
    {"\"\\u0000 \\ud800\"", "\"\\u0000 \\ud800\""},
    {"a\0b"s, "a\0b"s},
    {"\"a\xff" "b\"", "\"a\xEF\xBF\xBD" "b\""},
    {"[\"\xe2\x82\", \"\xc0\xaf\", \"\xed\xa0\x80\"]",
     "[\"\xEF\xBF\xBD\", \"\xEF\xBF\xBD\xEF\xBF\xBD\", \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
    {"b\xc5\x82\xff\xfe\xc4" "d", "b\xc5\x82\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
};

TEST(Reply, AResultCrossesAsItsJsonTextInWellFormedUtf8) {
  for (const auto& c : kTexts) EXPECT_EQ(answer(c.given), (Answer{true, c.sent})) << c.given;
}

TEST(Reply, AnErrorCrossesAsItsTextInWellFormedUtf8) {
  for (const auto& c : kTexts) EXPECT_EQ(answer(fail(c.given)), (Answer{false, c.sent})) << c.given;
  const std::string no_user = "Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy dostępnych.";
  EXPECT_EQ(answer(fail(no_user)), (Answer{false, no_user}));
}

TEST(Reply, ALargeResultCrossesWhole) {
  std::string big = "[";
  const std::string row = "{\"id\":\"m\",\"subject\":\"Zażółć " + std::string(2100, 'x') + "\",\"unread\":true}";
  for (int i = 0; i < 2500; ++i) big += (i ? "," : "") + row;
  big += "]";
  ASSERT_GT(big.size(), 5u << 20);
  EXPECT_EQ(answer(big), (Answer{true, big}));
}

}  // namespace
}  // namespace velmora::shell
