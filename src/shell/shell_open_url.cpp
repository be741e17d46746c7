#include "shell/shell_open_url.h"

#include <gio/gio.h>

#include <memory>

namespace velmora::shell {

Result<void> open_url_with_default_application(const std::string& url) {
  GError* raw = nullptr;
  // The URL goes to the handler as one argument, never through a shell.
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) return {};
  std::unique_ptr<GError, decltype(&g_error_free)> error(raw, g_error_free);
  return fail(std::string("Opening the URL failed: ") + (error ? error->message : "unknown error"));
}

}  // namespace velmora::shell
