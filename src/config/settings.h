#pragma once
// The persisted environment choice, "settings.json" in the data folder.
#include <expected>
#include <filesystem>
#include <string>

#include "config/environments.h"

namespace kestrin::config {

inline constexpr const char* kSettingsFileName = "settings.json";

/// The environment named by the settings file; production when it is missing, unreadable or invalid
/// (not JSON, no "environment", "environment" given twice, or an unknown name). Never writes.
Environment load_selected_environment(const std::filesystem::path& data_dir);

/// The settings file's exact text for `environment`: a two-space indented object and one line feed.
std::string settings_text(Environment environment);

/// Replaces the settings file atomically through "settings.json.tmp"; returns the system's error text.
std::expected<void, std::string> save_settings(const std::filesystem::path& settings_file, Environment environment);

}  // namespace kestrin::config
