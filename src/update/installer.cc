/*
 * Replaces the installation folder with a new version by unpacking it into a hidden sibling,
 * checking it there and swapping the two names in one step. Until the swap the installed folder is
 * not touched, so any earlier failure only costs the sibling. If the process dies midway the
 * sibling stays behind, and remove_leftovers finds it by the prefix both functions share.
 */
#include "update/installer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "util/handle.h"
#include "util/logging.h"
#include "util/sys_error.h"

namespace kestrin::update {
namespace {

namespace fs = std::filesystem;

// Siblings made by an installation are named after the installation folder, hidden.
std::string sibling_prefix(const Installation& installation) {
  // A root of /opt/app gives ".app.update-", which install_archive completes with six random
  // characters.
  return "." + installation.root.filename().string() + ".update-";
}

// A symbolic link with the marker's name does not count; it must be a regular file.
bool has_marker(int folder_fd) {
  struct stat marker{};
  return ::fstatat(folder_fd, kInstallationMarker, &marker, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(marker.st_mode);
}

// "call: description" of the errno the failed call left.
std::string errno_text(std::string_view call) { return util::SysError::last(call).message(); }

// Removes a sibling folder whatever its content; failures only leave it for the next start.
void remove_sibling(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) log::get(log::kUpdater)->warn("update: cannot remove {}: {}", path.string(), error.message());
}

}  // namespace

std::expected<Installation, std::string> current_installation() {
  std::error_code error;
  // The kernel's link names the running binary however it was started. For /opt/app/prog the root
  // is /opt/app and the executable "prog".
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(fmt::format("cannot locate the program: {}", error.message()));
  if (!executable.is_absolute() || !executable.has_parent_path())
    return std::unexpected("cannot locate the program's folder");
  return Installation{executable.parent_path(), executable.filename()};
}

std::expected<void, std::string> install_archive(std::span<const std::uint8_t> archive,
                                                 const Installation& installation, const UnpackLimits& limits) {
  const fs::path parent = installation.root.parent_path();
  const std::string name = installation.root.filename().string();
  util::Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd)
    return std::unexpected(
        fmt::format("cannot open {}: {}", parent.string(), util::SysError::last("open").description()));

  {
    // The whole root is swapped out and then deleted with everything in it, so a folder shared
    // with other programs must be refused. The marker tells the two apart, and O_NOFOLLOW rejects
    // a root that is itself a symbolic link.
    util::Fd root_fd(::open(installation.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_fd || !has_marker(root_fd.get()))
      return std::unexpected(fmt::format("{} is not a folder of its own for the program ({} is missing)",
                                         installation.root.string(), kInstallationMarker));
  }
  // The sibling shares the root's parent because a rename cannot cross file systems. mkdtemp
  // writes the chosen name into the pattern.
  std::string pattern = (parent / (sibling_prefix(installation) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return std::unexpected(fmt::format("cannot create a folder beside {}: {}", installation.root.string(),
                                       util::SysError::last("mkdtemp").description()));
  const fs::path staged = pattern;
  // Until the exchange, the staged folder is ours to remove whatever happens.
  auto abandon = [&](std::string error) -> std::expected<void, std::string> {
    remove_sibling(staged);
    return std::unexpected(std::move(error));
  };
  // mkdtemp creates the folder with mode 0700, which would lock other users out of the program
  // once it takes the root's place.
  if (::chmod(staged.c_str(), 0755) != 0) return abandon(errno_text("chmod"));
  {
    util::Fd staged_fd(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staged_fd) return abandon(errno_text("open"));
    if (auto unpacked = unpack_archive(archive, staged_fd.get(), limits); !unpacked) return abandon(unpacked.error());
    struct stat program{};
    // The program must keep its present file name and be executable by its owner: mode 0755
    // passes, 0644 is refused.
    if (::fstatat(staged_fd.get(), installation.executable.c_str(), &program, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(program.st_mode) || (program.st_mode & S_IXUSR) == 0)
      return abandon(fmt::format("the update does not contain the program {}", installation.executable.string()));
    // Without the marker the new version would fail the root check above at its own next update.
    if (!has_marker(staged_fd.get()))
      return abandon(fmt::format("the update does not contain {}", kInstallationMarker));
  }

  const std::string staged_name = staged.filename().string();
  // The exchange is atomic, so the root's name refers to a complete version at every moment; a
  // plain rename cannot replace a folder that has content. Where the file system does not support
  // it, the call fails and the old version stays.
  if (::renameat2(parent_fd.get(), staged_name.c_str(), parent_fd.get(), name.c_str(), RENAME_EXCHANGE) != 0)
    return abandon(fmt::format("cannot replace {}: {}", installation.root.string(),
                               util::SysError::last("renameat2").description()));
  // The exchange is durable once the folder holding both names is.
  ::fsync(parent_fd.get());
  // The staged name now holds the old version.
  remove_sibling(staged);
  // Success is reported even if the old version could not be removed.
  return {};
}

void remove_leftovers(const Installation& installation) {
  const std::string prefix = sibling_prefix(installation);
  std::error_code error;
  // If the parent cannot be read, the iterator is empty and nothing is removed.
  for (const auto& entry : fs::directory_iterator(installation.root.parent_path(), error)) {
    std::string entry_name = entry.path().filename().string();
    // is_directory follows symbolic links, hence the separate test that leaves links alone.
    if (entry_name.starts_with(prefix) && entry.is_directory(error) && !entry.is_symlink(error))
      remove_sibling(entry.path());
  }
}

}  // namespace kestrin::update
