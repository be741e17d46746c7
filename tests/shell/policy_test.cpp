// What the page may call and where the view may go, decided on the built-in context.
#include <gtest/gtest.h>

#include "shell/shell_context.h"
#include "shell/shell_policy.h"

namespace velmora::shell {
namespace {

// Gives each test its own copy of the built-in context, so the verdicts below depend on the
// embedded configuration and change with it.
class Policy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = build_application_context();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on an empty
    // ctx.
    ASSERT_TRUE(c) << c.error();
    ctx = *c;
  }
  AppContext ctx;
};

// Names are matched whole and by case: a trailing space, an upper-case prefix or a missing command
// part is enough for refusal. A plugin with allowed calls doesn't bring in its others: opener has
// open_url but not open_path.
TEST_F(Policy, OnlyTheShellCallsThePageUsesAreAllowed) {
  for (const char* name : {"plugin:dialog|message", "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|open",
                           "plugin:dialog|save", "plugin:opener|open_url"})
    EXPECT_TRUE(check_shell_call(ctx, "main", name)) << name;
  for (const char* name : {"plugin:window|set_title", "plugin:window|close", "plugin:fs|read_text_file",
                           "plugin:fs|write_text_file", "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
                           "plugin:webview|create_webview", "plugin:test|emit", "plugin:test|respond_dialog",
                           "plugin:test|dialog_labels", "plugin:test|reply", "plugin:dialog|message ",
                           "PLUGIN:dialog|message", "plugin:dialog", "plugin:", ""}) {
    auto r = check_shell_call(ctx, "main", name);
    ASSERT_FALSE(r) << name;
    // The message repeats the name exactly as given, including the trailing space or an empty
    // name.
    EXPECT_EQ(r.error(), std::string("Shell call ") + name + " is not allowed");
  }
}

// The call is one that "main" may make, so only the window label can be the cause of the refusal.
TEST_F(Policy, ShellCallsFromAnotherWindowAreRefused) {
  EXPECT_FALSE(check_shell_call(ctx, "settings", "plugin:dialog|message"));
  EXPECT_FALSE(check_shell_call(ctx, "", "plugin:dialog|message"));
}

TEST_F(Policy, OpenUrlTakesWebMailAndPhoneAddressesOnly) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/a?b=c#d", true},
      {"http://example.com", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"mailto:anna@example.com?subject=Hej", true},
      {"tel:+48123456789", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"velmora://app/index.html", false},
      {"ftp://example.com/", false},
      {"http://", false},
      {"https:///path", false},
      {"//example.com/", false},
      {"example.com", false},
      {"https://exa mple.com/", false},
      {"https://example.com/\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = check_open_url(ctx, c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (r) EXPECT_EQ(*r, c.url);
    else EXPECT_EQ(r.error(), "URL refused: only http, https, mailto and tel addresses can be opened");
  }
}

// The origin is checked on the whole host, so "apps" and "app.evil" are refused although both
// begin with "app".
TEST_F(Policy, NavigationStaysOnTheAppOriginAndUserLinksGoToTheDesktop) {
  struct Case {
    const char* uri;
    bool link_click;
    Navigation verdict;
  } cases[] = {
      {"velmora://app/index.html", false, Navigation::kAllow},
      {"velmora://app/", false, Navigation::kAllow},
      {"velmora://app/settings?x=1", true, Navigation::kAllow},
      {"about:blank", false, Navigation::kAllow},
      {"about:srcdoc", false, Navigation::kAllow},
      {"velmora://other/index.html", false, Navigation::kRefuse},
      {"velmora://app.evil/index.html", false, Navigation::kRefuse},
      {"velmora://apps/index.html", true, Navigation::kRefuse},
      {"https://example.com/", true, Navigation::kOpenExternally},
      {"mailto:a@example.com", true, Navigation::kOpenExternally},
      {"https://example.com/", false, Navigation::kRefuse},  // a script's navigation goes nowhere
      {"file:///etc/passwd", true, Navigation::kRefuse},
      {"javascript:alert(1)", true, Navigation::kRefuse},
      {"about:config", false, Navigation::kRefuse},
      {"", false, Navigation::kRefuse},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(ctx, c.uri, c.link_click), c.verdict) << c.uri;
}

TEST_F(Policy, AppUriNeedsTheExactOrigin) {
  EXPECT_TRUE(is_app_uri(ctx, "velmora://app/index.html"));
  EXPECT_TRUE(is_app_uri(ctx, "velmora://app"));
  EXPECT_FALSE(is_app_uri(ctx, "velmora://app:80/index.html"));
  EXPECT_FALSE(is_app_uri(ctx, "velmora://app@evil/"));
  EXPECT_FALSE(is_app_uri(ctx, "https://app/"));
}

// The page's requests accept a test certificate only while WebDriver drives the window.
TEST(TestCertificate, OnlyTheAutomationModeNamesOne) {
  // Both conditions must hold: automation on and a non-empty value. An unset value (nullptr) and
  // an empty one give the same result, no certificate.
  struct Case {
    bool automation;
    const char* value;
    std::optional<std::string> accepted;
  };
  const Case cases[] = {
      {true, "/tmp/t/server.crt", "/tmp/t/server.crt"},
      {false, "/tmp/t/server.crt", std::nullopt},
      {true, "", std::nullopt},
      {true, nullptr, std::nullopt},
      {false, nullptr, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test_trusted_certificate(c.automation, c.value), c.accepted) << c.automation << " " << (c.value ? c.value : "(unset)");
  // Loopback names only: the allowance never reaches a host on the network.
  for (auto host : kTestCertificateHosts) EXPECT_TRUE(host == "127.0.0.1" || host == "localhost" || host == "::1") << host;
}

}  // namespace
}  // namespace velmora::shell
