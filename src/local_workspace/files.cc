#include "local_workspace/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/handle.h"
#include "util/path_within.h"
#include "util/utf8.h"

namespace kestrin::local_workspace {
namespace {

using Json = nlohmann::ordered_json;

Result<void> make_directories(const std::string& path, std::string_view path_text) {
  if (auto made = util::make_directories(path); !made) return std::unexpected(io_error(path_text, made.error()));
  return {};
}

// Appends the file's bytes to `out` up to EOF; stops once `out` holds more than `limit` bytes.
template <typename Buffer>
util::SysResult<void> read_to_end(int fd, Buffer& out, std::uint64_t limit) {
  while (out.size() <= limit) {
    if (out.capacity() == out.size()) out.reserve(std::max<std::size_t>(out.size() * 2, 64 * 1024));
    const std::size_t before = out.size();
    const std::size_t room = out.capacity() - before;
    out.resize(out.capacity());
    ssize_t got = ::read(fd, reinterpret_cast<char*>(out.data()) + before, room);
    if (got < 0) {
      auto error = util::SysError::last("read");
      out.resize(before);
      if (error.code == EINTR) continue;
      return std::unexpected(error);
    }
    out.resize(before + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return {};
}

Json non_text(std::uint64_t size, bool binary) { return {{"tooLarge", true}, {"size", size}, {"binary", binary}}; }

bool has_zero_byte(std::string_view bytes) {
  return std::memchr(bytes.data(), 0, std::min(bytes.size(), kBinarySniffBytes)) != nullptr;
}

}  // namespace

std::string compute_etag(const struct stat& status) {
  std::uint64_t nanos = 0;
  if (status.st_mtim.tv_sec >= 0)
    nanos = static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1'000'000'000u +
            static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
  return fmt::format("\"{}-{}\"", nanos, static_cast<std::uint64_t>(status.st_size));
}

Result<Json> read_file(const WorkspaceRoot& root, std::string_view path_text) {
  auto path = resolve_existing(root, path_text);
  if (!path) return std::unexpected(path.error());
  struct stat status {};
  if (::stat(path->c_str(), &status) != 0) return std::unexpected(io_error(path_text, util::SysError::last("stat")));
  if (!S_ISREG(status.st_mode)) return std::unexpected(is_a_folder(path_text));
  // Non-blocking so that a file swapped for a pipe since the check cannot stall the job.
  util::Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(io_error(path_text, util::SysError::last("open")));
  const auto size = static_cast<std::uint64_t>(status.st_size);

  if (size > kTextReadLimit) {
    char head[kBinarySniffBytes];
    ssize_t got = ::read(fd.get(), head, sizeof head);
    return non_text(size, got > 0 && has_zero_byte(std::string_view(head, static_cast<std::size_t>(got))));
  }
  std::string content;
  content.reserve(size + 1);
  if (auto read = read_to_end(fd.get(), content, kTextReadLimit); !read)
    return std::unexpected(io_error(path_text, read.error()));
  if (content.size() > kTextReadLimit) return non_text(size, has_zero_byte(content));  // grew while read
  if (has_zero_byte(content) || !util::is_valid_utf8(content)) return non_text(size, true);
  return Json{{"text", std::move(content)}, {"etag", compute_etag(status)}, {"size", size}};
}

Result<struct stat> atomic_write(const std::string& target, std::span<const std::uint8_t> bytes,
                                 std::string_view path_text) {
  auto parent = parent_of(target);
  if (!parent) return std::unexpected(outside_root(path_text));
  if (auto made = make_directories(std::string(*parent), path_text); !made) return std::unexpected(made.error());

  // An overwrite keeps the file's permissions. Not synced: the rename alone keeps readers from a partial file.
  const util::AtomicWriteOptions options{
      .temporary = util::TemporaryName::HiddenPerProcess, .keep_target_mode = true, .sync = false};
  auto written = util::write_file_atomically(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
  if (!written) return std::unexpected(io_error(path_text, written.error()));

  struct stat status {};
  if (::stat(target.c_str(), &status) != 0) return std::unexpected(io_error(path_text, util::SysError::last("stat")));
  return status;
}

namespace {

// Where a write or an upload goes: a new file inside the root, or an existing regular file (re-checked as an
// existing path, so a link planted at the name cannot lead outside) with its current status.
struct WriteTarget {
  std::filesystem::path path;
  std::optional<struct stat> existing;
};

Result<WriteTarget> resolve_write_target(const WorkspaceRoot& root, std::string_view path_text) {
  auto target = resolve_for_create(root, path_text);
  if (!target) return std::unexpected(target.error());
  struct stat status {};
  if (::stat(target->c_str(), &status) != 0) return WriteTarget{std::move(*target), std::nullopt};
  if (S_ISDIR(status.st_mode)) return std::unexpected(is_a_folder(path_text));
  if (auto recheck = resolve_existing(root, path_text); !recheck) return std::unexpected(recheck.error());
  return WriteTarget{std::move(*target), status};
}

}  // namespace

Result<std::string> write_file(const WorkspaceRoot& root, std::string_view path_text, std::string_view text,
                               const std::optional<std::string>& etag) {
  if (text.size() > kTextWriteLimit) return std::unexpected(too_large(path_text, kTextWriteLimit, text.size()));
  auto target = resolve_write_target(root, path_text);
  if (!target) return std::unexpected(target.error());
  if (target->existing) {
    auto current = compute_etag(*target->existing);
    if (!etag || *etag != current) return std::unexpected(etag_mismatch(path_text, std::move(current)));
  } else if (etag) {
    return std::unexpected(etag_mismatch(path_text, ""));  // deleted since it was read
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto written = atomic_write(target->path, bytes, path_text);
  if (!written) return std::unexpected(written.error());
  return compute_etag(*written);
}

Result<void> make_directory(const WorkspaceRoot& root, std::string_view path_text) {
  auto target = resolve_for_create(root, path_text);
  if (!target) return std::unexpected(target.error());
  struct stat status {};
  if (::stat(target->c_str(), &status) == 0 && S_ISREG(status.st_mode)) return std::unexpected(is_a_file(path_text));
  return make_directories(*target, path_text);
}

Result<void> remove_entry(const WorkspaceRoot& root, std::string_view path_text, bool recursive) {
  auto entry = resolve_entry(root, path_text);
  if (!entry) return std::unexpected(entry.error());
  struct stat status {};
  if (::lstat(entry->c_str(), &status) != 0) return std::unexpected(io_error(path_text, util::SysError::last("lstat")));
  if (!S_ISDIR(status.st_mode)) {
    if (::unlink(entry->c_str()) != 0) return std::unexpected(io_error(path_text, util::SysError::last("unlink")));
    return {};
  }
  if (recursive) {
    std::error_code ec;
    std::filesystem::remove_all(*entry, ec);  // removes links inside, never what they point to
    if (ec) return std::unexpected(io_error(path_text, util::SysError{"remove", ec.value()}));
    return {};
  }
  if (::rmdir(entry->c_str()) == 0) return {};
  const auto error = util::SysError::last("rmdir");
  util::Handle<DIR*, ::closedir, nullptr> listing(::opendir(entry->c_str()));
  if (listing) {
    while (const dirent* item = ::readdir(listing.get())) {
      std::string_view name = item->d_name;
      if (name != "." && name != "..")
        return std::unexpected(HostError{409, "conflict", fmt::format("{} is not empty", path_text)});
    }
  }
  return std::unexpected(io_error(path_text, error));
}

Result<void> rename_entry(const WorkspaceRoot& root, std::string_view from_text, std::string_view to_text,
                          bool overwrite) {
  auto from = resolve_entry(root, from_text);
  if (!from) return std::unexpected(from.error());
  auto to = resolve_for_create(root, to_text);
  if (!to) return std::unexpected(to.error());
  if (*from == *to) return {};
  if (util::path_within(*to, *from))
    return std::unexpected(bad_request(fmt::format("{} is inside {}", to_text, from_text)));
  struct stat status {};
  if (::lstat(to->c_str(), &status) == 0 && !overwrite)
    return std::unexpected(io_error(to_text, util::SysError{"rename", EEXIST}));
  if (auto parent = parent_of(*to))
    if (auto made = make_directories(std::string(*parent), to_text); !made) return std::unexpected(made.error());
  if (::rename(from->c_str(), to->c_str()) != 0) return std::unexpected(io_error(from_text, util::SysError::last("rename")));
  return {};
}

Result<std::string> upload_file(const WorkspaceRoot& root, std::string_view path_text,
                                std::span<const std::uint8_t> body) {
  if (body.size() > kTransferLimit) return std::unexpected(too_large(path_text, kTransferLimit, body.size()));
  auto target = resolve_write_target(root, path_text);
  if (!target) return std::unexpected(target.error());
  auto written = atomic_write(target->path, body, path_text);
  if (!written) return std::unexpected(written.error());
  return compute_etag(*written);
}

Result<core::Bytes> download_file(const WorkspaceRoot& root, std::string_view path_text) {
  auto path = resolve_existing(root, path_text);
  if (!path) return std::unexpected(path.error());
  struct stat status {};
  if (::stat(path->c_str(), &status) != 0) return std::unexpected(io_error(path_text, util::SysError::last("stat")));
  if (!S_ISREG(status.st_mode)) return std::unexpected(is_a_folder(path_text));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > kTransferLimit) return std::unexpected(too_large(path_text, kTransferLimit, size));
  util::Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(io_error(path_text, util::SysError::last("open")));
  core::Bytes bytes;
  bytes.reserve(size + 1);  // one spare byte to see the end without growing the buffer
  if (auto read = read_to_end(fd.get(), bytes, kTransferLimit); !read)
    return std::unexpected(io_error(path_text, read.error()));
  if (bytes.size() > kTransferLimit) return std::unexpected(too_large(path_text, kTransferLimit, bytes.size()));
  return bytes;
}

}  // namespace kestrin::local_workspace
