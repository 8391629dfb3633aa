#pragma once
// The explorer's folder listing: a breadth-first walk, sorted per folder, capped and paged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.h"
#include "local_workspace/roots.h"

namespace kestrin::local_workspace {

inline constexpr std::size_t kTreeEntryCap = 20'000;
inline constexpr std::size_t kTreePageSize = 5'000;
inline constexpr unsigned kTreeMaxDepth = 3;

/// Folders listed but never descended into; exact, case-sensitive names.
inline constexpr std::string_view kHeavyDirectoryNames[] = {"node_modules", ".venv", ".next", "target",
                                                            "vendor",       "dist",  "build"};
[[nodiscard]] bool is_heavy_directory_name(std::string_view name);

/// Whether an entry is hidden from listings and watching: a component of its path below the root is ".git",
/// ".scratch" or ".attachments", or two adjacent components are ".pellaton" then "skills". A path outside
/// the root is not excluded. Both paths are normalised absolute paths.
[[nodiscard]] bool is_excluded(std::string_view root, std::string_view path);

/// The name comparison of listings: case-insensitive (full Unicode lower-casing), runs of digits compared as
/// numbers and sorted before text. Negative, zero or positive like strcmp.
[[nodiscard]] int natural_compare(std::string_view a, std::string_view b);
[[nodiscard]] inline bool natural_order(std::string_view a, std::string_view b) { return natural_compare(a, b) < 0; }

/// One page of the tree under `path_text` as JSON text: {"path", "entries", "cursor"?, "truncated"}. `depth`
/// is the requested depth (absent, 0 or above 3 are brought into 1..3); `cursor` the index of the page's first
/// entry.
[[nodiscard]] Result<core::JsonText> list_tree(const WorkspaceRoot& root, std::string_view path_text,
                                               std::optional<std::uint64_t> depth,
                                               const std::optional<std::string>& cursor);

}  // namespace kestrin::local_workspace
