/*
 * Decides from the context and the arguments alone whether a shell call, an outside URL or a
 * navigation may go ahead. A clicked link that leaves the application passes through
 * check_open_url, so it meets the same rules as a URL the page asks to open. Nothing is remembered
 * between calls.
 */
#include "shell/shell_policy.h"

#include <fmt/core.h>
#include <glib.h>

#include <algorithm>
#include <memory>

namespace velmora::shell {
namespace {

struct UriUnref {
  void operator()(GUri* u) const { g_uri_unref(u); }
};

// Taking the bytes as unsigned keeps those from 0x80 up, as in UTF-8 letters, from looking
// negative and matching.
bool has_control_or_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

Result<void> check_shell_call(const AppContext& ctx, std::string_view window_label, std::string_view name) {
  const auto& cap = ctx.capability;
  bool window_ok = std::find(cap.windows.begin(), cap.windows.end(), window_label) != cap.windows.end();
  if (window_ok && cap.shell_calls.contains(std::string(name))) return {};
  return fail(fmt::format("Shell call {} is not allowed", name));
}

Result<std::string> check_open_url(const AppContext& ctx, std::string_view url) {
  const std::string refused = "URL refused: only http, https, mailto and tel addresses can be opened";
  // The limit is in bytes: 8192 pass, 8193 do not.
  if (url.empty() || url.size() > 8192 || has_control_or_space(url)) return fail(refused);
  std::string text(url);
  std::unique_ptr<GUri, UriUnref> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri) return fail(refused);
  std::string scheme = g_uri_get_scheme(uri.get());  // GLib gives it lower-cased
  const auto& allowed = ctx.capability.open_url_schemes;
  if (std::find(allowed.begin(), allowed.end(), scheme) == allowed.end()) return fail(refused);
  if (scheme == "http" || scheme == "https") {
    const char* host = g_uri_get_host(uri.get());
    if (!host || !*host) return fail(refused);
  }
  return text;
}

bool is_app_uri(const AppContext& ctx, std::string_view uri) {
  const std::string prefix = ctx.origin() + "/";
  return uri.starts_with(prefix) || uri == ctx.origin();
}

Navigation decide_navigation(const AppContext& ctx, std::string_view uri, bool user_link_click) {
  if (is_app_uri(ctx, uri)) return Navigation::kAllow;
  if (uri == "about:blank" || uri == "about:srcdoc") return Navigation::kAllow;
  // Without a click, even an address that check_open_url accepts is refused.
  if (user_link_click && check_open_url(ctx, uri)) return Navigation::kOpenExternally;
  return Navigation::kRefuse;
}

std::optional<std::string> test_trusted_certificate(bool automation, const char* value) {
  if (!automation || !value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace velmora::shell
