/*
 * Builds per-user folder paths from the environment and finds the running program; the folder
 * functions only compute a path, create nothing and pass a failed lookup on as its message.
 */
#include "fs/paths.h"

#include <cstdlib>
#include <system_error>

namespace kestrin::util {
namespace {

// An XDG variable that is unset or empty falls back to HOME + the default suffix.
[[nodiscard]] std::expected<std::filesystem::path, std::string> xdg_base(const char* variable, const char* fallback) {
  // A relative value counts as unset too: XDG_DATA_HOME=data with HOME=/home/u gives
  // /home/u/.local/share.
  if (const char* value = std::getenv(variable); value && *value && value[0] == '/')
    return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(std::string("cannot resolve the home folder: HOME is not set"));
  return std::filesystem::path(home) / fallback;
}

}  // namespace

std::expected<std::filesystem::path, std::string> data_dir(std::string_view app_id) {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  // `app_id` has to be relative, since appending an absolute path replaces the base.
  return *base / app_id;
}

std::expected<std::filesystem::path, std::string> config_dir(std::string_view app_id) {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / app_id;
}

std::expected<std::filesystem::path, std::string> log_dir(std::string_view app_id) {
  auto base = xdg_base("XDG_STATE_HOME", ".local/state");
  if (!base) return base;
  return *base / app_id / "logs";
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  // The error_code overload turns a failed read into a returned message instead of an exception.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

}  // namespace kestrin::util
