#pragma once
// Reading a folder's entries straight from its descriptor with getdents64, in large batches: opendir would
// add an fstat, an fcntl and a buffer allocation for every folder of a walk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

namespace kestrin::util {

/// One entry of a folder: its name and its type as a DT_* value. An entry whose file system gave no type
/// has it read without following a link; DT_UNKNOWN remains only when that failed (the entry went away).
struct FolderEntry {
  std::string_view name;
  unsigned char type;
};

/// Calls `visit(const FolderEntry&)` for each entry of the folder open as `fd`, "." and ".." left out, until
/// `visit` returns false. A folder that cannot be read any further ends the listing quietly.
/// Returns false when `visit` stopped it.
template <typename Visit>
bool for_each_folder_entry(int fd, Visit&& visit) {
  alignas(8) char buffer[32768];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) return true;
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat status{};
        if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(status.st_mode);
      }
      if (!visit(FolderEntry{name, type})) return false;
    }
  }
}

}  // namespace kestrin::util
