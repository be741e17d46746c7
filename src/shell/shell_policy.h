#pragma once
// What the page may do beyond the application's commands: which shell calls it may make, which URLs
// it may hand to the desktop, and where the view may navigate. Pure decisions, no GTK.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/shell_context.h"

namespace velmora::shell {

inline constexpr std::string_view kShellCallPrefix = "plugin:";

// A shell call ("plugin:…|…") from the page of window `window_label`: allowed when the capability
// names it and applies to that window; otherwise "Shell call {name} is not allowed".
Result<void> check_shell_call(const AppContext& ctx, std::string_view window_label, std::string_view name);

// A URL the page asks the desktop to open: accepted (as given) when it parses and its scheme is one
// of the capability's; http and https need a host.
Result<std::string> check_open_url(const AppContext& ctx, std::string_view url);

// True for a URI of the page's own origin (scheme://host/…).
bool is_app_uri(const AppContext& ctx, std::string_view uri);

enum class Navigation {
  kAllow,           // the app's own pages; about:blank and about:srcdoc (the frames of shown mail)
  kOpenExternally,  // refused in the view, handed to the desktop's default application
  kRefuse,
};

// A navigation of the view or of one of its frames. Only a link the user clicked goes to the desktop;
// a script's navigation elsewhere is simply refused. about:blank and about:srcdoc carry no page of
// their own origin and never get the bridge, so they may load in frames.
Navigation decide_navigation(const AppContext& ctx, std::string_view uri, bool user_link_click);

// A test run's servers on this machine use a certificate of the test's own CA, which the web view's TLS
// stack cannot be pointed at. In the automation mode alone, the certificate file named by this variable
// is accepted for the loopback host names below (that one certificate, for those names only); outside
// that mode the variable is ignored.
inline constexpr std::string_view kTestTrustedCertificateVariable = "VELMORA_TEST_TRUSTED_CERTIFICATE";
inline constexpr std::array<std::string_view, 3> kTestCertificateHosts = {"127.0.0.1", "localhost", "::1"};

// The file to accept: `value` (the variable's value, null when unset) in the automation mode when it is
// not empty; nothing otherwise.
std::optional<std::string> test_trusted_certificate(bool automation, const char* value);

}  // namespace velmora::shell
