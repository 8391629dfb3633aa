#pragma once
// Opening a path below a folder descriptor so that the open itself cannot leave the folder: every component is
// looked up from the descriptor and no symbolic link is followed on the way. A path that was checked and then
// swapped for a link (by a rename race) fails here instead of reaching outside.
#include <sys/types.h>
#include <string_view>

#include "util/handle.h"
#include "util/sys_error.h"

namespace kestrin::util {

/// Opens `relative` below the folder `dir` with open(2) `flags` (O_CLOEXEC is always added) and `mode`.
/// `relative` is a path of plain names ("a/b/c"; "" or "." is `dir` itself); an absolute path or a ".."
/// fails with EXDEV, a symbolic link anywhere on the path (the last name included) with ELOOP. Uses openat2
/// and falls back to a walk one name at a time where the kernel lacks it.
[[nodiscard]] SysResult<Fd> open_beneath(int dir, std::string_view relative, int flags, mode_t mode = 0);

/// Opens the folder `relative` below `dir` (O_PATH), creating it and its missing ancestors (0777 less the umask)
/// one name at a time below the folder found so far; an existing folder is success. A file in the folder's
/// place fails with EEXIST, one on the way with ENOTDIR, a link anywhere with ELOOP.
[[nodiscard]] SysResult<Fd> make_directories_beneath(int dir, std::string_view relative);

/// Opens an absolute path that must hold no symbolic link at all (a canonical path), with the same flags and
/// failures as open_beneath: a link swapped in after the path was canonicalised fails with ELOOP.
[[nodiscard]] SysResult<Fd> open_without_links(std::string_view absolute, int flags);

/// Whether an open_beneath or open_without_links failure means the path now leads through a link or out of
/// the folder: the path changed after it was checked.
[[nodiscard]] inline bool is_escape(int code) { return code == ELOOP || code == EXDEV; }

/// Which lookup open_beneath uses; the walk is what kernels without openat2 get, selectable for tests.
enum class BeneathLookup { Automatic, ComponentWalk };
void set_beneath_lookup(BeneathLookup lookup);

}  // namespace kestrin::util
