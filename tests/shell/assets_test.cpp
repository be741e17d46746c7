// The app scheme's lookup of embedded page files: exact paths, percent-escapes, the page-document
// fallback and content types.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "shell/shell_assets.h"

namespace velmora::shell {
namespace {

// The pointer from g_bytes_get_data belongs to the GBytes, so the contents are copied out.
// Building the string from pointer and size keeps NUL bytes, which a PNG contains.
std::string bytes(const Asset& a) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(a.bytes.get(), &size));
  return std::string(data, size);
}

// Binary mode keeps line endings untouched for the byte comparison. A file that can't be opened
// yields an empty string, so a wrong path shows up as a mismatch with the embedded bytes.
std::string source_file(const std::string& rel) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The expected bytes come from the source tree when the test runs, so a page file edited after it
// was embedded fails here until the next build.
TEST(AssetLookup, ServesEachPathWithItsContentTypeAndTheFileAsWritten) {
  struct Case {
    const char* request;
    // Differs from the request where an escape is decoded or the fallback applies: "/js/m%61in.js"
    // gives "/js/main.js", while "/js/" gives "/index.html".
    const char* asset;
    const char* type;
    const char* source;
  } cases[] = {
      {"/", "/index.html", "text/html", "frontend/index.html"},
      {"/index.html", "/index.html", "text/html", "frontend/index.html"},
      {"/js/main.js", "/js/main.js", "text/javascript", "frontend/js/main.js"},
      {"/css/style.css", "/css/style.css", "text/css", "frontend/css/style.css"},
      {"/logo.png", "/logo.png", "image/png", "frontend/logo.png"},
      // percent-escapes name the same asset, whichever character is escaped
      {"/js/m%61in.js", "/js/main.js", "text/javascript", "frontend/js/main.js"},
      {"%2Fjs%2Fmain.js", "/js/main.js", "text/javascript", "frontend/js/main.js"},
      {"/css/style%2Ecss", "/css/style.css", "text/css", "frontend/css/style.css"},
      // paths that name no asset get the page document
      {"/settings/accounts", "/index.html", "text/html", "frontend/index.html"},
      {"/js/", "/index.html", "text/html", "frontend/index.html"},
      {"/js", "/index.html", "text/html", "frontend/index.html"},
      {"", "/index.html", "text/html", "frontend/index.html"},
      {"/js/../index.html", "/index.html", "text/html", "frontend/index.html"},
      {"/JS/MAIN.JS", "/index.html", "text/html", "frontend/index.html"},
      // malformed escapes and escaped NUL bytes never reach the table
      {"/js/main%zz.js", "/index.html", "text/html", "frontend/index.html"},
      {"/js/main.js%00", "/index.html", "text/html", "frontend/index.html"},
      {"/js/main.js%", "/index.html", "text/html", "frontend/index.html"},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so the trace is what tells which request failed.
    SCOPED_TRACE(c.request);
    auto asset = lookup_asset(c.request);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->path, c.asset);
    EXPECT_EQ(asset->content_type, c.type);
    EXPECT_EQ(bytes(*asset), source_file(c.source));
  }
}

// The last check is needed because two empty strings would also compare equal.
TEST(AssetLookup, TwoRequestsForTheSameAssetGiveIdenticalBytes) {
  auto a = lookup_asset("/js/main.js");
  auto b = lookup_asset("/js/main.js");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(bytes(*a), bytes(*b));
  EXPECT_FALSE(bytes(*a).empty());
}

// "/" and "/js" get the page document from lookup_asset but nothing here. The key includes its
// leading slash, so "index.html" misses as well.
TEST(AssetLookup, FindAssetIsExactAndNeverFallsBack) {
  EXPECT_TRUE(find_asset("/index.html"));
  EXPECT_FALSE(find_asset("/"));
  EXPECT_FALSE(find_asset("index.html"));
  EXPECT_FALSE(find_asset("/missing.js"));
  EXPECT_FALSE(find_asset("/js"));
  // The shell's own files are not page assets.
  EXPECT_FALSE(find_asset("/bridge.js"));
  EXPECT_FALSE(find_asset("/velmora.json"));
}

// These names carry no leading slash, and the page document is not among them: the shell's files
// and the page's files are looked up separately.
TEST(AssetLookup, ShellFilesAreEmbedded) {
  EXPECT_TRUE(app_resource("velmora.json"));
  EXPECT_TRUE(app_resource("bridge.js"));
  EXPECT_TRUE(app_resource("icons/32x32.png"));
  EXPECT_FALSE(app_resource("index.html"));
}

// Only a dot in the last path segment counts, so "/dir.d/noext" has no extension, while "/.js"
// does. Unknown and absent extensions both give application/octet-stream.
TEST(ContentType, ByExtensionCaseInsensitively) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},        {"/a/b.js", "text/javascript"},     {"/m.mjs", "text/javascript"},
      {"/s.css", "text/css"},              {"/logo.png", "image/png"},         {"/LOGO.PNG", "image/png"},
      {"/i18n/pl.json", "application/json"}, {"/i.svg", "image/svg+xml"},     {"/f.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"}, {"/dir.d/noext", "application/octet-stream"},
      {"/x.exe", "application/octet-stream"}, {"/.js", "text/javascript"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(DecodeRequestPath, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(decode_request_path("/a%20b"), "/a b");
  // Escapes decode to raw bytes, not characters: %C5%BC becomes the two bytes C5 BC, one letter in
  // UTF-8. The unescaped w passes through.
  EXPECT_EQ(decode_request_path("/%C5%BC%C3%B3%C5%82w"), "/\xC5\xBC\xC3\xB3\xC5\x82w");
  EXPECT_EQ(decode_request_path("/plain"), "/plain");
  // An escape needs two hex digits: here there are none, then one, then a non-hex one. %00 is well
  // formed but is refused too.
  EXPECT_FALSE(decode_request_path("/%"));
  EXPECT_FALSE(decode_request_path("/%4"));
  EXPECT_FALSE(decode_request_path("/%g0"));
  EXPECT_FALSE(decode_request_path("/a%00b"));
}

}  // namespace
}  // namespace velmora::shell
