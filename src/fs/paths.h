#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace kestrin::util {

/// Per-user data folder: ${XDG_DATA_HOME:-~/.local/share}/<app id>.
[[nodiscard]] std::expected<std::filesystem::path, std::string> data_dir(std::string_view app_id);
/// Per-user configuration folder: ${XDG_CONFIG_HOME:-~/.config}/<app id>.
[[nodiscard]] std::expected<std::filesystem::path, std::string> config_dir(std::string_view app_id);
/// Per-user log folder: ${XDG_STATE_HOME:-~/.local/state}/<app id>/logs.
[[nodiscard]] std::expected<std::filesystem::path, std::string> log_dir(std::string_view app_id);
/// Path of the running executable.
[[nodiscard]] std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace kestrin::util
