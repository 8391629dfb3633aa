#include "fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "util/handle.h"

namespace kestrin::util {
namespace {

// Two writes of the same file by this process share one temporary name; they take turns so that neither
// renames the other's half-written bytes into place.
class TemporaryNameClaim {
 public:
  explicit TemporaryNameClaim(std::string name) : name_(std::move(name)) {
    std::unique_lock guard(lock());
    released().wait(guard, [&] { return !claimed().contains(name_); });
    claimed().insert(name_);
  }
  ~TemporaryNameClaim() {
    {
      std::scoped_lock guard(lock());
      claimed().erase(name_);
    }
    released().notify_all();
  }
  TemporaryNameClaim(const TemporaryNameClaim&) = delete;
  TemporaryNameClaim& operator=(const TemporaryNameClaim&) = delete;

 private:
  static std::mutex& lock() {
    static std::mutex instance;
    return instance;
  }
  static std::condition_variable& released() {
    static std::condition_variable instance;
    return instance;
  }
  static std::set<std::string>& claimed() {
    static std::set<std::string> instance;
    return instance;
  }
  std::string name_;
};

[[nodiscard]] SysResult<void> write_all(int fd, std::string_view contents) {
  const char* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, std::min<std::size_t>(left, std::size_t{1} << 30));
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError::last("write"));
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

[[nodiscard]] SysResult<void> make_directory_tree(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  auto error = SysError::last("mkdir");
  struct stat status{};
  if (error.code == ENOENT) {
    auto slash = folder.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : folder.rfind('/', slash);
    if (slash == std::string::npos || slash == 0) return std::unexpected(error);
    if (auto parent = make_directory_tree(folder.substr(0, slash)); !parent) return parent;
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    error = SysError::last("mkdir");
  }
  // Someone else may have made it meanwhile; anything but a folder at the name is the original failure.
  if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
  return std::unexpected(error);
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target, const AtomicWriteOptions& options) {
  if (options.temporary == TemporaryName::HiddenPerProcess)
    return target.parent_path() /
           ("." + target.filename().string() + ".kestrin-" + std::to_string(::getpid()) + ".tmp");
  if (options.temporary == TemporaryName::HiddenWithProcessId)
    return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  auto result = target;
  result.replace_extension(std::string(options.extension));
  return result;
}

SysResult<void> write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                                      const AtomicWriteOptions& options) {
  const auto folder = target.parent_path();
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(SysError::last("open"));
  return write_file_atomically_at(dir.get(), target.filename().string(), contents, options);
}

SysResult<void> write_file_atomically_at(int dir, std::string_view name, std::string_view contents,
                                         const AtomicWriteOptions& options) {
  const std::string target(name);
  const auto temporary = temporary_path(target, options).string();
  struct stat folder{};
  if (::fstat(dir, &folder) != 0) return std::unexpected(SysError::last("fstat"));
  TemporaryNameClaim claim(std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino) + "/" + temporary);
  // A leftover from a killed host, or anything else planted under this name, is replaced: the temporary
  // file is always a new regular file, never a link followed out of the folder. What cannot be removed (a
  // folder) is the reason the write fails.
  if (::unlinkat(dir, temporary.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(SysError::last("unlink"));
  Fd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 options.mode.value_or(0666)));
  if (!fd) return std::unexpected(SysError::last("open"));

  // The error is taken before the clean-up, whose calls would overwrite errno.
  auto fail = [&](SysError error) -> SysResult<void> {
    fd.reset();
    ::unlinkat(dir, temporary.c_str(), 0);
    return std::unexpected(error);
  };
  if (auto written = write_all(fd.get(), contents); !written) return fail(written.error());
  // open() honours the umask; the permission bits asked for are what the file must end up with.
  std::optional<mode_t> mode = options.mode;
  if (struct stat existing{}; options.keep_target_mode && ::fstatat(dir, target.c_str(), &existing, 0) == 0)
    mode = existing.st_mode & 07777;
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(SysError::last("fchmod"));
  if (options.sync) {
    int synced;
    while ((synced = ::fsync(fd.get())) != 0 && errno == EINTR) {
    }
    if (synced != 0) return fail(SysError::last("fsync"));
  }
  if (::close(fd.release()) != 0) return fail(SysError::last("close"));
  if (::renameat(dir, temporary.c_str(), dir, target.c_str()) != 0) return fail(SysError::last("rename"));
  if (options.sync_folder) {
    // The rename is done; a folder that cannot be flushed is still reported, the file itself is in place.
    Fd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable) return std::unexpected(SysError::last("open"));
    while (::fsync(readable.get()) != 0)
      if (errno != EINTR) return std::unexpected(SysError::last("fsync"));
  }
  return {};
}

SysResult<void> make_directories(const std::filesystem::path& folder) {
  std::string text = folder.string();
  if (text.empty()) return {};
  return make_directory_tree(text);
}

}  // namespace kestrin::util
