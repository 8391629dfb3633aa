/*
 * Finds files in a bundle of brotli-compressed web assets and unpacks them. A request path goes
 * through resolve_asset_path, which tries fallbacks and yields a packed name; read_asset takes
 * such a name and decompresses that entry. Both rest on find, and nothing is kept between calls.
 */
#include "resources/asset_bundle.h"

#include <algorithm>

#include <brotli/decode.h>

namespace kestrin::resources {
namespace {

// Binary search: the files must be in bytewise path order, or entries that exist go unfound.
const PackedFile* find(const AssetBundle& bundle, std::string_view path) {
  auto found = std::lower_bound(bundle.files.begin(), bundle.files.end(), path,
                                [](const PackedFile& file, std::string_view p) { return file.path < p; });
  if (found == bundle.files.end() || found->path != path) return nullptr;
  return &*found;
}

}  // namespace

std::optional<std::string> read_asset(const AssetBundle& bundle, std::string_view path) {
  const PackedFile* file = find(bundle, path);
  if (!file) return std::nullopt;
  std::string out;
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  const uint8_t* next_in = bundle.data.data() + file->offset;
  size_t available_in = file->size;
  // This start value lets the loop begin. The whole entry is passed as input, so a request for
  // more input means truncated data and ends the loop as a failure. 150 KiB of output arrives as
  // 64, 64 and 22 KiB.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buffer[64 * 1024];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
    size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(buffer, sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::string_view> resolve_asset_path(const AssetBundle& bundle, std::string_view request_path) {
  while (request_path.starts_with('/')) request_path.remove_prefix(1);
  std::string path(request_path);
  // "/about" tries "about", "about.html", "about/index.html" and "index.html".
  const std::string candidates[] = {path, path + ".html", path.empty() ? "index.html" : path + "/index.html",
                                    "index.html"};
  // The view returned is the bundle's own, since the candidates die with this call.
  for (const auto& candidate : candidates)
    if (const PackedFile* file = find(bundle, candidate)) return file->path;
  return std::nullopt;
}

// Case-sensitive match on the ending: "app.js.map" gives application/json.
std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},        {".map", "application/json"},
  };
  for (auto [extension, type] : types)
    if (path.ends_with(extension)) return type;
  return "application/octet-stream";
}

}  // namespace kestrin::resources
