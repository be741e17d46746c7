/*
 * Turns the embedded JSON configuration into a checked AppContext, or into an error text that
 * names the section and key at fault. The bytes come out of the resource bundle, are parsed into
 * one JSON document and read section by section through small typed readers, and the first failure
 * ends the whole parse. Rules that need only the JSON are checked while parsing; whether the page
 * and icon it names are embedded is checked afterwards, since that needs the bundle.
 */
#include "shell/shell_context.h"

#include <fmt/core.h>
#include <glib.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "shell/shell_assets.h"

namespace velmora::shell {
namespace {

using nlohmann::json;

// The returned pointer refers into `obj`, so it may be used only while the parsed document lives.
// `where` only labels the error text.
Result<const json*> member(const json& obj, std::string_view key, json::value_t type, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("{}: missing \"{}\"", where, key));
  // The JSON parser stores a non-negative integer such as 1200 as unsigned, so a request for an
  // integer must accept both kinds. A value written as 1200.0 is a float and is refused.
  bool ok = it->type() == type ||
            (type == json::value_t::number_integer && it->type() == json::value_t::number_unsigned);
  if (!ok) return fail(fmt::format("{}: \"{}\" has the wrong type", where, key));
  return &*it;
}

Result<std::string> text(const json& obj, std::string_view key, std::string_view where) {
  auto m = member(obj, key, json::value_t::string, where);
  if (!m) return fail(m.error());
  return (*m)->get<std::string>();
}

Result<int> positive(const json& obj, std::string_view key, std::string_view where) {
  auto m = member(obj, key, json::value_t::number_integer, where);
  if (!m) return fail(m.error());
  auto v = (*m)->get<long long>();
  // An unsigned value too large for long long turns negative in the conversion above and is
  // refused here too; the upper bound keeps the cast to int lossless.
  if (v <= 0 || v > 100000) return fail(fmt::format("{}: \"{}\" is out of range", where, key));
  return static_cast<int>(v);
}

Result<bool> flag(const json& obj, std::string_view key, std::string_view where) {
  auto m = member(obj, key, json::value_t::boolean, where);
  if (!m) return fail(m.error());
  return (*m)->get<bool>();
}

// One entry that is not a string fails the whole list; an empty array is accepted.
Result<std::vector<std::string>> texts(const json& obj, std::string_view key, std::string_view where) {
  auto m = member(obj, key, json::value_t::array, where);
  if (!m) return fail(m.error());
  std::vector<std::string> out;
  for (const auto& v : **m) {
    if (!v.is_string()) return fail(fmt::format("{}: \"{}\" holds a non-text entry", where, key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Declares `var` in the current scope, or returns the error from the enclosing function. It
// expands to several statements, so it cannot be the body of an unbraced `if`, and `var` and
// `var_r` must both be unused in that scope.
#define VELMORA_TRY(var, expr)              \
  auto var##_r = (expr);                    \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = std::move(*var##_r)

}  // namespace

// Accepts exactly three dot-separated decimal numbers without leading zeros: "1.0.12" gives 1, 0
// and 12, while "1.2" and "1.02.3" fail.
Result<Version> parse_version(std::string_view text) {
  Version v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    auto end = i < 2 ? rest.find('.') : rest.size();
    if (end == std::string_view::npos) return fail(fmt::format("invalid version \"{}\"", text));
    auto part = rest.substr(0, end);
    if (part.empty() || (part.size() > 1 && part.front() == '0'))
      return fail(fmt::format("invalid version \"{}\"", text));
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    if (ec != std::errc() || p != part.data() + part.size()) return fail(fmt::format("invalid version \"{}\"", text));
    rest = i < 2 ? rest.substr(end + 1) : std::string_view{};
  }
  return v;
}

Result<AppContext> parse_application_context(std::string_view json_text) {
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  json doc = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return fail("configuration is not a JSON object");
  AppContext c;

  VELMORA_TRY(pkg, member(doc, "package", json::value_t::object, "configuration"));
  {
    const auto& p = *pkg;
    VELMORA_TRY(name, text(p, "productName", "package"));
    VELMORA_TRY(version, text(p, "version", "package"));
    VELMORA_TRY(semver, parse_version(version));
    VELMORA_TRY(identifier, text(p, "identifier", "package"));
    VELMORA_TRY(description, text(p, "description", "package"));
    VELMORA_TRY(authors, texts(p, "authors", "package"));
    VELMORA_TRY(package_name, text(p, "packageName", "package"));
    // The values are matched by position, and several neighbours are strings, so a swapped pair
    // would still compile.
    c.package = {name, version, semver, identifier, description, authors, package_name};
  }

  VELMORA_TRY(win, member(doc, "window", json::value_t::object, "configuration"));
  {
    const auto& w = *win;
    VELMORA_TRY(label, text(w, "label", "window"));
    VELMORA_TRY(page, text(w, "page", "window"));
    VELMORA_TRY(title, text(w, "title", "window"));
    VELMORA_TRY(width, positive(w, "width", "window"));
    VELMORA_TRY(height, positive(w, "height", "window"));
    VELMORA_TRY(min_width, positive(w, "minWidth", "window"));
    VELMORA_TRY(min_height, positive(w, "minHeight", "window"));
    VELMORA_TRY(resizable, flag(w, "resizable", "window"));
    VELMORA_TRY(focus, flag(w, "focus", "window"));
    VELMORA_TRY(visible, flag(w, "visible", "window"));
    VELMORA_TRY(icon, text(w, "icon", "window"));
    // The page must be relative because build_application_context() puts the "/" in front:
    // "index.html" is looked up as "/index.html".
    if (label.empty() || page.empty() || page.front() == '/') return fail("window: label and a relative page are needed");
    if (min_width > width || min_height > height) return fail("window: the minimum size exceeds the size");
    c.window = {label, page, title, width, height, min_width, min_height, resizable, focus, visible, icon};
  }

  VELMORA_TRY(sec, member(doc, "security", json::value_t::object, "configuration"));
  {
    const auto& s = *sec;
    VELMORA_TRY(scheme, text(s, "scheme", "security"));
    VELMORA_TRY(host, text(s, "host", "security"));
    VELMORA_TRY(csp, text(s, "csp", "security"));
    // A letter first, then letters or digits, in ASCII whatever the locale: "app1" passes, "1app"
    // and "my-app" do not.
    auto lower_word = [](const std::string& t) {
      if (t.empty()) return false;
      for (unsigned char ch : t)
        if (!g_ascii_islower(ch) && !g_ascii_isdigit(ch)) return false;
      return g_ascii_islower(static_cast<unsigned char>(t.front()));
    };
    if (!lower_word(scheme) || !lower_word(host)) return fail("security: scheme and host must be lower-case words");
    if (csp.empty()) return fail("security: a content security policy is required");
    c.security = {scheme, host, csp};
  }

  VELMORA_TRY(caps, member(doc, "capabilities", json::value_t::object, "configuration"));
  VELMORA_TRY(main_cap, member(*caps, "main", json::value_t::object, "capabilities"));
  {
    const auto& m = *main_cap;
    VELMORA_TRY(windows, texts(m, "windows", "capability"));
    VELMORA_TRY(calls, texts(m, "shellCalls", "capability"));
    VELMORA_TRY(schemes, texts(m, "openUrlSchemes", "capability"));
    // A shell call has the form "plugin:test|emit"; an entry without the prefix or the bar fails
    // the whole configuration.
    for (const auto& call : calls)
      if (!call.starts_with("plugin:") || call.find('|') == std::string::npos)
        return fail(fmt::format("capability: \"{}\" is not a shell call", call));
    c.capability = {windows, {calls.begin(), calls.end()}, schemes};
  }
  return c;
}

Result<AppContext> build_application_context() {
  auto doc = app_resource("velmora.json");
  if (!doc) return fail("the embedded configuration is missing");
  gsize size = 0;
  // `data` points into the bytes `doc` owns, so `doc` must outlive the parse; the context keeps
  // its own strings.
  const auto* data = static_cast<const char*>(g_bytes_get_data(doc->get(), &size));
  auto ctx = parse_application_context(std::string_view(data, size));
  if (!ctx) return fail(fmt::format("configuration: {}", ctx.error()));
  // find_asset() matches exactly. lookup_asset() would answer a misspelt page with "/index.html"
  // and hide the mistake.
  if (!find_asset("/" + ctx->window.page)) return fail(fmt::format("the page \"{}\" is not embedded", ctx->window.page));
  if (!app_resource(ctx->window.icon)) return fail(fmt::format("the window icon \"{}\" is not embedded", ctx->window.icon));
  return ctx;
}

}  // namespace velmora::shell
