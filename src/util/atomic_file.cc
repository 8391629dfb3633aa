/*
 * Replaces a file by writing the new contents to a second path, flushing them and renaming that
 * path over the target, so readers opening the target find the old contents or the new ones, not a
 * half-written mix.
 */
#include "util/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/handle.h"

namespace kestrin::util {

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              const std::filesystem::path& temporary,
                                              std::string_view contents, mode_t mode) {
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  // open() honours the umask; the caller's mode is what the file must end up with.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // A write may take fewer bytes than asked, so the loop resumes after those accepted; empty
  // contents skip it.
  const char* data = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t written = ::write(fd.get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  // The flush must precede the rename, or a crash could leave the target's name on incomplete
  // data.
  if (::fsync(fd.get()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::close(fd.release()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// Only the last extension goes: "tmp" turns a.tar.gz into a.tar.tmp.
std::filesystem::path sibling_with_extension(const std::filesystem::path& target, std::string_view extension) {
  auto result = target;
  result.replace_extension(std::string(extension));
  return result;
}

}  // namespace kestrin::util
