#pragma once
// Release versions: three dot-separated numbers ("1.4.0"), compared number by number.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::update {

struct Version {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

/// The version written as "MAJOR.MINOR.PATCH" (decimal, no sign, no leading zeros but "0"); nothing otherwise.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

}  // namespace kestrin::update
