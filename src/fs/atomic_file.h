#pragma once
// Replacing a file atomically: the content goes to a temporary sibling that is then renamed over the target,
// so a reader sees the old file or the new one, never a part. Every file the host writes goes through here.
#include <sys/types.h>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/sys_error.h"

namespace kestrin::util {

/// How the temporary sibling is named.
enum class TemporaryName {
  /// The target's extension replaced by `extension` ("settings.json" -> "settings.json.tmp" for "json.tmp").
  ReplaceExtension,
  /// Hidden and per process: "." + the target's name + ".kestrin-" + the process id + ".tmp".
  HiddenPerProcess,
  /// Hidden and per process, without the program's name: "." + the target's name + "." + the process id + ".tmp".
  HiddenWithProcessId,
};

struct AtomicWriteOptions {
  TemporaryName temporary = TemporaryName::ReplaceExtension;
  std::string_view extension = "tmp";  // with ReplaceExtension; a leading dot is optional
  /// The new file's exact permission bits; without them it gets 0666 less the umask.
  std::optional<mode_t> mode;
  /// An existing target's permission bits win over `mode`, so an overwrite keeps them.
  bool keep_target_mode = false;
  /// Flush the content to the disk before the rename, so that a crash cannot leave an empty file behind.
  bool sync = true;
  /// Also flush the folder after the rename, so that the new name itself survives a crash.
  bool sync_folder = false;
};

/// The temporary sibling `write_file_atomically` uses for `target`.
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& target,
                                                   const AtomicWriteOptions& options);

/// Writes `contents` to a new temporary sibling of `target` (whatever was at that name is removed first, and
/// the new file is created exclusively, never through a link) and renames it over `target`. On failure the
/// temporary file is removed and `target` is untouched; the error names the call that failed.
[[nodiscard]] SysResult<void> write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                                                    const AtomicWriteOptions& options);

/// The same within the open folder `dir` (any descriptor of it, O_PATH too): the temporary file and the
/// rename never leave that folder, whatever happens to the folder's path meanwhile. `name` is a plain name.
[[nodiscard]] SysResult<void> write_file_atomically_at(int dir, std::string_view name, std::string_view contents,
                                                       const AtomicWriteOptions& options);

/// Creates `folder` and its missing ancestors (0777 less the umask); an existing folder is success.
[[nodiscard]] SysResult<void> make_directories(const std::filesystem::path& folder);

}  // namespace kestrin::util
