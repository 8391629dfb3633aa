#include "headless/json_line.h"

#include <charconv>
#include <utility>

#include "json/json_text.h"
#include "url/utf8.h"

namespace kestrin::headless {
namespace {

template <typename Number>
void append_number(std::string& out, Number value) {
  char digits[24];
  auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value);
  (void)error;
  out.append(digits, end);
}

// A string is written here only when it is well-formed UTF-8; dump_json replaces what is not, its own way.
bool append_string(std::string& out, const std::string& text) {
  if (!util::is_valid_utf8(text)) return false;
  util::append_json_string_of_utf8(out, text);
  return true;
}

}  // namespace

void append_json(std::string& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null: out.append("null"); return;
    case Type::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case Type::number_integer: append_number(out, value.get<std::int64_t>()); return;
    case Type::number_unsigned: append_number(out, value.get<std::uint64_t>()); return;
    case Type::string:
      if (append_string(out, value.get_ref<const std::string&>())) return;
      break;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!std::exchange(first, false)) out.push_back(',');
        append_json(out, element);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      const std::size_t mark = out.size();
      out.push_back('{');
      bool first = true;
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (!std::exchange(first, false)) out.push_back(',');
        if (!append_string(out, member.key())) {
          out.resize(mark);  // the whole object the way dump_json writes it
          out.append(util::dump_json(value));
          return;
        }
        out.push_back(':');
        append_json(out, member.value());
      }
      out.push_back('}');
      return;
    }
    default: break;  // floating point numbers, binary and discarded values are written as dump_json does
  }
  out.append(util::dump_json(value));
}

}  // namespace kestrin::headless
