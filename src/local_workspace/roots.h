#pragma once
// Workspace roots and path confinement: every path the page sends becomes a path on disk inside the
// workspace root, or a HostError.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "approved_folders/folders_registry.h"
#include "local_workspace/host_error.h"
#include "util/handle.h"

namespace kestrin::local_workspace {

/// What a command does with its root.
enum class RootUse : std::uint8_t {
  /// File work: the root is opened as it is checked.
  Files,
  /// The root only names things the host keeps (terminals after their open): checked by its path alone,
  /// without a descriptor, so that a host out of descriptors can still close terminals to free some.
  Name,
};

class WorkspaceRoot;

/// Validates a root against the approved folders, holding the registry lock throughout so that a folder
/// removed from the registry and a root check never interleave. Only a missing name is "not found"; any other
/// failed call is reported as itself (a 500 naming the call and the system's text).
[[nodiscard]] Result<WorkspaceRoot> check_root(approved_folders::FolderRegistry& registry, const std::string& root_text,
                                               RootUse use = RootUse::Files);

/// The canonical absolute path of a directory inside an approved folder (links resolved, no "." or "..",
/// no trailing separator), and that directory opened as it was checked. Only check_root makes one; it lives
/// for one command call. File work reaches paths from the open directory (open_in_root), so a folder swapped
/// for a link after a check cannot lead the work outside.
class WorkspaceRoot {
 public:
  [[nodiscard]] const std::string& path() const { return path_; }
  /// The root directory (O_PATH); -1 for a root checked for RootUse::Name.
  [[nodiscard]] int dir() const { return dir_->get(); }

 private:
  friend Result<WorkspaceRoot> check_root(approved_folders::FolderRegistry& registry, const std::string& root_text,
                                          RootUse use);
  WorkspaceRoot(std::string path, util::Fd dir)
      : path_(std::move(path)), dir_(std::make_shared<const util::Fd>(std::move(dir))) {}
  std::string path_;
  std::shared_ptr<const util::Fd> dir_;  // shared: a checked root may be copied within its call
};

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

/// A resolved path (one of the resolvers' results) relative to the root: "" for the root itself.
[[nodiscard]] std::string_view below_root(const WorkspaceRoot& root, std::string_view resolved);
/// Opens a resolved path from the root directory with open(2) `flags`, following no link: the path as it was
/// resolved, or a failure. A path that now leads through a link (swapped after it was resolved) is
/// "outside the folder"; other failures are io_error with the path text.
[[nodiscard]] Result<util::Fd> open_in_root(const WorkspaceRoot& root, std::string_view resolved, int flags,
                                            std::string_view path_text);
/// The folder of a resolved path, opened (O_PATH) from the root like open_in_root, created with its missing
/// ancestors when `create` is set; with the entry's last name.
struct EntryFolder {
  util::Fd dir;
  std::string name;
};
[[nodiscard]] Result<EntryFolder> open_entry_folder(const WorkspaceRoot& root, std::string_view resolved,
                                                    std::string_view path_text, bool create);
/// The error of a descriptor-based file operation on `path_text`: a link met where the resolved path had
/// none is "outside the folder", everything else io_error.
[[nodiscard]] HostError confined_error(std::string_view path_text, const util::SysError& error);

/// The parent of a normalised absolute path ("/" for "/a"); nothing for "/".
[[nodiscard]] std::optional<std::string_view> parent_of(std::string_view path);
/// The last name of a normalised absolute path; empty for "/".
[[nodiscard]] std::string_view last_name(std::string_view path);

}  // namespace kestrin::local_workspace
