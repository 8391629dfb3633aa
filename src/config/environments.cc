/*
 * Turns the embedded JSON text into one record per environment, parsed on first use and kept for
 * the life of the process. check_catalogue and lookup_environment both go through
 * parsed_catalogue, so whichever comes first does the parsing and the other reuses its records or
 * its problem. override_catalogue swaps the text without a lock, so it has to run before either of
 * them and before other threads use the catalogue.
 */
#include "config/environments.h"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/environments_data.h"

namespace kestrin::config {
namespace {

using Json = nlohmann::ordered_json;

struct Catalogue {
  std::once_flag parsed;
  std::string text{kEmbeddedEnvironments};
  std::array<EnvironmentUrls, 3> records;
  std::optional<std::string> problem;  // why the catalogue is unusable
};

Catalogue& catalogue() {
  static Catalogue instance;
  return instance;
}

// Each name the get lambda in parse_catalogue asks for must be listed here: the presence check
// runs over this list, and get on an unlisted, absent member would throw instead of returning an
// error.
constexpr std::array<const char*, 6> kMembers = {"apiBaseUrl",  "webOrigin",   "serverUrl",
                                                 "identityUrl", "settingsUrl", "dashboardUrl"};

[[nodiscard]] std::expected<std::array<EnvironmentUrls, 3>, std::string> parse_catalogue(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into an error.
  Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::unexpected(std::string("not a JSON object"));
  std::array<EnvironmentUrls, 3> records;
  for (auto environment : kAllEnvironments) {
    auto name = std::string(environment_name(environment));
    auto entry = document.find(name);
    if (entry == document.end() || !entry->is_object()) return std::unexpected("missing environment " + name);
    for (const char* member : kMembers) {
      auto value = entry->find(member);
      if (value == entry->end() || !value->is_string())
        return std::unexpected(name + ": missing string member " + member);
    }
    auto get = [&](const char* member) { return (*entry)[member].get<std::string>(); };
    // The enumerator's value is the index, so Staging fills slot 2 and a fourth environment needs
    // larger arrays. The initialiser follows the field order of EnvironmentUrls, not that of
    // kMembers; all fields are strings, so a swapped pair would still compile.
    records[static_cast<std::size_t>(environment)] =
        EnvironmentUrls{get("apiBaseUrl"), get("serverUrl"),   get("identityUrl"),
                        get("webOrigin"),  get("settingsUrl"), get("dashboardUrl")};
  }
  return records;
}

}  // namespace

std::string_view environment_name(Environment environment) {
  switch (environment) {
    case Environment::Production: return "production";
    case Environment::Preproduction: return "preproduction";
    case Environment::Staging: return "staging";
  }
  return "production";
}

std::optional<Environment> environment_from_name(std::string_view name) {
  for (auto environment : kAllEnvironments)
    if (environment_name(environment) == name) return environment;
  return std::nullopt;
}

std::expected<void, std::string> validate_catalogue(std::string_view json_text) {
  auto records = parse_catalogue(json_text);
  if (!records) return std::unexpected(records.error());
  return {};
}

std::expected<void, std::string> override_catalogue(std::string json_text) {
  // Validating first leaves the catalogue in force untouched when the new text is rejected.
  if (auto valid = validate_catalogue(json_text); !valid) return valid;
  catalogue().text = std::move(json_text);
  return {};
}

namespace {
const Catalogue& parsed_catalogue() {
  auto& cat = catalogue();
  std::call_once(cat.parsed, [&] {
    auto records = parse_catalogue(cat.text);
    if (records)
      cat.records = *records;
    else
      cat.problem = records.error();
  });
  return cat;
}
}  // namespace

std::expected<void, std::string> check_catalogue() {
  const auto& cat = parsed_catalogue();
  if (cat.problem) return std::unexpected("invalid environment catalogue: " + *cat.problem);
  return {};
}

EnvironmentUrls lookup_environment(Environment environment) {
  return parsed_catalogue().records[static_cast<std::size_t>(environment)];
}

}  // namespace kestrin::config
