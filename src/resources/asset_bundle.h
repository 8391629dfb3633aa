#pragma once
// The packed web application: files stored brotli-compressed in the executable.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::resources {

struct PackedFile {
  std::string_view path;  // relative, with "/" separators: "index.html", "assets/app.js"
  std::size_t offset;     // into the bundle's compressed data
  std::size_t size;       // compressed size
};

struct AssetBundle {
  std::span<const PackedFile> files;  // sorted by path
  std::span<const unsigned char> data;
  std::span<const std::string_view> inline_script_hashes;  // "sha256-..." of inline scripts in the HTML files
  std::span<const std::string_view> inline_style_hashes;
};

/// The web application packed into this executable (one bundle is linked per executable).
const AssetBundle& packed_web_app();

/// The decompressed contents of `path`, or nothing when the bundle has no such file.
std::optional<std::string> read_asset(const AssetBundle& bundle, std::string_view path);

/// The file served for a request path: the path itself, then with ".html", then with "/index.html", then
/// "index.html". Nothing when none of them is packed.
std::optional<std::string_view> resolve_asset_path(const AssetBundle& bundle, std::string_view request_path);

/// The MIME type served for a packed file name.
std::string_view mime_type_for(std::string_view path);

}  // namespace kestrin::resources
