#pragma once
// The persisted environment choice, "settings.json" in the data folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "config/environments.h"

namespace kestrin::config {

inline constexpr const char* kSettingsFileName = "settings.json";
/// A settings file larger than this is not read (it holds one short member).
inline constexpr std::uint64_t kSettingsFileLimit = 64 * 1024;

/// The environment named by the settings file; production when it is missing, unreadable or invalid
/// (not JSON, no "environment", "environment" given twice, or an unknown name). A path that holds something
/// other than a readable regular file of at most kSettingsFileLimit bytes is logged. Never writes.
[[nodiscard]] Environment load_selected_environment(const std::filesystem::path& data_dir);

/// The settings file's exact text for `environment`: a two-space indented object and one line feed.
[[nodiscard]] std::string settings_text(Environment environment);

/// Replaces the settings file atomically through "settings.json.tmp"; the error is the system's text
/// ("Is a directory").
[[nodiscard]] std::expected<void, std::string> save_settings(const std::filesystem::path& settings_file,
                                                             Environment environment);

}  // namespace kestrin::config
