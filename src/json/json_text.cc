/*
 * Writes JSON text onto the end of a string the caller owns, without a document per piece. Strings
 * go through one escaper that takes well-formed UTF-8 for granted, so the ways into it check the
 * bytes, repair them first or leave that to the caller. Whole values are walked recursively, and
 * what the walk does not write itself goes to the library's own writer.
 */
#include "json/json_text.h"

#include <charconv>
#include <utility>

#include "url/utf8.h"

namespace kestrin::util {
namespace {

// Appends well-formed UTF-8 text, escaped, without quotes.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Plain bytes are passed over and copied as one run when a byte needing an escape turns up:
    // for a"b the run a goes out, then the escape, and plain_from points at b. Bytes from 0x80 up
    // stay as they are.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(plain_from));
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
  if (is_valid_utf8(bytes))
    append_json_string_of_utf8(out, bytes);
  else
    append_json_string_of_utf8(out, utf8_lossy(bytes));
}

void append_json_string_of_utf8(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

template <typename Number>
void append_number(std::string& out, Number value) {
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so the
  // number always fits and the error can be ignored.
  char digits[24];
  auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value);
  (void)error;
  out.append(digits, end);
}

// A string is written here only when it is well-formed UTF-8; dump_json replaces what is not, its own way.
bool append_string(std::string& out, const std::string& text) {
  if (!is_valid_utf8(text)) return false;
  append_json_string_of_utf8(out, text);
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
      // A refused string has appended nothing yet, so dump_json below can write it whole.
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
      // An ill-formed name may turn up after earlier members were written; cutting back to this
      // mark removes them and keeps what out held before the object.
      const std::size_t mark = out.size();
      out.push_back('{');
      bool first = true;
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (!std::exchange(first, false)) out.push_back(',');
        if (!append_string(out, member.key())) {
          out.resize(mark);  // the whole object the way dump_json writes it
          out.append(dump_json(value));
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
  out.append(dump_json(value));
}

}  // namespace kestrin::util
