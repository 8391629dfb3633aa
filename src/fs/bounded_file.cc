#include "fs/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/handle.h"

namespace kestrin::util {

std::string ReadFileError::message() const {
  switch (kind) {
    case Kind::NotRegularFile: return "not a regular file";
    case Kind::TooLarge: return fmt::format("larger than {} bytes", limit);
    case Kind::System: break;
  }
  return system.message();
}

std::expected<std::string, ReadFileError> read_bounded_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto fail = [](std::string_view call) { return std::unexpected(ReadFileError{.system = SysError::last(call)}); };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that never comes.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail("open");
  return read_bounded_fd(fd.get(), limit);
}

std::expected<std::string, ReadFileError> read_bounded_fd(int fd, std::uint64_t limit) {
  auto fail = [](std::string_view call) { return std::unexpected(ReadFileError{.system = SysError::last(call)}); };
  struct stat status{};
  if (::fstat(fd, &status) != 0) return fail("fstat");
  if (!S_ISREG(status.st_mode)) return std::unexpected(ReadFileError{.kind = ReadFileError::Kind::NotRegularFile});
  auto too_large = std::unexpected(ReadFileError{.kind = ReadFileError::Kind::TooLarge, .limit = limit});
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > limit) return too_large;

  // The size is only a hint: the file may grow or shrink while it is read, so the limit is checked on what
  // was actually read, with one spare byte to see the end.
  std::string content;
  content.resize(static_cast<std::size_t>(size) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == content.size()) {
      if (used > limit) return too_large;
      content.resize(std::min<std::uint64_t>(std::max<std::size_t>(content.size() * 2, 4096), limit + 1));
    }
    ssize_t got = ::read(fd, content.data() + used, content.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("read");
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > limit) return too_large;
  content.resize(used);
  return content;
}

}  // namespace kestrin::util
