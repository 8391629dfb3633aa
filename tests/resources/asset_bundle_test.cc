// The packed web application: request fallbacks, MIME types and the content security policy.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "resources/asset_bundle.h"
#include "resources/content_security_policy.h"
#include "url/base64.h"

namespace kestrin::resources {
namespace {

struct FallbackCase {
  const char* request;
  const char* served;
};

TEST(PackedWebApp, RequestPathsFallBackToHtmlThenIndexThenTheEntry) {
  const auto& bundle = packed_web_app();
  // The rows walk through the fallbacks: /assets/app.js exists as it stands, /docs gains ".html",
  // /guide gains "/index.html", and /agent/chat matches none of these and ends at the entry page.
  // A missing image ends there too.
  const FallbackCase cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/assets/app.js", "assets/app.js"},
      {"/docs", "docs.html"},
      {"/guide", "guide/index.html"},
      {"/agent/chat", "index.html"},
      {"/assets/missing.png", "index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = resolve_asset_path(bundle, c.request);
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, c.served);
  }
  EXPECT_EQ(read_asset(bundle, "assets/app.js"), "export {};\n");
  // read_asset has no fallback: the image that resolved to index.html above yields nothing under
  // its own name.
  EXPECT_FALSE(read_asset(bundle, "assets/missing.png"));
  EXPECT_EQ(mime_type_for("index.html"), "text/html");
  EXPECT_EQ(mime_type_for("assets/app.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("font.woff2"), "font/woff2");
}

TEST(PackedWebApp, WithoutAnEntryPageNothingIsServedForUnknownPaths) {
  // One file and no index.html, so the last fallback has nothing to land on, while a path that
  // names a file still resolves.
  static const PackedFile files[] = {{"assets/app.js", 0, 0}};
  AssetBundle bundle{files, {}, {}, {}};
  EXPECT_FALSE(resolve_asset_path(bundle, "/agent/chat"));
  EXPECT_EQ(resolve_asset_path(bundle, "/assets/app.js"), "assets/app.js");
}

// Builds the policy's source expression for an inline script: SHA-256 over its exact text, then
// base64 of the 32 raw digest bytes, in the single quotes that the policy syntax demands. Even one
// added space in the script gives another hash.
std::string sha256_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The length is passed along because a digest may contain zero bytes, where a C string would
  // end.
  return "'sha256-" + util::encode_standard(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) + "'";
}

TEST(ContentSecurityPolicy, ListsEveryDirectiveWithTheInlineScriptHashes) {
  const auto& bundle = packed_web_app();
  ASSERT_EQ(bundle.inline_script_hashes.size(), 1u);
  // The expected hash is computed from the script text, not taken from the bundle, so a wrong
  // packed hash shows here.
  EXPECT_EQ(bundle.inline_script_hashes[0], sha256_source("console.log(1)"));
  // Compared as one string, so the order of directives and the spacing count.
  EXPECT_EQ(content_security_policy(bundle),
            "default-src 'self'; base-uri 'self'; connect-src ipc: http://ipc.localhost "
            "https://bridge.staging.kestrin.example wss://bridge.staging.kestrin.example "
            "https://bridge.preprod.kestrin.example wss://bridge.preprod.kestrin.example "
            "https://bridge.kestrin.example wss://bridge.kestrin.example; "
            "font-src 'self' data: https://fonts.gstatic.com; form-action 'self'; frame-ancestors 'none'; "
            "img-src 'self' data: blob: https:; media-src 'self' data: blob: https:; object-src 'none'; "
            "script-src 'self' 'wasm-unsafe-eval' " +
                sha256_source("console.log(1)") +
                "; "
                "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com");
}

}  // namespace
}  // namespace kestrin::resources
