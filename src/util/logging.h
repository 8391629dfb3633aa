#pragma once
// Logging with targets: every record names the module it comes from ("kestrin_desktop_lib::updater").
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kestrin::log {

inline constexpr std::size_t kMaxLogFileBytes = 40'000;

enum class Console { Stdout, Stderr };

/// Sets up the shared sinks: the console and, when given, a size-limited file. Safe to call once at start-up;
/// loggers fetched before it write to standard error.
void init(Console console, const std::optional<std::filesystem::path>& file);

/// Flushes every logger (before the process ends without unwinding).
void flush_all();

/// The logger for `target`, created on first use and sharing the configured sinks.
std::shared_ptr<spdlog::logger> get(std::string_view target);

inline constexpr std::string_view kLib = "kestrin_desktop_lib";
inline constexpr std::string_view kCommands = "kestrin_desktop_lib::commands";
inline constexpr std::string_view kMenu = "kestrin_desktop_lib::menu";
inline constexpr std::string_view kLocalRuntime = "kestrin_desktop_lib::local_runtime";
inline constexpr std::string_view kShell = "kestrin_desktop_lib::shell";
inline constexpr std::string_view kUpdater = "kestrin_desktop_lib::updater";

}  // namespace kestrin::log
