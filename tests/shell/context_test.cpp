// The built-in application context and the reading of its configuration document.
#include <gtest/gtest.h>
#include <pthread.h>

#include <nlohmann/json.hpp>

#include "shell/shell_assets.h"
#include "shell/shell_context.h"
#include "shell/shell_thread.h"

namespace velmora::shell {
namespace {

// The text is a copy, so it doesn't depend on b, which ends with this function.
std::string embedded_config() {
  auto b = app_resource("velmora.json");
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(b->get(), &size));
  return std::string(data, size);
}

// Building the context must succeed before any field is read, hence the ASSERT; the later checks
// are independent, so one run reports every value that differs.
TEST(ApplicationContext, HoldsTheIdentityTheWindowAndTheSecuritySettings) {
  auto c = build_application_context();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->package.product_name, "Velmora");
  EXPECT_EQ(c->package.version_text, "0.10.0");
  EXPECT_EQ(c->package.version.major, 0u);
  EXPECT_EQ(c->package.version.minor, 10u);
  EXPECT_EQ(c->package.version.patch, 0u);
  EXPECT_EQ(c->package.identifier, "com.zandt.tarnquill");
  EXPECT_EQ(c->package.description, "Velmora - AI Mail Agent");
  EXPECT_EQ(c->package.authors, std::vector<std::string>{"zandt"});
  EXPECT_EQ(c->package.package_name, "tarnquill");
  EXPECT_EQ(c->window.label, "main");
  EXPECT_EQ(c->window.title, "Velmora - AI Mail Agent");
  EXPECT_EQ(c->window.width, 1200);
  EXPECT_EQ(c->window.height, 800);
  EXPECT_EQ(c->window.min_width, 800);
  EXPECT_EQ(c->window.min_height, 600);
  // This address has to lie on the app origin, or the navigation rules would refuse the window's
  // own first page.
  EXPECT_EQ(c->start_uri(), "velmora://app/index.html");
  // Looking for substrings leaves the order of the directives free and lets others be added
  // without breaking the test.
  for (const char* part : {"script-src 'self'", "object-src 'none'", "base-uri 'none'"})
    EXPECT_NE(c->security.csp.find(part), std::string::npos) << part;
  // Here npos is the wanted result: the text must be absent. The second search matches only inside
  // script-src, so an 'unsafe-inline' in another directive doesn't trip it.
  EXPECT_EQ(c->security.csp.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(c->security.csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
  // A frame of outside content would share the page's origin (a same-origin blob: address even passes
  // 'self'); the mail preview is a sandboxed srcdoc frame, which no frame source governs.
  EXPECT_NE(c->security.csp.find("frame-src 'none';"), std::string::npos) << c->security.csp;
}

// The unchanged document has to parse first; otherwise every row below would pass for the wrong
// reason. Each row then breaks one thing. A minWidth of 1300, for example, is a valid number by
// itself and fails only against the width of 1200.
TEST(ApplicationContext, EveryFaultOfTheDocumentIsAnError) {
  const auto base = nlohmann::json::parse(embedded_config());
  ASSERT_TRUE(parse_application_context(base.dump()));
  struct Case {
    const char* name;
    // Edits the parsed document in place, so it must be given a copy.
    std::function<void(nlohmann::json&)> change;
  } cases[] = {
      {"no package", [](auto& j) { j.erase("package"); }},
      {"bad version", [](auto& j) { j["package"]["version"] = "0.10"; }},
      {"version not text", [](auto& j) { j["package"]["version"] = 10; }},
      {"no title", [](auto& j) { j["window"].erase("title"); }},
      {"zero width", [](auto& j) { j["window"]["width"] = 0; }},
      {"minimum above size", [](auto& j) { j["window"]["minWidth"] = 1300; }},
      {"absolute page", [](auto& j) { j["window"]["page"] = "/index.html"; }},
      {"scheme with colon", [](auto& j) { j["security"]["scheme"] = "velmora:"; }},
      {"upper-case host", [](auto& j) { j["security"]["host"] = "App"; }},
      {"empty policy", [](auto& j) { j["security"]["csp"] = ""; }},
      {"shell call without plugin prefix", [](auto& j) { j["capabilities"]["main"]["shellCalls"].push_back("fs|read"); }},
      {"non-text scheme", [](auto& j) { j["capabilities"]["main"]["openUrlSchemes"].push_back(1); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one fault from hiding behind the one before it.
    auto j = base;
    c.change(j);
    EXPECT_FALSE(parse_application_context(j.dump())) << c.name;
  }
  // Broken JSON has to come back as an error, not as an exception. "[]" is valid JSON, but its top
  // level is not an object.
  EXPECT_FALSE(parse_application_context("not json"));
  EXPECT_FALSE(parse_application_context("[]"));
}

// A lone zero is a valid part, but a leading zero as in "01" is not. Signs, suffixes and empty
// parts are refused, and so is 99999999999, which exceeds 32 bits, instead of wrapping to a
// smaller number.
TEST(ParseVersion, TakesThreeDecimalParts) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0.10.0", true}, {"1.2.3", true},   {"10.0.99", true}, {"1.2", false},   {"1.2.3.4", false},
               {"01.2.3", false}, {"1..3", false},   {"a.b.c", false},  {"1.2.3-rc1", false}, {"", false},
               {"-1.2.3", false}, {"1.2.99999999999", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.ok) << c.text;
  // Three different numbers make swapped parts visible.
  auto v = parse_version("3.14.15");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 3u);
  EXPECT_EQ(v->minor, 14u);
  EXPECT_EQ(v->patch, 15u);
}

// The work writes to this function's locals by reference. Reading them afterwards without a lock
// is right only because run_on_own_thread returns after the work has ended.
TEST(ContextThread, RunsTheWorkOnAThreadWithTheAskedStackAndWaitsForIt) {
  std::size_t stack = 0;
  char name[32] = {};
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  auto r = run_on_own_thread(kContextStackBytes, "app-context", [&] {
    pthread_attr_t attr;
    // Inside the lambda a failed ASSERT leaves only the lambda. The outer test goes on and then
    // fails on the stack size, which is still 0.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    other_thread = !pthread_equal(caller, pthread_self());
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(other_thread);
  // The system may give more stack than was asked for, so this is a lower bound.
  EXPECT_GE(stack, kContextStackBytes);
  EXPECT_EQ(kContextStackBytes, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "app-context");
}

// One byte is below the smallest stack pthreads accept. The failure must arrive in the result, and
// the work must not run at all, not even on the calling thread.
TEST(ContextThread, AnImpossibleStackSizeIsAnErrorNotACrash) {
  bool ran = false;
  auto r = run_on_own_thread(1, "tiny", [&] { ran = true; });
  EXPECT_FALSE(r);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmora::shell
