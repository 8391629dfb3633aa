#include "util/json_depth.h"

namespace kestrin::util {

bool json_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

nlohmann::ordered_json parse_json(std::string_view text, nlohmann::ordered_json::parser_callback_t callback) {
  // The parser takes a NUL byte for the end of the text and would ignore whatever follows it; JSON text never
  // holds one (inside strings it is escaped), so such text is refused whole.
  if (!json_depth_within(text) || text.find('\0') != std::string_view::npos)
    return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  return nlohmann::ordered_json::parse(text, std::move(callback), false);
}

}  // namespace kestrin::util
