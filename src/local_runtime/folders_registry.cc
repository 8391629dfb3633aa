/*
 * Keeps the list of approved folders in memory and mirrors it to a JSON file. Incoming paths are
 * canonicalized first and then compared with the listed ones component by component, either for
 * equality (remember, forget, set_approval) or for containment (is_approved, touch). Each
 * operation that changes the list ends in save(), which writes the whole list again; load() reads
 * it back through parse_folders_file().
 */
#include "local_runtime/folders_registry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "util/atomic_file.h"
#include "util/percent_encoding.h"

namespace kestrin::local_runtime {
namespace {

// The components of a path as the platform compares them: the root, then each name; repeated separators,
// a trailing separator and "." components do not count.
std::vector<std::string_view> components(std::string_view path) {
  // `/a//b/./c/` gives `/`, `a`, `b`, `c`. A `..` is kept as a name, so callers that need it
  // resolved must canonicalize first. The parts are views into path and must not outlive its text.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string_view approval_mode_name(ApprovalMode mode) { return mode == ApprovalMode::Manual ? "manual" : "auto"; }

std::optional<ApprovalMode> approval_mode_from_name(std::string_view name) {
  if (name == "manual") return ApprovalMode::Manual;
  if (name == "auto") return ApprovalMode::Auto;
  return std::nullopt;
}

nlohmann::ordered_json LocalFolder::to_json() const {
  nlohmann::ordered_json json;
  json["path"] = util::detail::utf8_lossy(path);
  json["name"] = name;
  json["approvalMode"] = approval_mode_name(approval_mode);
  json["lastUsedAt"] = last_used_at;
  return json;
}

// Resolves links, `.` and `..` against the disk, so a path that does not exist fails. The error is
// an errno value.
std::expected<std::string, int> canonicalize(const std::string& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);  // would be cut short
  // Given a null buffer, realpath allocates the result, which must be released with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

// Compares whole components, so `/a/bc` is not within `/a/b`, while a folder is within itself. The
// size test comes first because std::equal reads as many parts of inner as outer has.
bool path_within(std::string_view path, std::string_view folder) {
  auto inner = components(path);
  auto outer = components(folder);
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

bool paths_equal(std::string_view a, std::string_view b) { return components(a) == components(b); }

// `/srv/work` gives `work`; a path ending in `..`, or the root itself, is shown whole.
std::string folder_display_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return util::detail::utf8_lossy(path);
  return util::detail::utf8_lossy(parts.back());
}

std::uint64_t now_millis() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// Takes a text in full or not at all: one bad entry, or a mix of objects and strings, gives
// nothing. `[]` passes as the objects form and gives an empty list, which is not the same as
// nothing.
std::optional<std::vector<LocalFolder>> parse_folders_file(std::string_view text) {
  auto document = nlohmann::ordered_json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_array()) return std::nullopt;

  // The objects form: every entry must carry all four members with the right types.
  auto as_objects = [&]() -> std::optional<std::vector<LocalFolder>> {
    std::vector<LocalFolder> folders;
    for (const auto& entry : document) {
      if (!entry.is_object()) return std::nullopt;
      auto path = entry.find("path");
      auto name = entry.find("name");
      auto mode = entry.find("approvalMode");
      auto last_used = entry.find("lastUsedAt");
      if (path == entry.end() || !path->is_string() || name == entry.end() || !name->is_string() ||
          mode == entry.end() || !mode->is_string() || last_used == entry.end() ||
          !last_used->is_number_unsigned())
        return std::nullopt;
      auto approval = approval_mode_from_name(mode->get_ref<const std::string&>());
      if (!approval) return std::nullopt;
      folders.push_back(LocalFolder{path->get<std::string>(), name->get<std::string>(), *approval,
                                    last_used->get<std::uint64_t>()});
    }
    return folders;
  };
  // The earlier form: a list of paths.
  auto as_paths = [&]() -> std::optional<std::vector<LocalFolder>> {
    std::vector<LocalFolder> folders;
    for (const auto& entry : document) {
      if (!entry.is_string()) return std::nullopt;
      const auto& path = entry.get_ref<const std::string&>();
      // This form carries no mode or time, so the folder starts as manual, and its time 0 places
      // it after folders with a later time in list().
      folders.push_back(LocalFolder{path, folder_display_name(path), ApprovalMode::Manual, 0});
    }
    return folders;
  };
  if (auto folders = as_objects()) return folders;
  return as_paths();
}

std::optional<std::string> folders_file_text(const std::vector<LocalFolder>& folders) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& folder : folders) {
    // to_json() would replace the bad bytes and so store a different path. The whole text is given
    // up instead, and save() then leaves the file as it was.
    if (!util::detail::is_valid_utf8(folder.path)) return std::nullopt;
    list.push_back(folder.to_json());
  }
  return list.dump(2);
}

// A file that is absent, cannot be read or does not parse gives an empty registry, not an error.
std::shared_ptr<FolderRegistry> FolderRegistry::load(std::filesystem::path file) {
  std::vector<LocalFolder> folders;
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (!in.bad())
      if (auto parsed = parse_folders_file(text.str())) folders = std::move(*parsed);
  }
  return std::make_shared<FolderRegistry>(std::move(file), std::move(folders));
}

void FolderRegistry::Locked::save() const {
  auto text = folders_file_text(registry_.folders_);
  if (!text) return;
  // A failed write keeps the change in memory only; the next change tries again.
  (void)util::replace_file(registry_.file_, util::sibling_with_extension(registry_.file_, "json.tmp"), *text);
}

// Looks for the folder itself, not its parents: with `/work` listed, remembering `/work/app` adds
// a second entry. A known folder gets a new time and keeps its approval mode; a new one starts as
// manual.
std::optional<LocalFolder> FolderRegistry::Locked::remember(const std::string& path) {
  auto canonical = canonicalize(path);
  if (!canonical || !is_directory(*canonical)) return std::nullopt;
  auto& folders = registry_.folders_;
  auto existing = std::find_if(folders.begin(), folders.end(),
                               [&](const LocalFolder& folder) { return paths_equal(folder.path, *canonical); });
  if (existing != folders.end()) {
    existing->last_used_at = now_millis();
    save();
    return *existing;
  }
  folders.push_back(LocalFolder{*canonical, folder_display_name(*canonical), ApprovalMode::Manual, now_millis()});
  save();
  return folders.back();
}

// The path is resolved before the test, so `/work/../etc` is judged as `/etc` and a link by its
// target.
bool FolderRegistry::Locked::is_approved(const std::string& path) const {
  auto canonical = canonicalize(path);
  if (!canonical) return false;
  return std::any_of(registry_.folders_.begin(), registry_.folders_.end(),
                     [&](const LocalFolder& folder) { return path_within(*canonical, folder.path); });
}

void FolderRegistry::Locked::touch(const std::string& path) {
  auto canonical = canonicalize(path);
  if (!canonical) return;
  LocalFolder* innermost = nullptr;
  // The candidates all contain the same path, so the longest is the deepest: for `/work/app/src`
  // with `/work` and `/work/app` listed, just `/work/app` gets the new time.
  for (auto& folder : registry_.folders_)
    if (path_within(*canonical, folder.path) && (!innermost || folder.path.size() >= innermost->path.size()))
      innermost = &folder;
  if (!innermost) return;
  innermost->last_used_at = now_millis();
  save();
}

std::vector<LocalFolder> FolderRegistry::Locked::list() const {
  // Sorts a copy, so the registry and its file keep their own order. The latest use comes first,
  // equal times go by name, and full ties keep the registry's order.
  auto sorted = registry_.folders_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const LocalFolder& a, const LocalFolder& b) {
    if (a.last_used_at != b.last_used_at) return a.last_used_at > b.last_used_at;
    return a.name < b.name;  // byte-wise, a prefix first
  });
  return sorted;
}

bool FolderRegistry::Locked::forget(const std::string& path) {
  auto canonical = canonicalize(path);
  if (!canonical) return false;
  // Compares for equality, so approved folders below this one stay.
  auto removed = std::erase_if(registry_.folders_,
                               [&](const LocalFolder& folder) { return paths_equal(folder.path, *canonical); });
  if (removed == 0) return false;
  save();
  return true;
}

// Changes a listed folder itself; a path merely inside one gives nothing. The result is a copy
// taken after the change.
std::optional<LocalFolder> FolderRegistry::Locked::set_approval(const std::string& path, ApprovalMode mode) {
  auto canonical = canonicalize(path);
  if (!canonical) return std::nullopt;
  auto& folders = registry_.folders_;
  auto found = std::find_if(folders.begin(), folders.end(),
                            [&](const LocalFolder& folder) { return paths_equal(folder.path, *canonical); });
  if (found == folders.end()) return std::nullopt;
  found->approval_mode = mode;
  save();
  return *found;
}

}  // namespace kestrin::local_runtime
