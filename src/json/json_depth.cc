#include "json/json_depth.h"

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

namespace {

// The parser leaves a member whose value it was told to leave out in place as a discarded value; it goes here.
// Recurses at most as deep as the document, which the limit bounds.
void remove_discarded(nlohmann::json& value) {
  if (!value.is_structured()) return;
  for (auto it = value.begin(); it != value.end();) {
    if (it->is_discarded()) {
      it = value.erase(it);
    } else {
      remove_discarded(*it);
      ++it;
    }
  }
}

}  // namespace

nlohmann::json parse_json_pruned(std::string_view text, std::size_t limit) {
  if (text.find('\0') != std::string_view::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
  // The parser itself keeps its own stack; refusing a container at its start keeps everything inside it out
  // of the document, and the parser removes the member or element that would have held it.
  auto within_limit = [limit](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    bool opens = event == Event::object_start || event == Event::array_start;
    return !opens || static_cast<std::size_t>(depth) < limit;
  };
  auto document = nlohmann::json::parse(text, within_limit, false);
  remove_discarded(document);
  return document;
}

}  // namespace kestrin::util
