/*
 * Turns a root text and the page's path texts into canonical paths confined to one workspace root,
 * then opens them relative to that root's descriptor. check_root comes first and yields the
 * WorkspaceRoot the other functions take. A path text then goes through one of the resolvers,
 * which clean it up as text and test containment again once links are resolved. The result goes to
 * open_in_root or open_entry_folder, which cut the root off by length alone and so depend on a
 * resolver having checked the path.
 */
#include "local_workspace/roots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "fs/beneath.h"
#include "fs/path_within.h"
#include "url/utf8.h"

namespace kestrin::local_workspace {

using approved_folders::canonicalize;

namespace {

// A failed call is reported as itself: only a missing name means the folder is missing, so a host out of
// descriptors never tells the page that an existing folder is gone.
HostError root_failure(std::string_view root_text, const util::SysError& error) {
  if (error.code == ENOENT || error.code == ENOTDIR) return not_found(root_text);
  if (error.code == EACCES || error.code == EPERM) return io_error(root_text, error);
  return HostError(500, "internal", fmt::format("{}: {}", root_text, error.message()));
}

}  // namespace

Result<WorkspaceRoot> check_root(approved_folders::FolderRegistry& registry, const std::string& root_text,
                                 RootUse use) {
  auto held = registry.lock();
  auto canonical = canonicalize(root_text);
  if (!canonical) return std::unexpected(root_failure(root_text, canonical.error()));
  // Names on disk can be any bytes, so messages use a UTF-8 form while the checks and system calls
  // below keep the raw path.
  const auto shown = util::utf8_lossy(*canonical);
  util::Fd dir;
  // stat needs no descriptor; dir stays empty on this branch.
  if (use == RootUse::Name) {
    struct stat status{};
    if (::stat(canonical->c_str(), &status) != 0)
      return std::unexpected(root_failure(root_text, util::SysError::last("stat")));
    if (!S_ISDIR(status.st_mode)) return std::unexpected(bad_request(fmt::format("{} is not a folder", shown)));
  } else {
    // The canonical path holds no link: opened without following any, it is the folder that was checked, or
    // it was swapped for a link since and is refused.
    auto opened = util::open_without_links(*canonical, O_PATH | O_DIRECTORY);
    // The two special cases must come before the general one: root_failure would report ENOTDIR as
    // a missing folder, although here it means that something other than a folder is there.
    if (!opened && util::is_escape(opened.error().code)) return std::unexpected(outside_root(shown));
    if (!opened && opened.error().code == ENOTDIR)
      return std::unexpected(bad_request(fmt::format("{} is not a folder", shown)));
    if (!opened) return std::unexpected(root_failure(root_text, opened.error()));
    dir = std::move(*opened);
  }
  // The folder checked is the canonical path's: no need to resolve it again.
  if (!held.is_approved_canonical(*canonical)) return std::unexpected(outside_root(shown));
  return WorkspaceRoot(std::move(*canonical), std::move(dir));
}

std::string_view below_root(const WorkspaceRoot& root, std::string_view resolved) {
  const std::string_view root_path = root.path();
  // A path inside the root that is no longer than the root can only be the root itself. For root
  // "/w", "/w/a/b" loses "/w" and then the slash, leaving "a/b"; for root "/", "/a" becomes "a".
  // The result is a view into the caller's string, which must outlive it.
  if (resolved.size() <= root_path.size()) return {};
  resolved.remove_prefix(root_path.size());
  while (resolved.starts_with('/')) resolved.remove_prefix(1);
  return resolved;
}

HostError confined_error(std::string_view path_text, const util::SysError& error) {
  if (util::is_escape(error.code)) return outside_root(path_text);
  return io_error(path_text, error);
}

Result<util::Fd> open_in_root(const WorkspaceRoot& root, std::string_view resolved, int flags,
                              std::string_view path_text) {
  auto fd = util::open_beneath(root.dir(), below_root(root, resolved), flags);
  if (!fd) return std::unexpected(confined_error(path_text, fd.error()));
  return std::move(*fd);
}

Result<EntryFolder> open_entry_folder(const WorkspaceRoot& root, std::string_view resolved, std::string_view path_text,
                                      bool create) {
  auto parent = parent_of(resolved);
  // The root has no entry folder inside itself. Without the length test, "/w" under root "/w"
  // would have parent "/", which below_root turns into "", and the root would be opened as if it
  // held an entry "w".
  if (!parent || resolved.size() <= root.path().size()) return std::unexpected(outside_root(path_text));
  const auto relative = below_root(root, *parent);
  auto dir = create ? util::make_directories_beneath(root.dir(), relative)
                    : util::open_beneath(root.dir(), relative, O_PATH | O_DIRECTORY);
  if (!dir) return std::unexpected(confined_error(path_text, dir.error()));
  return EntryFolder{std::move(*dir), std::string(last_name(resolved))};
}

std::optional<std::string_view> parent_of(std::string_view path) {
  if (path == "/" || path.empty()) return std::nullopt;
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // For "/a" the slash is at 0 and the substring would be empty, so "/" is returned explicitly;
  // "/a/b" gives "/a".
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

std::string_view last_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

std::string join(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  // Only "/" already ends with a slash among canonical folders; the test gives "/a" there instead
  // of "//a".
  if (!joined.ends_with('/')) joined.push_back('/');
  joined.append(name);
  return joined;
}

}  // namespace

// Rebuilds the path from its parts: "/w//a/./b/" yields the parts "w", "", "a", ".", "b" and "",
// and becomes "/w/a/b". Links are not looked at, so a result inside the root may still lead
// outside it; the resolvers test again after canonicalize.
Result<std::string> normalize_lexically(const WorkspaceRoot& root, std::string_view path_text) {
  if (path_text.empty() || path_text.front() != '/')
    return std::unexpected(bad_request(fmt::format("{} is not an absolute path", path_text)));
  // A NUL byte would cut the path short at every system call; the system refuses such names.
  if (path_text.find('\0') != std::string_view::npos)
    return std::unexpected(io_error(path_text, util::SysError{"open", EINVAL}));
  std::string built;
  std::size_t start = 1;
  // With a trailing slash, start reaches the size exactly and gives one last empty part, which is
  // skipped; then start passes the size and the loop ends.
  while (start <= path_text.size()) {
    auto end = path_text.find('/', start);
    if (end == std::string_view::npos) end = path_text.size();
    auto part = path_text.substr(start, end - start);
    // Dropping ".." together with the part before it would be wrong when that part is a link,
    // since the system goes to the parent of the link's target.
    if (part == "..") return std::unexpected(bad_request(fmt::format("{} contains \"..\"", path_text)));
    if (!part.empty() && part != ".") {
      built.push_back('/');
      built.append(part);
    }
    start = end + 1;
  }
  // "/" has only empty parts and would otherwise come out as an empty string.
  if (built.empty()) built.push_back('/');
  if (!util::path_within(built, root.path())) return std::unexpected(outside_root(path_text));
  return built;
}

Result<std::string> resolve_existing(const WorkspaceRoot& root, std::string_view path_text) {
  auto normal = normalize_lexically(root, path_text);
  if (!normal) return normal;
  auto canonical = canonicalize(*normal);
  if (!canonical) return std::unexpected(io_error(path_text, canonical.error()));
  // A link inside the workspace that points outside it is refused here.
  if (!util::path_within(*canonical, root.path())) return std::unexpected(outside_root(path_text));
  return std::move(*canonical);
}

// Climbs from the full path until something exists, collecting the names passed on the way. With
// only "/w/a" on disk, "/w/a/b/c" collects "c", then "b"; walking tail backwards joins them as
// "/w/a/b/c" again, with "/w/a" in canonical form.
Result<std::string> resolve_for_create(const WorkspaceRoot& root, std::string_view path_text) {
  auto normal = normalize_lexically(root, path_text);
  if (!normal) return normal;
  // current and the names in tail are views into normal, which must stay unchanged until the
  // result is joined.
  std::string_view current = *normal;
  std::vector<std::string_view> tail;  // missing names, the deepest first
  while (true) {
    struct stat status{};
    const std::string current_path(current);
    if (::stat(current_path.c_str(), &status) == 0) {
      auto canonical = canonicalize(current_path);
      if (!canonical) return std::unexpected(io_error(path_text, canonical.error()));
      // Refuses an ancestor that is a link leading outside, and also one above the root, which is
      // where the climb stops when the root itself is gone.
      if (!util::path_within(*canonical, root.path())) return std::unexpected(outside_root(path_text));
      std::string result = std::move(*canonical);
      for (auto name = tail.rbegin(); name != tail.rend(); ++name) result = join(result, *name);
      return result;
    }
    auto parent = parent_of(current);
    // Each turn shortens current, so the loop ends at "/" at the latest, where there is no parent.
    if (!parent) return std::unexpected(outside_root(path_text));
    tail.push_back(last_name(current));
    current = *parent;
  }
}

Result<std::string> resolve_entry(const WorkspaceRoot& root, std::string_view path_text) {
  auto normal = normalize_lexically(root, path_text);
  if (!normal) return normal;
  if (*normal == root.path()) return std::unexpected(bad_request("The folder itself can't be changed"));
  auto parent = parent_of(*normal);
  if (!parent) return std::unexpected(outside_root(path_text));
  // Only the parent is resolved. With "/w/l" linking to "/w/d", "/w/l/x" becomes "/w/d/x", and if
  // "x" is itself a link the caller gets the link and not its target.
  auto canonical_parent = canonicalize(std::string(*parent));
  if (!canonical_parent) return std::unexpected(io_error(path_text, canonical_parent.error()));
  if (!util::path_within(*canonical_parent, root.path())) return std::unexpected(outside_root(path_text));
  auto joined = join(*canonical_parent, last_name(*normal));
  struct stat status{};
  // lstat looks at the entry itself, so a link whose target is missing still counts as existing
  // and can be removed or moved.
  if (::lstat(joined.c_str(), &status) != 0) {
    const auto error = util::SysError::last("lstat");
    if (error.code == ENOENT || error.code == ENOTDIR) return std::unexpected(not_found(path_text));
    return std::unexpected(io_error(path_text, error));
  }
  return joined;
}

}  // namespace kestrin::local_workspace
