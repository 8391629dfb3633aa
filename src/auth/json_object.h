#pragma once
// Reading JSON objects whose members must not repeat.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrin::auth {

/// `text` parsed as a JSON object; nullopt when it is not JSON, not an object, or repeats one of its own
/// members (the parser would otherwise silently keep the last one).
std::optional<nlohmann::ordered_json> parse_object_without_repeats(std::string_view text);

}  // namespace kestrin::auth
