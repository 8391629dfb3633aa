#include "core/call_text.h"

#include <set>
#include <vector>

#include "json/json_depth.h"

namespace kestrin::core {

ParsedCall parse_call_text(std::string_view text, std::string_view args_member) {
  using Event = Json::parse_event_t;
  // One frame per open array or object: the member it is the value of ("" inside an array) and, for an object,
  // the names seen so far.
  struct Frame {
    std::string name;
    std::set<std::string, std::less<>> keys;
    std::string last_key;
  };
  std::vector<Frame> open;
  ParsedCall parsed;
  // Depth, in open frames, of an argument's object, and how its ancestors are named.
  const std::size_t argument_depth = args_member.empty() ? 2 : 3;
  auto is_argument_object = [&] {
    if (open.size() != argument_depth) return false;
    return args_member.empty() || open[1].name == args_member;
  };
  auto note = [&](int, Event event, Json& value) {
    switch (event) {
      case Event::object_start:
      case Event::array_start: open.push_back({open.empty() ? std::string() : open.back().last_key, {}, {}}); break;
      case Event::object_end:
      case Event::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Event::key: {
        if (open.empty()) break;
        auto& frame = open.back();
        frame.last_key = value.get<std::string>();
        if (!frame.keys.insert(frame.last_key).second && is_argument_object())
          parsed.repeated[frame.name].push_back(frame.last_key);
        break;
      }
      case Event::value: break;
    }
    return true;
  };
  parsed.document = util::parse_json(text, note);
  return parsed;
}

}  // namespace kestrin::core
