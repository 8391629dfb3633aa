/*
 * Words the messages for arguments of the wrong type and decodes channel arguments.
 * describe_unexpected names the value found and invalid_type sets it beside what was expected; the
 * channel decoder calls describe_unexpected directly for its own message.
 */
#include "core/command.h"

#include <fmt/format.h>

namespace kestrin::core {

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    // Dumping quotes and escapes the text, and the replace handler keeps invalid UTF-8 from
    // throwing while the message is being built.
    case Json::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::expected<Channel, std::string> ArgDecoder<Channel>::decode(const Json& value, const DecodeContext& context) {
  if (value.is_string())
    if (auto id = Channel::parse_wire_form(value.get_ref<const std::string&>()))
      return Channel(*id, context.channels.current_page(), context.channels);
  // A non-string and a string that does not parse both end here: the number 5 reads as integer
  // `5`, while a string is shown quoted, without the word "string".
  return std::unexpected(fmt::format(
      "invalid channel value {}, expected a string in the `__CHANNEL__:ID` format",
      value.is_string() ? value.dump(-1, ' ', false, Json::error_handler_t::replace) : describe_unexpected(value)));
}

}  // namespace kestrin::core
