#pragma once
// The runtime's MCP server file "mcp.json": one global file and one per approved folder. The host checks only
// the file's outer shape, and guards against lost updates with a revision (the SHA-256 of the bytes read).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "approved_folders/folders_registry.h"
#include "core/outcome.h"
#include "util/handle.h"

namespace kestrin::local_runtime {

/// Largest file the commands read or write.
inline constexpr std::uint64_t kMcpFileLimit = 262'144;
/// What opening a missing file writes first.
inline constexpr std::string_view kMcpDefaultContent = "{\n  \"mcpServers\": {}\n}\n";

/// The state of the file: the result of reading and of writing.
struct McpConfig {
  std::string path;  // the file path as text (invalid UTF-8 replaced)
  bool exists = false;
  std::string text;      // "" when the file does not exist
  std::string revision;  // lowercase hex SHA-256 of the bytes; "" when the file does not exist

  /// {"path", "exists", "text", "revision"} in that order.
  [[nodiscard]] core::Json to_json() const;
  bool operator==(const McpConfig&) const = default;
};

/// Why reading or writing failed.
struct McpConfigError {
  enum class Kind { Invalid, Io, Conflict };
  Kind kind = Kind::Invalid;
  std::string message;  // with Invalid and Io
  McpConfig current;    // with Conflict: the file as it is now

  /// {"kind": "invalid"|"io", "message"} or {"kind": "conflict", "current"}.
  [[nodiscard]] core::Json to_json() const;
  bool operator==(const McpConfigError&) const = default;
};

/// The rejection value of a command that failed with `error`.
inline core::Rejection to_rejection(const McpConfigError& error) { return core::Rejection{error.to_json()}; }

/// Lowercase hexadecimal SHA-256 of `bytes`.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

/// Where the file is. A folder's file is reached only from its approved folder, opened when the file was
/// resolved: nothing below that folder on the way to the file (".kestrin", "mcp.json") may be a link, so the
/// commands never read or write outside it. The global file is used by its path.
struct McpFile {
  /// The global file at `path`.
  explicit McpFile(std::filesystem::path global_path) : path(std::move(global_path)) {}
  McpFile(std::filesystem::path shown_path, util::Fd approved_folder)
      : path(std::move(shown_path)), folder(std::move(approved_folder)) {}

  std::filesystem::path path;  // as the page sees it: below the folder as the page gave it, or the global file
  util::Fd folder;             // the approved folder; not set for the global file
};

/// Where the file lives: inside the approved `folder`'s ".kestrin" folder, or globally in KESTRIN_HOME (when set
/// and not empty) or the home folder's ".kestrin". The error is the page's message ("Unknown folder", ...).
[[nodiscard]] std::expected<McpFile, std::string> resolve_mcp_path(const std::optional<std::string>& folder,
                                                                   approved_folders::FolderRegistry& registry);

/// The file's state; a missing file is a state, not an error. A link on the way to a folder's file is an "io"
/// failure.
[[nodiscard]] std::expected<McpConfig, McpConfigError> read_mcp_config(const McpFile& file);

/// Replaces the file with `text` when it still has `revision` ("" for a file expected not to exist); the new
/// state as read back. The text is checked first (a JSON object whose "mcpServers" is an object when present);
/// the file is never left half-written, and an existing file keeps its permission bits (a new one gets 0600).
[[nodiscard]] std::expected<McpConfig, McpConfigError> write_mcp_config(const McpFile& file, std::string_view text,
                                                                        std::string_view revision);

/// Creates the file with the default content when nothing is at the path, so that it can be opened.
[[nodiscard]] std::expected<void, std::string> ensure_mcp_file(const McpFile& file);

}  // namespace kestrin::local_runtime
