/*
 * Assembles the configuration handed to the page and turns it into JSON. build_desktop_config
 * combines the environment's addresses, the platform fixed at compile time and a look for the
 * runtime beside the executable; to_json maps the result to the page's key names and
 * to_compact_json serialises that.
 */
#include "core/desktop_config.h"

#include <system_error>

#include "fs/paths.h"
#include "url/utf8.h"

namespace kestrin::core {

Json DesktopConfig::to_json() const {
  Json json;
  json["environment"] = config::environment_name(environment);
  json["apiBaseUrl"] = urls.api_base_url;
  json["serverUrl"] = urls.server_url;
  json["identityUrl"] = urls.identity_url;
  json["webOrigin"] = urls.web_origin;
  json["settingsUrl"] = urls.settings_url;
  json["dashboardUrl"] = urls.dashboard_url;
  json["appVersion"] = app_version;
  json["os"] = os;
  json["arch"] = arch;
  // The folder is a path below the user's home, which need not be valid UTF-8; the page gets it as text.
  if (library_dir)
    json["localRuns"] = Json{{"libraryDir", util::utf8_lossy(*library_dir)}};
  else
    json["localRuns"] = nullptr;
  return json;
}

std::string DesktopConfig::to_compact_json() const {
  // Every member is valid text already; replacing stray bytes only keeps a bad address from ending the process.
  return to_json().dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string build_os() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// Chosen by the preprocessor, so an x86_64 build running under translation on an arm64 machine
// still reports x86_64.
std::string build_arch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x86_64";
#else
  return "unknown";
#endif
}

std::expected<std::filesystem::path, std::string> locate_runtime() {
  auto executable = util::executable_path();
  if (!executable) return std::unexpected(executable.error());
  auto folder = executable->parent_path();
  if (folder.empty()) return std::unexpected(std::string("no executable folder"));
  auto program = folder / "kestrin-runtime";
  std::error_code ec;
  // With an error code the check returns false instead of throwing, so a path that cannot be
  // examined is reported as not installed.
  if (!std::filesystem::exists(program, ec))
    return std::unexpected(std::string("The local runtime is not installed with this build"));
  return program;
}

DesktopConfig build_desktop_config(config::Environment environment, const std::string& app_version,
                                   const std::filesystem::path& data_dir) {
  DesktopConfig config;
  config.environment = environment;
  config.urls = config::lookup_environment(environment);
  config.app_version = app_version;
  config.os = build_os();
  config.arch = build_arch();
  // Only success matters here; the reason for a failure is dropped, library_dir stays unset and
  // to_json writes localRuns as null. With the runtime present, a data_dir of /d gives
  // /d/local/library.
  if (locate_runtime()) config.library_dir = (data_dir / "local" / "library").string();
  return config;
}

}  // namespace kestrin::core
