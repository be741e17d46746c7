#pragma once
// The page's files, embedded in the binary as a GResource bundle, as the app scheme serves them.
#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

struct BytesUnref {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

struct Asset {
  std::string path;          // the asset's path in the table, beginning with "/"
  std::string content_type;  // e.g. "text/html", "text/javascript"
  BytesPtr bytes;            // the inflated content
};

// The resource prefixes of the page files and of the shell's own files in the bundle.
inline constexpr std::string_view kPageResourcePrefix = "/com/zandt/tarnquill/page";
inline constexpr std::string_view kAppResourcePrefix = "/com/zandt/tarnquill/app";

// The request path with its percent-escapes decoded; nullopt when the escapes are malformed or
// decode to a NUL byte.
std::optional<std::string> decode_request_path(std::string_view raw_path);

// The content type served for an asset path, by its extension ("application/octet-stream" when unknown).
std::string content_type_for(std::string_view path);

// The asset at exactly `path` (already decoded), or nullopt.
std::optional<Asset> find_asset(std::string_view path);

// What the app scheme answers for a request path (raw, possibly percent-encoded): the asset it names;
// "/" and every path that names no asset give the page document "/index.html". nullopt only when the
// bundle has no page document at all.
std::optional<Asset> lookup_asset(std::string_view raw_path);

// One of the shell's own embedded files (configuration, icon, bridge script), by its name in the bundle.
std::optional<BytesPtr> app_resource(std::string_view name);

}  // namespace velmora::shell
