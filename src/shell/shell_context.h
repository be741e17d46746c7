#pragma once
// The application context: the shell's built-in configuration (identity, the one window, security
// settings, the page's capability), read from app/velmora.json as embedded in the binary. Built once
// before the shell runs; only read afterwards.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::shell {

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string product_name;
  std::string version_text;
  Version version;
  std::string identifier;
  std::string description;
  std::vector<std::string> authors;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool focus = true;
  bool visible = true;
  std::string icon;  // name of the icon among the shell's embedded files
};

struct SecurityConfig {
  std::string scheme;  // the custom URI scheme the page is served from
  std::string host;    // its one host: the page's origin is scheme://host
  std::string csp;     // the Content-Security-Policy header sent with every asset
};

// What the page may call beyond the application's own commands.
struct Capability {
  std::vector<std::string> windows;        // labels of the windows it applies to
  std::set<std::string> shell_calls;       // e.g. "plugin:dialog|save"
  std::vector<std::string> open_url_schemes;
};

struct AppContext {
  PackageInfo package;
  WindowConfig window;
  SecurityConfig security;
  Capability capability;

  std::string origin() const { return security.scheme + "://" + security.host; }
  std::string start_uri() const { return origin() + "/" + window.page; }
};

// "MAJOR.MINOR.PATCH" (digits only, no leading zeros but "0").
Result<Version> parse_version(std::string_view text);

// The context from the configuration document's JSON text; every missing or ill-typed member is an error.
Result<AppContext> parse_application_context(std::string_view json_text);

// The context from the embedded configuration; checks that the page document and the window icon
// are embedded too.
Result<AppContext> build_application_context();

}  // namespace velmora::shell
