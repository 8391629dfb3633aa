#pragma once
// Workspace roots and path confinement: every path the page sends becomes a path on disk inside the
// workspace root, or a HostError.
#include <string>
#include <string_view>

#include "local_runtime/folders_registry.h"
#include "local_workspace/host_error.h"

namespace kestrin::local_workspace {

/// The canonical absolute path of a directory inside an approved folder (links resolved, no "." or "..",
/// no trailing separator). Only check_root makes one; it lives for one command call.
class WorkspaceRoot {
 public:
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  friend Result<WorkspaceRoot> check_root(local_runtime::FolderRegistry& registry, const std::string& root_text);
  explicit WorkspaceRoot(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

/// Validates a root against the approved folders, holding the registry lock throughout so that a folder
/// removed from the registry and a root check never interleave.
[[nodiscard]] Result<WorkspaceRoot> check_root(local_runtime::FolderRegistry& registry, const std::string& root_text);

/// The absolute path with "." components, repeated and trailing separators removed; refuses relative
/// paths, any "..", and paths outside the root. Touches no file.
[[nodiscard]] Result<std::string> normalize_lexically(const WorkspaceRoot& root, std::string_view path_text);
/// The canonical path of an existing entry inside the root (links followed).
[[nodiscard]] Result<std::string> resolve_existing(const WorkspaceRoot& root, std::string_view path_text);
/// Where an entry may be created or replaced: the canonical deepest existing ancestor plus the missing names.
[[nodiscard]] Result<std::string> resolve_for_create(const WorkspaceRoot& root, std::string_view path_text);
/// An existing entry that is itself changed (removed or moved): the canonical parent joined with the last
/// name, which is not followed when it is a link. Never the root itself.
[[nodiscard]] Result<std::string> resolve_entry(const WorkspaceRoot& root, std::string_view path_text);

/// The parent of a normalised absolute path ("/" for "/a"); nothing for "/".
[[nodiscard]] std::optional<std::string_view> parent_of(std::string_view path);
/// The last name of a normalised absolute path; empty for "/".
[[nodiscard]] std::string_view last_name(std::string_view path);

}  // namespace kestrin::local_workspace
