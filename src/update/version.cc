/*
 * Reads a release version strictly, so that each version has exactly one spelling.
 */
#include "update/version.h"

#include <charconv>

namespace kestrin::update {

std::optional<Version> parse_version(std::string_view text) {
  std::uint32_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    std::size_t end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(0, end);
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    if (error != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace kestrin::update
