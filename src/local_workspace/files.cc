#include "local_workspace/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "fs/atomic_file.h"
#include "fs/beneath.h"
#include "fs/path_within.h"
#include "url/utf8.h"
#include "util/handle.h"

namespace kestrin::local_workspace {
namespace {

using Json = nlohmann::ordered_json;

// Appends the file's bytes to `out` up to EOF; stops once `out` holds more than `limit` bytes.
template <typename Buffer>
[[nodiscard]] util::SysResult<void> read_to_end(int fd, Buffer& out, std::uint64_t limit) {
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

namespace {

// A resolved path opened for reading with its status. Anything but a regular file is "a folder", as a folder
// or a special file is never read; opening does not block, so a file swapped for a pipe cannot stall the job.
struct OpenFile {
  util::Fd fd;
  struct stat status;
};

[[nodiscard]] Result<OpenFile> open_regular_file(const WorkspaceRoot& root, const std::string& path,
                                                 std::string_view path_text) {
  auto fd = open_in_root(root, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, path_text);
  struct stat status{};
  if (!fd) {
    // What cannot be opened for reading (an unreadable folder, a socket) may still be no file at all.
    if (fd.error().code == "outside_root") return std::unexpected(fd.error());
    auto entry = open_in_root(root, path, O_PATH, path_text);
    if (entry && ::fstat(entry->get(), &status) == 0 && !S_ISREG(status.st_mode))
      return std::unexpected(is_a_folder(path_text));
    return std::unexpected(fd.error());
  }
  if (::fstat(fd->get(), &status) != 0) return std::unexpected(io_error(path_text, util::SysError::last("stat")));
  if (!S_ISREG(status.st_mode)) return std::unexpected(is_a_folder(path_text));
  return OpenFile{std::move(*fd), status};
}

}  // namespace

Result<Json> read_file(const WorkspaceRoot& root, std::string_view path_text) {
  auto path = resolve_existing(root, path_text);
  if (!path) return std::unexpected(path.error());
  auto file = open_regular_file(root, *path, path_text);
  if (!file) return std::unexpected(file.error());
  const auto& status = file->status;
  const int fd = file->fd.get();
  const auto size = static_cast<std::uint64_t>(status.st_size);

  if (size > kTextReadLimit) {
    char head[kBinarySniffBytes];
    ssize_t got = ::read(fd, head, sizeof head);
    return non_text(size, got > 0 && has_zero_byte(std::string_view(head, static_cast<std::size_t>(got))));
  }
  std::string content;
  content.reserve(size + 1);
  if (auto read = read_to_end(fd, content, kTextReadLimit); !read)
    return std::unexpected(io_error(path_text, read.error()));
  if (content.size() > kTextReadLimit) return non_text(size, has_zero_byte(content));  // grew while read
  if (has_zero_byte(content) || !util::is_valid_utf8(content)) return non_text(size, true);
  return Json{{"text", std::move(content)}, {"etag", compute_etag(status)}, {"size", size}};
}

namespace {

// Writes into a folder already opened from the root; the new file's status.
[[nodiscard]] Result<struct stat> atomic_write_at(int dir, const std::string& name, std::span<const std::uint8_t> bytes,
                                                  std::string_view path_text) {
  // An overwrite keeps the file's permissions. Not synced: the rename alone keeps readers from a partial file.
  const util::AtomicWriteOptions options{
      .temporary = util::TemporaryName::HiddenPerProcess, .keep_target_mode = true, .sync = false};
  auto written = util::write_file_atomically_at(
      dir, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
  if (!written) return std::unexpected(io_error(path_text, written.error()));
  struct stat status{};
  if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(io_error(path_text, util::SysError::last("stat")));
  return status;
}

}  // namespace

Result<struct stat> atomic_write(const WorkspaceRoot& root, const std::string& target,
                                 std::span<const std::uint8_t> bytes, std::string_view path_text) {
  auto folder = open_entry_folder(root, target, path_text, true);
  if (!folder) return std::unexpected(folder.error());
  return atomic_write_at(folder->dir.get(), folder->name, bytes, path_text);
}

namespace {

// Where a write or an upload goes: a new file inside the root, or an existing regular file (re-checked as an
// existing path, so a link planted at the name cannot lead outside). The checks run on paths; the write then
// happens in the target's folder opened from the root, where the target's current status is taken again.
struct WriteTarget {
  std::string path;
  EntryFolder folder;
  std::optional<struct stat> existing;
};

[[nodiscard]] Result<WriteTarget> resolve_write_target(const WorkspaceRoot& root, std::string_view path_text) {
  auto target = resolve_for_create(root, path_text);
  if (!target) return std::unexpected(target.error());
  struct stat status{};
  if (::stat(target->c_str(), &status) == 0)
    if (auto recheck = resolve_existing(root, path_text); !recheck) return std::unexpected(recheck.error());
  auto folder = open_entry_folder(root, *target, path_text, true);
  if (!folder) return std::unexpected(folder.error());
  std::optional<struct stat> existing;
  if (::fstatat(folder->dir.get(), folder->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(status.st_mode)) {
      // Only a dangling link is replaced; one that leads somewhere was not at this name when it was checked.
      if (::fstatat(folder->dir.get(), folder->name.c_str(), &status, 0) == 0)
        return std::unexpected(outside_root(path_text));
    } else if (S_ISDIR(status.st_mode)) {
      return std::unexpected(is_a_folder(path_text));
    } else {
      existing = status;
    }
  }
  return WriteTarget{std::move(*target), std::move(*folder), existing};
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
  auto written = atomic_write_at(target->folder.dir.get(), target->folder.name, bytes, path_text);
  if (!written) return std::unexpected(written.error());
  return compute_etag(*written);
}

Result<void> make_directory(const WorkspaceRoot& root, std::string_view path_text) {
  auto target = resolve_for_create(root, path_text);
  if (!target) return std::unexpected(target.error());
  struct stat status{};
  if (auto existing = util::open_beneath(root.dir(), below_root(root, *target), O_PATH); existing) {
    if (::fstat(existing->get(), &status) == 0 && S_ISREG(status.st_mode)) return std::unexpected(is_a_file(path_text));
  } else if (util::is_escape(existing.error().code)) {
    return std::unexpected(outside_root(path_text));
  }
  if (auto made = util::make_directories_beneath(root.dir(), below_root(root, *target)); !made)
    return std::unexpected(confined_error(path_text, made.error()));
  return {};
}

namespace {

// Removes everything inside the open folder `dir`, links as links, never leaving the folder.
[[nodiscard]] util::SysResult<void> remove_contents(int dir) {
  util::Fd listing_fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd) return std::unexpected(util::SysError::last("open"));
  util::Handle<DIR*, ::closedir, nullptr> listing(::fdopendir(listing_fd.get()));
  if (!listing) return std::unexpected(util::SysError::last("opendir"));
  listing_fd.release();
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(listing.get())) {
    std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const auto& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return std::unexpected(util::SysError::last("remove"));
    // A folder (unlink refuses it with EISDIR, or EPERM on some systems): opened without following a link.
    util::Fd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return std::unexpected(util::SysError::last("remove"));
    if (auto emptied = remove_contents(child.get()); !emptied) return emptied;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(util::SysError::last("remove"));
  }
  return {};
}

}  // namespace

Result<void> remove_entry(const WorkspaceRoot& root, std::string_view path_text, bool recursive) {
  auto entry = resolve_entry(root, path_text);
  if (!entry) return std::unexpected(entry.error());
  auto folder = open_entry_folder(root, *entry, path_text, false);
  if (!folder) return std::unexpected(folder.error());
  const int dir = folder->dir.get();
  const char* name = folder->name.c_str();
  struct stat status{};
  if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(io_error(path_text, util::SysError::last("lstat")));
  if (!S_ISDIR(status.st_mode)) {
    if (::unlinkat(dir, name, 0) != 0) return std::unexpected(io_error(path_text, util::SysError::last("unlink")));
    return {};
  }
  if (recursive) {
    util::Fd inside(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inside) return std::unexpected(confined_error(path_text, util::SysError::last("remove")));
    if (auto emptied = remove_contents(inside.get()); !emptied)
      return std::unexpected(io_error(path_text, emptied.error()));
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0)
      return std::unexpected(io_error(path_text, util::SysError::last("remove")));
    return {};
  }
  if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) return {};
  const auto error = util::SysError::last("rmdir");
  util::Fd listing_fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  util::Handle<DIR*, ::closedir, nullptr> listing(listing_fd ? ::fdopendir(listing_fd.get()) : nullptr);
  if (listing) {
    listing_fd.release();
    while (const dirent* item = ::readdir(listing.get())) {
      std::string_view entry_name = item->d_name;
      if (entry_name != "." && entry_name != "..")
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
  auto source = open_entry_folder(root, *from, from_text, false);
  if (!source) return std::unexpected(source.error());
  // The target's folder is made before the existence check: where it was missing, the target cannot exist.
  auto target = open_entry_folder(root, *to, to_text, true);
  if (!target) return std::unexpected(target.error());
  struct stat status{};
  if (!overwrite && ::fstatat(target->dir.get(), target->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
    return std::unexpected(io_error(to_text, util::SysError{"rename", EEXIST}));
  // Without overwrite the kernel refuses an entry that appeared since the check, where it can.
  int renamed = ::renameat2(source->dir.get(), source->name.c_str(), target->dir.get(), target->name.c_str(),
                            overwrite ? 0 : RENAME_NOREPLACE);
  if (renamed != 0 && !overwrite && errno == EINVAL)  // a file system without RENAME_NOREPLACE
    renamed = ::renameat(source->dir.get(), source->name.c_str(), target->dir.get(), target->name.c_str());
  if (renamed != 0) {
    if (errno == EEXIST && !overwrite) return std::unexpected(io_error(to_text, util::SysError{"rename", EEXIST}));
    return std::unexpected(io_error(from_text, util::SysError::last("rename")));
  }
  return {};
}

Result<std::string> upload_file(const WorkspaceRoot& root, std::string_view path_text,
                                std::span<const std::uint8_t> body) {
  if (body.size() > kTransferLimit) return std::unexpected(too_large(path_text, kTransferLimit, body.size()));
  auto target = resolve_write_target(root, path_text);
  if (!target) return std::unexpected(target.error());
  auto written = atomic_write_at(target->folder.dir.get(), target->folder.name, body, path_text);
  if (!written) return std::unexpected(written.error());
  return compute_etag(*written);
}

Result<core::Bytes> download_file(const WorkspaceRoot& root, std::string_view path_text) {
  auto path = resolve_existing(root, path_text);
  if (!path) return std::unexpected(path.error());
  auto file = open_regular_file(root, *path, path_text);
  if (!file) return std::unexpected(file.error());
  const auto size = static_cast<std::uint64_t>(file->status.st_size);
  if (size > kTransferLimit) return std::unexpected(too_large(path_text, kTransferLimit, size));
  core::Bytes bytes;
  bytes.reserve(size + 1);  // one spare byte to see the end without growing the buffer
  if (auto read = read_to_end(file->fd.get(), bytes, kTransferLimit); !read)
    return std::unexpected(io_error(path_text, read.error()));
  if (bytes.size() > kTransferLimit) return std::unexpected(too_large(path_text, kTransferLimit, bytes.size()));
  return bytes;
}

}  // namespace kestrin::local_workspace
