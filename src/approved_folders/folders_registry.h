#pragma once
// The folders the user approved for local runs, kept in "local-folders.json" in the data folder. Every
// question of the form "may the page touch this folder?" is answered here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/sys_error.h"

namespace kestrin::approved_folders {

inline constexpr const char* kFoldersFileName = "local-folders.json";
/// A registry file larger than this is not read: thousands of folders fit well within it.
inline constexpr std::uint64_t kFoldersFileLimit = 4 * 1024 * 1024;

enum class ApprovalMode { Manual, Auto };

/// "manual" or "auto".
[[nodiscard]] std::string_view approval_mode_name(ApprovalMode mode);
[[nodiscard]] std::optional<ApprovalMode> approval_mode_from_name(std::string_view name);

/// One approved folder.
struct LocalFolder {
  std::string path;  // absolute; canonical for folders added by this host
  std::string name;  // display name, valid UTF-8
  ApprovalMode approval_mode = ApprovalMode::Manual;
  std::uint64_t last_used_at = 0;  // milliseconds since the Unix epoch; 0 when unknown

  /// {"path", "name", "approvalMode", "lastUsedAt"} in that order. Invalid UTF-8 in the path becomes U+FFFD.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  bool operator==(const LocalFolder&) const = default;
};

/// The canonical absolute form of `path` (every symbolic link resolved), or why it has none.
[[nodiscard]] util::SysResult<std::string> canonicalize(const std::string& path);
/// The display name of a folder: its last component with invalid UTF-8 replaced, or the whole path when
/// it has none (the root folder).
[[nodiscard]] std::string folder_display_name(std::string_view path);
/// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
[[nodiscard]] std::uint64_t now_millis();

/// The registry file's contents in either stored form (objects, or the earlier list of path strings);
/// nothing when it is in neither.
[[nodiscard]] std::optional<std::vector<LocalFolder>> parse_folders_file(std::string_view text);
/// The registry file's text: the objects form, two-space indented, no final line feed. Nothing when a path
/// is not valid UTF-8 (such a list is not written at all).
[[nodiscard]] std::optional<std::string> folders_file_text(const std::vector<LocalFolder>& folders);

/// The approved-folder registry. One lock guards the list and the file writes; every operation runs with it
/// held, either through the convenience methods or through a `Locked` view that callers keep while they do
/// work that must not interleave with a change of the list (the workspace root check).
class FolderRegistry {
 public:
  /// Loads the registry file; a missing, unreadable or malformed file gives an empty registry (anything but a
  /// missing file or bad content is logged). Never writes.
  [[nodiscard]] static std::shared_ptr<FolderRegistry> load(std::filesystem::path file);

  /// The registry with its lock held for as long as this object lives.
  class Locked {
   public:
    /// Records a chosen folder: the existing entry (with a new lastUsedAt) or a new "manual" one. Nothing
    /// when the path does not resolve to a folder.
    [[nodiscard]] std::optional<LocalFolder> remember(const std::string& path);
    /// Whether the path resolves to a folder inside (or equal to) an approved one.
    [[nodiscard]] bool is_approved(const std::string& path) const;
    /// The same for a path that is already canonical (as canonicalize gives it), taken as it stands.
    [[nodiscard]] bool is_approved_canonical(std::string_view canonical) const;
    /// Records the use of the innermost approved folder holding the path.
    void touch(const std::string& path);
    /// Every entry, most recently used first, then by name.
    [[nodiscard]] std::vector<LocalFolder> list() const;
    /// Removes every entry equal to the resolved path; whether anything was removed.
    [[nodiscard]] bool forget(const std::string& path);
    /// Sets the approval mode of the entry equal to the resolved path; nothing when there is none.
    [[nodiscard]] std::optional<LocalFolder> set_approval(const std::string& path, ApprovalMode mode);
    /// The entries in stored order.
    [[nodiscard]] const std::vector<LocalFolder>& entries() const { return registry_.folders_; }

   private:
    friend class FolderRegistry;
    explicit Locked(FolderRegistry& registry) : registry_(registry), guard_(registry.lock_) {}
    void save() const;
    FolderRegistry& registry_;
    std::unique_lock<std::mutex> guard_;
  };

  [[nodiscard]] Locked lock() { return Locked(*this); }
  [[nodiscard]] bool is_approved(const std::string& path) { return lock().is_approved(path); }
  void touch(const std::string& path) { lock().touch(path); }
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

  FolderRegistry(std::filesystem::path file, std::vector<LocalFolder> folders)
      : file_(std::move(file)), folders_(std::move(folders)) {}

 private:
  std::mutex lock_;
  const std::filesystem::path file_;
  std::vector<LocalFolder> folders_;  // under lock_, in order of registration
};

}  // namespace kestrin::approved_folders
