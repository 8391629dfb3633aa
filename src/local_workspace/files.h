#pragma once
// File operations of the editor and the explorer, each confined to a workspace root.
#include <sys/stat.h>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/outcome.h"
#include "local_workspace/roots.h"

namespace kestrin::local_workspace {

inline constexpr std::uint64_t kTextReadLimit = 5 * kMebibyte;
inline constexpr std::uint64_t kTextWriteLimit = 5 * kMebibyte;
inline constexpr std::uint64_t kTransferLimit = 90 * kMebibyte;
inline constexpr std::size_t kBinarySniffBytes = 8192;

/// The version tag of a file: "\"<mtime in ns since 1970>-<size>\"" (a time before 1970 counts as 0).
[[nodiscard]] std::string compute_etag(const struct stat& status);

/// The whole file as text ({"text","etag","size"}) or, for large, binary or non-UTF-8 files,
/// {"tooLarge": true, "size", "binary"}.
[[nodiscard]] Result<nlohmann::ordered_json> read_file(const WorkspaceRoot& root, std::string_view path_text);
/// Saves text, refusing to overwrite unless `etag` names the current version; the new etag.
[[nodiscard]] Result<std::string> write_file(const WorkspaceRoot& root, std::string_view path_text,
                                             std::string_view text, const std::optional<std::string>& etag);
/// Replaces the target (a resolved path) with `bytes` through a hidden temporary sibling and a rename, in the
/// target's folder opened from the root (missing folders are made); an existing target's mode is kept. The target is
/// untouched when anything fails. Returns the target's new status.
[[nodiscard]] Result<struct stat> atomic_write(const WorkspaceRoot& root, const std::string& target,
                                               std::span<const std::uint8_t> bytes, std::string_view path_text);
[[nodiscard]] Result<void> make_directory(const WorkspaceRoot& root, std::string_view path_text);
[[nodiscard]] Result<void> remove_entry(const WorkspaceRoot& root, std::string_view path_text, bool recursive);
[[nodiscard]] Result<void> rename_entry(const WorkspaceRoot& root, std::string_view from_text, std::string_view to_text,
                                        bool overwrite);
/// Stores an uploaded body (no etag check); the new etag.
[[nodiscard]] Result<std::string> upload_file(const WorkspaceRoot& root, std::string_view path_text,
                                              std::span<const std::uint8_t> body);
/// The file's bytes, read once into the returned buffer.
[[nodiscard]] Result<core::Bytes> download_file(const WorkspaceRoot& root, std::string_view path_text);

}  // namespace kestrin::local_workspace
