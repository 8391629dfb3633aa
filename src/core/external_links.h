#pragma once
// Web links the page asks the host to open in the user's browser.
#include <expected>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace kestrin::core {

inline constexpr std::string_view kOnlyWebLinks = "only http(s) links can be opened";

/// The normalised form of an absolute http(s) address (scheme and host in lower case, an empty path as "/");
/// kOnlyWebLinks for anything else.
[[nodiscard]] std::expected<std::string, std::string> web_link(std::string_view text);

/// Hands the normalised address to the system's default handler; the opener's error text on failure.
[[nodiscard]] std::expected<void, std::string> open_external(platform::Shell& shell, std::string_view text);

}  // namespace kestrin::core
