#pragma once
// The compiled-in catalogue of service environments.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::config {

enum class Environment { Production, Preproduction, Staging };

inline constexpr std::array kAllEnvironments = {Environment::Production, Environment::Preproduction,
                                                Environment::Staging};

struct EnvironmentUrls {
  std::string api_base_url;
  std::string server_url;
  std::string identity_url;
  std::string web_origin;
  std::string settings_url;
  std::string dashboard_url;
};

/// "production", "preproduction" or "staging".
std::string_view environment_name(Environment environment);
/// Exact, case-sensitive match against the three names.
std::optional<Environment> environment_from_name(std::string_view name);

/// Parses the catalogue in force (once) and says why it is unusable; the start-up stops on an error, since a
/// build with a broken catalogue cannot reach any service.
[[nodiscard]] std::expected<void, std::string> check_catalogue();

/// A copy of the environment's record (empty addresses when check_catalogue failed).
EnvironmentUrls lookup_environment(Environment environment);

/// Replaces the compiled-in catalogue before its first use (the driver's --environments option).
/// Returns the reason when `json_text` is not a valid catalogue.
[[nodiscard]] std::expected<void, std::string> override_catalogue(std::string json_text);

/// Checks a catalogue document: all three environments with all six string members.
[[nodiscard]] std::expected<void, std::string> validate_catalogue(std::string_view json_text);

}  // namespace kestrin::config
