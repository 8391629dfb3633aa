#include "config/settings.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/atomic_file.h"

namespace kestrin::config {

Environment load_selected_environment(const std::filesystem::path& data_dir) {
  std::ifstream file(data_dir / kSettingsFileName, std::ios::binary);
  if (!file) return Environment::Production;
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) return Environment::Production;

  // A repeated "environment" makes the file invalid; the parser would otherwise keep the last one.
  int environment_keys = 0;
  auto count_keys = [&](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    if (event == nlohmann::ordered_json::parse_event_t::key && depth == 1 && parsed == "environment") ++environment_keys;
    return true;
  };
  auto document = nlohmann::ordered_json::parse(text.str(), count_keys, false);
  if (document.is_discarded() || !document.is_object() || environment_keys != 1) return Environment::Production;
  const auto& value = document["environment"];
  if (!value.is_string()) return Environment::Production;
  return environment_from_name(value.get_ref<const std::string&>()).value_or(Environment::Production);
}

std::string settings_text(Environment environment) {
  nlohmann::ordered_json record = {{"environment", environment_name(environment)}};
  return record.dump(2) + "\n";
}

std::expected<void, std::string> save_settings(const std::filesystem::path& settings_file, Environment environment) {
  std::error_code ec;
  std::filesystem::create_directories(settings_file.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return util::replace_file(settings_file, util::sibling_with_extension(settings_file, ".json.tmp"),
                            settings_text(environment));
}

}  // namespace kestrin::config
