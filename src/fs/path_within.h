#pragma once
// Component-wise path comparison: the one answer to "does this path lie inside that folder?".
#include <string_view>
#include <vector>

namespace kestrin::util {

/// The components of a path as the system compares them: "/" for an absolute path, then each name.
/// Repeated separators, a trailing separator and "." components do not count; ".." is kept as a name (no
/// file is consulted).
[[nodiscard]] std::vector<std::string_view> path_components(std::string_view path);

/// Whether `path` lies inside `folder` or is `folder` itself, comparing whole components: "/a/bc" is not
/// inside "/a/b", and "/a/b/" is "/a/b". An empty `folder` holds nothing. Purely lexical: links are not followed.
[[nodiscard]] bool path_within(std::string_view path, std::string_view folder) noexcept;

/// Whether two paths have the same components ("/a//b/" and "/a/b").
[[nodiscard]] bool paths_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace kestrin::util
