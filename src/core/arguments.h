#pragma once
// Declared command arguments and their decoding from the page's argument object.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/outcome.h"

namespace kestrin::core {

/// Checks one argument's value; returns the decoder's message when the value has the wrong type or shape.
using ArgCheck = std::function<std::optional<std::string>(const Json&)>;

enum class Presence { Required, Optional };

struct ArgSpec {
  std::string name;
  Presence presence;
  ArgCheck check;
};

/// Describes a JSON value the way decoder messages name it: integer `5`, string "x", map, ...
std::string describe_unexpected(const Json& value);
/// "invalid type: <what was found>, expected <expected>".
std::string invalid_type(const Json& value, std::string_view expected);

namespace arg {
ArgSpec string(std::string name, Presence presence = Presence::Required);
ArgSpec boolean(std::string name, Presence presence = Presence::Required);
/// An unsigned integer no larger than `max`.
ArgSpec unsigned_int(std::string name, std::uint64_t max, Presence presence = Presence::Required);
ArgSpec object(std::string name, Presence presence = Presence::Required);
ArgSpec any(std::string name, Presence presence = Presence::Required);
ArgSpec channel(std::string name);
ArgSpec custom(std::string name, Presence presence, ArgCheck check);
}  // namespace arg

/// Decoded arguments of one call. Only declared arguments are looked at; a null optional reads as absent.
class Args {
 public:
  /// Made when the call arrives (on the main thread), so its channels belong to the page that made the call
  /// even when the handler runs later on the pool.
  Args(Json object, platform::ChannelSink& sink)
      : object_(std::move(object)), sink_(&sink), page_(sink.current_page()) {}

  /// Whether the argument is present and not null.
  bool has(std::string_view name) const;
  /// The argument's JSON value, or null when absent.
  const Json& json(std::string_view name) const;
  std::string string(std::string_view name) const;
  std::optional<std::string> optional_string(std::string_view name) const;
  bool boolean(std::string_view name, bool fallback = false) const;
  std::uint64_t unsigned_int(std::string_view name) const;
  Channel channel(std::string_view name) const;

 private:
  Json object_;
  platform::ChannelSink* sink_;
  std::uint64_t page_;
};

/// Validates `args` against `specs`: the plain message the call is rejected with, or nothing.
std::optional<std::string> validate_args(std::string_view command, const std::vector<ArgSpec>& specs, const Json& args);

}  // namespace kestrin::core
