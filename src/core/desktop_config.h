#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "config/environments.h"
#include "core/outcome.h"

namespace kestrin::core {

/// The configuration the page reads as window.__KESTRIN_CONFIG__.
struct DesktopConfig {
  config::Environment environment = config::Environment::Production;
  config::EnvironmentUrls urls;
  std::string app_version;
  std::string os;
  std::string arch;
  std::optional<std::string> library_dir;  // set when the local runtime is installed with this build

  /// The members in their fixed order: environment, the six addresses, appVersion, os, arch, localRuns. The
  /// library folder's bytes that are not UTF-8 are replaced by U+FFFD.
  [[nodiscard]] Json to_json() const;
  /// Compact JSON (no white space), as injected into the page.
  [[nodiscard]] std::string to_compact_json() const;
};

/// The platform the host was built for, as the page sees it ("linux"/"x86_64", "darwin"/"arm64", ...).
[[nodiscard]] std::string build_os();
[[nodiscard]] std::string build_arch();

/// Builds the configuration of `environment` from the catalogue; `localRuns` names the library folder
/// below `data_dir` only when the runtime executable sits beside the host.
[[nodiscard]] DesktopConfig build_desktop_config(config::Environment environment, const std::string& app_version,
                                                 const std::filesystem::path& data_dir);

/// The local runtime program beside the host executable, or the reason it cannot be used.
[[nodiscard]] std::expected<std::filesystem::path, std::string> locate_runtime();

}  // namespace kestrin::core
