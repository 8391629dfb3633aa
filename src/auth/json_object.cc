/*
 * Parses JSON while watching the parser's events, so that a member repeated in the outermost
 * object is noticed before the later value replaces the earlier one.
 */
#include "auth/json_object.h"

#include <set>
#include <string>
#include <vector>

#include "json/json_depth.h"

namespace kestrin::auth {

std::optional<nlohmann::ordered_json> parse_object_without_repeats(std::string_view text) {
  using Event = nlohmann::ordered_json::parse_event_t;
  // One set of member names per open container; arrays get an unused set so the stack stays aligned.
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  auto check = [&](int depth, Event event, nlohmann::ordered_json& parsed) {
    switch (event) {
      case Event::object_start:
      case Event::array_start: open.emplace_back(); break;
      case Event::object_end:
      case Event::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Event::key:
        // Depth 1 means the outermost object's own keys: {"a":1,"a":2} is refused, while
        // {"x":{"a":1,"a":2}} passes.
        if (depth == 1 && !open.empty() && !open.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      case Event::value: break;
    }
    // Returning true keeps every element; a repeat is only noted here and rejected after the
    // parse.
    return true;
  };
  auto document = util::parse_json(text, check);
  if (document.is_discarded() || !document.is_object() || repeated) return std::nullopt;
  return document;
}

}  // namespace kestrin::auth
