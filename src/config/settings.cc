#include "config/settings.h"

#include <nlohmann/json.hpp>

#include "fs/atomic_file.h"
#include "fs/bounded_file.h"
#include "json/json_depth.h"
#include "util/logging.h"

namespace kestrin::config {

Environment load_selected_environment(const std::filesystem::path& data_dir) {
  const auto file = data_dir / kSettingsFileName;
  auto text = util::read_bounded_file(file, kSettingsFileLimit);
  if (!text) {
    // No file is the normal first start; anything else at the path is worth a line in the log.
    if (!text.error().missing())
      log::get(log::kLib)->warn("settings: cannot read {}: {}", file.string(), text.error().message());
    return Environment::Production;
  }

  // A repeated "environment" makes the file invalid; the parser would otherwise keep the last one.
  int environment_keys = 0;
  auto count_keys = [&](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    if (event == nlohmann::ordered_json::parse_event_t::key && depth == 1 && parsed == "environment")
      ++environment_keys;
    return true;
  };
  auto document = util::parse_json(*text, count_keys);
  if (document.is_discarded() || !document.is_object() || environment_keys != 1) return Environment::Production;
  auto value = document.find("environment");
  if (value == document.end() || !value->is_string()) return Environment::Production;
  return environment_from_name(value->get_ref<const std::string&>()).value_or(Environment::Production);
}

std::string settings_text(Environment environment) {
  nlohmann::ordered_json record = {{"environment", environment_name(environment)}};
  return record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::expected<void, std::string> save_settings(const std::filesystem::path& settings_file, Environment environment) {
  // The system's text alone ("Is a directory"): it is what the log line of a failed switch shows.
  if (auto made = util::make_directories(settings_file.parent_path()); !made)
    return std::unexpected(made.error().description());
  const util::AtomicWriteOptions options{.extension = "json.tmp", .mode = 0644};
  if (auto written = util::write_file_atomically(settings_file, settings_text(environment), options); !written)
    return std::unexpected(written.error().description());
  return {};
}

}  // namespace kestrin::config
