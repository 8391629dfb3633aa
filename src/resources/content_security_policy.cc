#include "resources/content_security_policy.h"

#include <sstream>
#include <string_view>
#include <vector>

namespace kestrin::resources {
namespace {

// Build settings: the workspace bridge hosts of staging, preproduction and production (in that order) and the
// web-font service origins.
constexpr std::string_view kBridgeHosts = KESTRIN_WORKSPACE_BRIDGE_HOSTS;
constexpr std::string_view kFontFilesOrigin = KESTRIN_FONT_FILES_ORIGIN;
constexpr std::string_view kFontStylesOrigin = KESTRIN_FONT_STYLES_ORIGIN;
// The shell's inter-process origins: the ipc scheme of raw-body calls and its http form.
constexpr std::string_view kIpcOrigins = "ipc: http://ipc.localhost";

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    auto end = text.find(separator);
    auto part = text.substr(0, end);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

}  // namespace

std::string content_security_policy(const AssetBundle& bundle) {
  std::ostringstream policy;
  policy << "default-src 'self'; base-uri 'self'; connect-src " << kIpcOrigins;
  for (auto host : split(kBridgeHosts, ',')) policy << " https://" << host << " wss://" << host;
  policy << "; font-src 'self' data: " << kFontFilesOrigin << "; form-action 'self'; frame-ancestors 'none'"
         << "; img-src 'self' data: blob: https:; media-src 'self' data: blob: https:; object-src 'none'"
         << "; script-src 'self' 'wasm-unsafe-eval'";
  for (auto hash : bundle.inline_script_hashes)
    if (!hash.empty()) policy << ' ' << hash;
  // Inline styles are already allowed; listing their hashes as well would make browsers ignore
  // 'unsafe-inline' and block every style the page creates at run time.
  policy << "; style-src 'self' 'unsafe-inline' " << kFontStylesOrigin;
  return policy.str();
}

}  // namespace kestrin::resources
