/*
 * Unpacks a gzip-compressed tar from memory below an open folder, with libarchive reading and
 * descriptor-relative system calls writing. For each header, unpack_archive splits the name, drops
 * the top folder and then creates a folder, a file or a link. The way to an entry's parent is
 * walked anew from the root, one component at a time, so no multi-level path is handed to the
 * kernel to resolve. The bytes written are counted across all files against one limit, worked out
 * up front from the archive's size. The first error ends the run and leaves what was already
 * created.
 */
#include "update/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "util/handle.h"
#include "util/sys_error.h"

namespace kestrin::update {
namespace {

void free_archive(archive* reader) { archive_read_free(reader); }
using ArchiveReader = util::Handle<archive*, free_archive>;

// For faults in the archive itself; failed() is for system calls that went wrong while writing.
std::unexpected<std::string> refuse(std::string_view detail) {
  return std::unexpected(fmt::format("the update archive is not valid: {}", detail));
}

std::unexpected<std::string> failed(std::string_view call, std::string_view name) {
  return std::unexpected(fmt::format("cannot unpack {}: {}", name, util::SysError::last(call).message()));
}

// The components of an entry's name, or nothing when it is absolute or climbs out with "..".
std::optional<std::vector<std::string>> components(std::string_view name) {
  // Empty parts and "." are dropped: "./app//bin/" gives "app" and "bin", and "./" gives an empty
  // list, which the caller refuses. ".." is refused even where it would stay inside, as in
  // "a/../b".
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    std::size_t end = name.find('/');
    std::string_view part = name.substr(0, end);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return parts;
}

// Whether a relative link target, read from the folder `depth` levels below the root, stays inside it. ".."
// may only lead the target: after a name, which may itself be a link, ".." would not mean what it says.
bool link_stays_inside(std::string_view target, std::size_t depth) {
  if (target.empty() || target.front() == '/') return false;
  // `level` counts how far below the root the target has got. For a link at lib/x/a the depth is
  // 2: "../../b" goes to 1, then 0, and is accepted, while a third ".." would make it -1 and is
  // refused. "c/../b" is refused because ".." follows a name.
  long level = static_cast<long>(depth);
  bool named = false;
  while (!target.empty()) {
    std::size_t end = target.find('/');
    std::string_view part = target.substr(0, end);
    if (part == "..") {
      if (named || --level < 0) return false;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    if (end == std::string_view::npos) break;
    target.remove_prefix(end + 1);
  }
  return true;
}

// Opens (creating when missing) the folders `parts[0..count)` below `root_fd`, never following a link.
[[nodiscard]] std::expected<util::Fd, std::string> open_folder(int root_fd, const std::vector<std::string>& parts,
                                                               std::size_t count) {
  // A duplicate, so that `current` owns a descriptor of its own and `root_fd` stays the caller's.
  // With a count of 0 the duplicate is the result.
  util::Fd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return failed("fcntl", ".");
  for (std::size_t i = 0; i < count; ++i) {
    // An existing name is accepted because many entries share their folders. Whether it really is
    // a folder is settled by the open below, which fails on a file or a link.
    if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return failed("mkdir", parts[i]);
    util::Fd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return failed("open", parts[i]);
    current = std::move(next);
  }
  return current;
}

[[nodiscard]] std::expected<void, std::string> write_content(archive* reader, int fd, const std::string& name,
                                                             std::uint64_t& written, std::uint64_t limit) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  std::uint64_t position = 0;
  while (true) {
    int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return refuse(archive_error_string(reader) ? archive_error_string(reader) : "read error");
    // Blocks must come in ascending order without overlap; otherwise `end - position` could wrap
    // around.
    if (offset < 0 || static_cast<std::uint64_t>(offset) < position) return refuse("bad data offset");
    std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
    // Holes count as content: a first block of 10 bytes at offset 1000 adds 1010. The total is
    // raised and checked before the block is written.
    written += end - position;
    if (written > limit) return refuse("the content is too large");
    const char* bytes = static_cast<const char*>(block);
    std::size_t left = size;
    while (left > 0) {
      // pwrite may take only a part of the block, so the loop goes on with the rest. Writing at an
      // offset leaves skipped ranges as holes.
      ssize_t done = ::pwrite(fd, bytes, left, offset);
      if (done < 0) {
        if (errno == EINTR) continue;
        return failed("write", name);
      }
      bytes += done;
      offset += done;
      left -= static_cast<std::size_t>(done);
    }
    position = end;
  }
  // Sparse files end in a hole; the size says where the file ends.
  if (::ftruncate(fd, static_cast<off_t>(position)) != 0) return failed("truncate", name);
  return {};
}

// The most content `limits` let an archive of `archive_size` bytes unpack to.
std::uint64_t unpacked_bound(std::uint64_t archive_size, const UnpackLimits& limits) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  // A ratio of 0 is raised to 1, which also keeps the division below from dividing by zero.
  const std::uint64_t ratio = std::max<std::uint64_t>(limits.max_ratio, 1);
  // A product that would overflow becomes the largest value instead of wrapping to a small one.
  const std::uint64_t by_ratio = archive_size > kMost / ratio ? kMost : archive_size * ratio;
  // With the default limits, a 1 MiB archive gets the floor of 32 MiB, a 10 MiB one gets 80 MiB,
  // and a 400 MiB one, at 3200 MiB by ratio, is held to 2 GiB.
  return std::min(limits.max_bytes, std::max(by_ratio, limits.ratio_floor));
}

}  // namespace

std::expected<void, std::string> unpack_archive(std::span<const std::uint8_t> bytes, int root_fd,
                                                const UnpackLimits& limits) {
  ArchiveReader reader(archive_read_new());
  if (!reader) return std::unexpected("cannot unpack: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return refuse(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable");

  const std::uint64_t limit = unpacked_bound(bytes.size(), limits);
  std::optional<std::string> top;
  std::uint64_t written = 0;
  std::size_t entries = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Even a mere warning from libarchive (ARCHIVE_WARN) refuses the archive.
    if (status != ARCHIVE_OK)
      return refuse(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable entry");
    if (++entries > limits.max_entries) return refuse("too many entries");
    const char* raw_name = archive_entry_pathname(entry);
    auto parts = components(raw_name ? raw_name : "");
    if (!parts || parts->empty()) return refuse(fmt::format("entry name \"{}\"", raw_name ? raw_name : ""));
    // Everything sits in one top folder, which becomes the root.
    if (!top) top = parts->front();
    if (parts->front() != *top) return refuse("more than one top folder");
    // "app/bin/tool" becomes "bin/tool"; the top folder's own name never reaches the disk.
    parts->erase(parts->begin());
    if (archive_entry_hardlink(entry)) return refuse(fmt::format("hard link {}", raw_name));

    mode_t type = archive_entry_filetype(entry);
    if (parts->empty()) {
      if (type != AE_IFDIR) return refuse("the top entry is not a folder");
      continue;
    }
    const std::string& leaf = parts->back();
    // Drops the set-id and sticky bits and write access for group and others: 04777 becomes 0755.
    // The owner's access is added back below, since later entries may have to be created inside a
    // folder.
    mode_t permissions = archive_entry_perm(entry) & 0755;
    if (type == AE_IFDIR) {
      auto folder = open_folder(root_fd, *parts, parts->size());
      if (!folder) return std::unexpected(folder.error());
      ::fchmod(folder->get(), permissions | 0700);
      continue;
    }
    // Parents the archive does not list, or lists only later, are created on the way.
    auto parent = open_folder(root_fd, *parts, parts->size() - 1);
    if (!parent) return std::unexpected(parent.error());
    // `written` cannot exceed `limit` here, as write_content fails beyond it, so `limit - written`
    // does not wrap.
    if (type == AE_IFREG) {
      // The declared size is checked before anything is written; the bytes written are counted as well, in
      // case the header understates them.
      if (archive_entry_size_is_set(entry) &&
          (archive_entry_size(entry) < 0 || static_cast<std::uint64_t>(archive_entry_size(entry)) > limit - written))
        return refuse("the content is too large");
      // O_EXCL makes a second entry of the same name fail, and a link already at that name as
      // well, instead of writing through it.
      util::Fd file(::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             permissions | 0600));
      if (!file) return failed("create", raw_name);
      if (auto content = write_content(reader.get(), file.get(), raw_name, written, limit); !content) return content;
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(target, parts->size() - 1))
        return refuse(fmt::format("link {} points outside the folder", raw_name));
      // The target is stored as it stands; an existing entry of that name makes the call fail.
      if (::symlinkat(target, parent->get(), leaf.c_str()) != 0) return failed("symlink", raw_name);
    } else {
      return refuse(fmt::format("{} is not a file, folder or link", raw_name));
    }
  }
  if (!top) return refuse("it is empty");
  // One call flushes the file system that holds the root, covering folders and links along with
  // file content.
  if (::syncfs(root_fd) != 0) return failed("syncfs", ".");
  return {};
}

}  // namespace kestrin::update
