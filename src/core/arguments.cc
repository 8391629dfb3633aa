/*
 * Checks and decodes command arguments in two stages. The factories in arg build specs whose check
 * returns a message or nothing, and validate_args runs those checks over a call's JSON object. The
 * getters of Args then read values without checking their types again, so they rely on
 * validate_args having accepted the same object against specs that match the getters used.
 */
#include "core/arguments.h"

#include <fmt/format.h>

namespace kestrin::core {

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    // Unsigned and signed storage are read separately because a value above the signed 64-bit
    // maximum fits only the former, and a negative one only the latter.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

namespace arg {

ArgSpec custom(std::string name, Presence presence, ArgCheck check) {
  return ArgSpec{std::move(name), presence, std::move(check)};
}

ArgSpec string(std::string name, Presence presence) {
  return custom(std::move(name), presence, [](const Json& v) -> std::optional<std::string> {
    if (v.is_string()) return std::nullopt;
    return invalid_type(v, "a string");
  });
}

ArgSpec boolean(std::string name, Presence presence) {
  return custom(std::move(name), presence, [](const Json& v) -> std::optional<std::string> {
    if (v.is_boolean()) return std::nullopt;
    return invalid_type(v, "a boolean");
  });
}

ArgSpec unsigned_int(std::string name, std::uint64_t max, Presence presence) {
  return custom(std::move(name), presence, [max](const Json& v) -> std::optional<std::string> {
    const std::string expected = fmt::format("an integer from 0 to {}", max);
    // Values built in-process may carry a non-negative number as a signed integer.
    if (v.is_number_integer()) {
      // The sign is tested before the cast, since -1 cast to unsigned would become a huge number.
      // With max 10, a -1 is rejected as "invalid value: integer `-1`, expected an integer from 0
      // to 10". A floating point number is refused as an invalid type, even when it is whole.
      bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() <= max
                                             : v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
      if (in_range) return std::nullopt;
      return fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected);
    }
    return invalid_type(v, expected);
  });
}

ArgSpec object(std::string name, Presence presence) {
  return custom(std::move(name), presence, [](const Json& v) -> std::optional<std::string> {
    if (v.is_object()) return std::nullopt;
    return invalid_type(v, "a map");
  });
}

// Checks presence alone: a required argument of this kind may be null, and Args::has then reports
// it as absent.
ArgSpec any(std::string name, Presence presence) {
  return custom(std::move(name), presence, [](const Json&) -> std::optional<std::string> { return std::nullopt; });
}

// Uses the same parser as Args::channel, which dereferences the parsed result without a test and
// so depends on this check having passed.
ArgSpec channel(std::string name) {
  return custom(std::move(name), Presence::Required, [](const Json& v) -> std::optional<std::string> {
    if (v.is_string() && Channel::parse_wire_form(v.get_ref<const std::string&>())) return std::nullopt;
    return fmt::format("invalid channel value {}, expected a string in the `__CHANNEL__:ID` format",
                       v.is_string() ? v.dump() : describe_unexpected(v));
  });
}

}  // namespace arg

// Works in the order of the specs and stops at the first problem. Members without a spec are
// ignored.
std::optional<std::string> validate_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                         const Json& args) {
  static const Json empty = Json::object();
  // Arguments that are not an object count as an empty one, so such a call passes when no argument
  // is required.
  const Json& object = args.is_object() ? args : empty;
  for (const auto& spec : specs) {
    auto found = object.find(spec.name);
    // Null stands for absent only when the argument is optional. A required string given as null
    // reaches its check and yields "invalid type: null, expected a string", not the missing key
    // message.
    bool absent = found == object.end() || (spec.presence == Presence::Optional && found->is_null());
    if (absent) {
      if (spec.presence == Presence::Required)
        return fmt::format("command {} missing required key {}", command, spec.name);
      continue;
    }
    if (auto problem = spec.check(*found))
      return fmt::format("invalid args `{}` for command `{}`: {}", spec.name, command, *problem);
  }
  return std::nullopt;
}

bool Args::has(std::string_view name) const {
  auto found = object_.find(name);
  return found != object_.end() && !found->is_null();
}

// The reference points into this object or to a shared static null, so it must not be kept longer
// than the Args.
const Json& Args::json(std::string_view name) const {
  static const Json null_value;
  auto found = object_.find(name);
  return found == object_.end() ? null_value : *found;
}

std::string Args::string(std::string_view name) const { return json(name).get<std::string>(); }

std::optional<std::string> Args::optional_string(std::string_view name) const {
  if (!has(name)) return std::nullopt;
  return json(name).get<std::string>();
}

bool Args::boolean(std::string_view name, bool fallback) const {
  return has(name) ? json(name).get<bool>() : fallback;
}

std::uint64_t Args::unsigned_int(std::string_view name) const { return json(name).get<std::uint64_t>(); }

// The channel keeps a pointer to the sink, so the sink must outlive every channel made here.
Channel Args::channel(std::string_view name) const {
  return Channel(*Channel::parse_wire_form(json(name).get_ref<const std::string&>()), page_, *sink_);
}

}  // namespace kestrin::core
