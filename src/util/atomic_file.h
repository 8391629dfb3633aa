#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kestrin::util {

/// Writes `contents` to `temporary`, then renames it over `target`. Returns the system's error text on failure;
/// the target is untouched unless the rename succeeded.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              const std::filesystem::path& temporary,
                                              std::string_view contents, mode_t mode = 0644);

/// `target` with its extension replaced by `extension` (settings.json -> settings.json.tmp for "json.tmp").
std::filesystem::path sibling_with_extension(const std::filesystem::path& target, std::string_view extension);

}  // namespace kestrin::util
