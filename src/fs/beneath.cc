#include "fs/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::util {
namespace {

// Cleared once the kernel answers ENOSYS, or by a test that wants the walk.
std::atomic<bool> use_openat2{true};

[[nodiscard]] SysResult<Fd> fail(int code) { return std::unexpected(SysError{"open", code}); }

// openat2 with every link refused; nothing when the kernel lacks the call.
std::optional<SysResult<Fd>> open_with_openat2(int dir, const char* path, int flags, mode_t mode,
                                               std::uint64_t resolve) {
  struct open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | __O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere made the kernel unsure of the lookup; it asks for a retry.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno == ENOSYS) {
      use_openat2.store(false, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (errno != EAGAIN && errno != EINTR) return fail(errno);
  }
  return fail(EAGAIN);
}

// The plain names of a relative path; ".." has none.
std::optional<std::vector<std::string>> names_of(std::string_view relative) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const auto name = relative.substr(start, end - start);
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

// The lookup without openat2: one name at a time from `dir`, each opened without following a link.
[[nodiscard]] SysResult<Fd> walk(int dir, std::string_view relative, int flags, mode_t mode) {
  auto parsed = names_of(relative);
  if (!parsed) return fail(EXDEV);
  auto& names = *parsed;
  if (names.empty()) names.emplace_back(".");
  Fd current;
  int at = dir;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    Fd next(::openat(at, names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(errno);
    struct stat status{};
    if (::fstat(next.get(), &status) != 0) return fail(errno);
    if (S_ISLNK(status.st_mode)) return fail(ELOOP);
    if (!S_ISDIR(status.st_mode)) return fail(ENOTDIR);
    current = std::move(next);
    at = current.get();
  }
  // O_PATH with O_NOFOLLOW opens a link itself instead of refusing it (and O_DIRECTORY would then call it
  // "not a directory"): the kind is checked on what was opened.
  const bool by_path = (flags & O_PATH) != 0;
  Fd fd(::openat(at, names.back().c_str(), (by_path ? flags & ~O_DIRECTORY : flags) | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    // O_DIRECTORY with O_NOFOLLOW reports a link as "not a directory".
    const int code = errno;
    struct stat status{};
    if (code == ENOTDIR && ::fstatat(at, names.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode))
      return fail(ELOOP);
    return fail(code);
  }
  if (by_path) {
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0) return fail(errno);
    if (S_ISLNK(status.st_mode)) return fail(ELOOP);
    if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(status.st_mode)) return fail(ENOTDIR);
  }
  return fd;
}

// Whether a path has a ".." component; openat2 would allow one that stays below the folder, the walk none.
bool has_dot_dot(std::string_view path) {
  return path == ".." || path.starts_with("../") || path.ends_with("/..") ||
         path.find("/../") != std::string_view::npos;
}

}  // namespace

SysResult<Fd> open_beneath(int dir, std::string_view relative, int flags, mode_t mode) {
  if (relative.starts_with('/') || has_dot_dot(relative)) return fail(EXDEV);
  if (relative.find('\0') != std::string_view::npos) return fail(EINVAL);
  if (use_openat2.load(std::memory_order_relaxed)) {
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    if (auto opened = open_with_openat2(dir, path.c_str(), flags, mode, RESOLVE_BENEATH)) return std::move(*opened);
  }
  return walk(dir, relative, flags, mode);
}

SysResult<Fd> open_without_links(std::string_view absolute, int flags) {
  if (!absolute.starts_with('/') || has_dot_dot(absolute)) return fail(EXDEV);
  if (absolute.find('\0') != std::string_view::npos) return fail(EINVAL);
  if (use_openat2.load(std::memory_order_relaxed)) {
    const std::string path(absolute);
    if (auto opened = open_with_openat2(AT_FDCWD, path.c_str(), flags, 0, 0)) return std::move(*opened);
  }
  Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return fail(errno);
  return walk(top.get(), absolute.substr(1), flags, 0);
}

SysResult<Fd> make_directories_beneath(int dir, std::string_view relative) {
  constexpr int kFolder = O_PATH | O_DIRECTORY;
  auto whole = open_beneath(dir, relative, kFolder);
  if (whole || (whole.error().code != ENOENT && whole.error().code != ENOTDIR)) return whole;
  auto names = names_of(relative);
  if (!names) return fail(EXDEV);
  Fd current;
  int at = dir;
  // Usually only the last names are missing: start from the deepest folder that opens, looked for from the
  // end, rather than opening every folder on the way one by one. Anything but a missing name there (a file
  // on the way, a link) is left to the walk below, which reports it.
  std::size_t first = 0;
  bool missing_from_first = true;  // the name at `first` and those below it were missing when looked for
  std::string prefix;
  for (std::size_t end = names->empty() ? 0 : names->size() - 1; end > 0; --end) {
    prefix.clear();
    for (std::size_t i = 0; i < end; ++i) {
      if (i > 0) prefix.push_back('/');
      prefix.append((*names)[i]);
    }
    auto opened = open_beneath(dir, prefix, kFolder);
    if (opened) {
      current = std::move(*opened);
      at = current.get();
      first = end;
      break;
    }
    if (opened.error().code != ENOENT) {
      missing_from_first = false;
      break;
    }
  }
  for (std::size_t i = first; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    // A name known to be missing is made at once; otherwise it is made only when opening finds nothing.
    // Someone else may make it meanwhile: what is there then is opened like any existing name.
    auto next = missing_from_first ? fail(ENOENT) : open_beneath(at, name, kFolder);
    if (!next && next.error().code == ENOENT) {
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(SysError::last("mkdir"));
      next = open_beneath(at, name, kFolder);
    }
    if (!next) {
      // A file where the folder itself should be is an existing entry; one on the way is "not a directory".
      if (next.error().code == ENOTDIR && i + 1 == names->size()) return std::unexpected(SysError{"mkdir", EEXIST});
      return next;
    }
    current = std::move(*next);
    at = current.get();
  }
  if (!current) return open_beneath(dir, "", kFolder);
  return current;
}

void set_beneath_lookup(BeneathLookup lookup) { use_openat2.store(lookup == BeneathLookup::Automatic); }

}  // namespace kestrin::util
