/*
 * Keeps the approved folders in a vector and rewrites the whole JSON file after a change. The
 * vector is filled once by load and from then on reached through the Locked view, whose lifetime
 * is the lock's. Methods given an unresolved path pass it through canonicalize first, so links and
 * ".." are gone before anything is compared. Two comparisons then do different jobs: equality
 * picks the entry to change, while containment decides approval and which folder was used.
 */
#include "approved_folders/folders_registry.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "fs/atomic_file.h"
#include "fs/bounded_file.h"
#include "fs/path_within.h"
#include "json/json_depth.h"
#include "url/utf8.h"
#include "util/logging.h"

namespace kestrin::approved_folders {
namespace {

// stat follows links, and a failure of any kind counts as "not a folder".
bool is_directory(const std::string& path) {
  struct stat status{};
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
  // The JSON library's default dump throws on invalid UTF-8, so the path is made valid here. The
  // file writer turns such paths away before calling this, so the replaced form is not stored.
  json["path"] = util::utf8_lossy(path);
  json["name"] = name;
  json["approvalMode"] = approval_mode_name(approval_mode);
  json["lastUsedAt"] = last_used_at;
  return json;
}

util::SysResult<std::string> canonicalize(const std::string& path) {
  if (path.empty()) return std::unexpected(util::SysError{"realpath", ENOENT});
  // A NUL byte would cut the path short at the system call.
  if (path.find('\0') != std::string::npos) return std::unexpected(util::SysError{"realpath", EINVAL});
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter. It
  // fails when the path does not exist, so a deleted folder has no canonical form.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(util::SysError::last("realpath"));
  return std::string(resolved.get());
}

std::string folder_display_name(std::string_view path) {
  auto parts = util::path_components(path);
  // "/home/me/site" is shown as "site". A path ending in ".." has no name of its own and is shown
  // whole; canonical paths never end so, but paths read from the file may.
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return util::utf8_lossy(path);
  return util::utf8_lossy(parts.back());
}

std::uint64_t now_millis() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Converted to unsigned, a negative time would become a huge number and sort as the most recent
  // use.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// All or nothing: one bad entry rejects the form being tried, and a list mixing objects with
// strings fits neither. An empty array passes as the objects form and gives an empty list.
std::optional<std::vector<LocalFolder>> parse_folders_file(std::string_view text) {
  auto document = util::parse_json(text);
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
      // The unsigned check refuses a lastUsedAt of -1 or 1.5 as well as text.
      if (path == entry.end() || !path->is_string() || name == entry.end() || !name->is_string() ||
          mode == entry.end() || !mode->is_string() || last_used == entry.end() || !last_used->is_number_unsigned())
        return std::nullopt;
      auto approval = approval_mode_from_name(mode->get_ref<const std::string&>());
      if (!approval) return std::nullopt;
      folders.push_back(
          LocalFolder{path->get<std::string>(), name->get<std::string>(), *approval, last_used->get<std::uint64_t>()});
    }
    return folders;
  };
  // The earlier form: a list of paths.
  auto as_paths = [&]() -> std::optional<std::vector<LocalFolder>> {
    std::vector<LocalFolder> folders;
    for (const auto& entry : document) {
      if (!entry.is_string()) return std::nullopt;
      const auto& path = entry.get_ref<const std::string&>();
      // This form stores no mode or time: the entry starts as manual, and time 0 sorts it after
      // folders with a known use.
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
    // A path with replaced bytes would name a different folder when read back, so the whole text
    // is given up and save leaves the existing file alone.
    if (!util::is_valid_utf8(folder.path)) return std::nullopt;
    list.push_back(folder.to_json());
  }
  // Names are valid UTF-8 already (read from JSON or converted); replacing is only a guard against an abort.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::shared_ptr<FolderRegistry> FolderRegistry::load(std::filesystem::path file) {
  std::vector<LocalFolder> folders;
  if (auto text = util::read_bounded_file(file, kFoldersFileLimit)) {
    // Content in neither form leaves the list empty; the file stays as it is until a later change
    // is saved over it.
    if (auto parsed = parse_folders_file(*text)) folders = std::move(*parsed);
  } else if (!text.error().missing()) {
    // Something other than a readable file at the path (a folder, a pipe, a huge file): start empty, leave
    // it where it is, and say why in the log.
    log::get(log::kLocalRuntime)->warn("local folders: cannot read {}: {}", file.string(), text.error().message());
  }
  return std::make_shared<FolderRegistry>(std::move(file), std::move(folders));
}

// Runs while the view holds the lock, so files are written in the same order as the changes they
// record.
void FolderRegistry::Locked::save() const {
  auto text = folders_file_text(registry_.folders_);
  if (!text) return;
  // A failed write keeps the change in memory only; the next change tries again.
  (void)util::write_file_atomically(registry_.file_, *text, {.extension = "json.tmp", .mode = 0644});
}

std::optional<LocalFolder> FolderRegistry::Locked::remember(const std::string& path) {
  auto canonical = canonicalize(path);
  if (!canonical || !is_directory(*canonical)) return std::nullopt;
  auto& folders = registry_.folders_;
  // Compares for equality, not containment: choosing "/work/site" when "/work" is listed adds a
  // second entry, which can then have its own approval mode.
  auto existing = std::find_if(folders.begin(), folders.end(),
                               [&](const LocalFolder& folder) { return util::paths_equal(folder.path, *canonical); });
  if (existing != folders.end()) {
    // Only the time changes; picking a folder again keeps the mode the user gave it.
    existing->last_used_at = now_millis();
    save();
    return *existing;
  }
  folders.push_back(LocalFolder{*canonical, folder_display_name(*canonical), ApprovalMode::Manual, now_millis()});
  save();
  return folders.back();
}

// A path that does not exist yet cannot be resolved and so is not approved, even below an approved
// folder. What the path refers to is not checked, so a file inside one passes too.
bool FolderRegistry::Locked::is_approved(const std::string& path) const {
  auto canonical = canonicalize(path);
  return canonical && is_approved_canonical(*canonical);
}

bool FolderRegistry::Locked::is_approved_canonical(std::string_view canonical) const {
  return std::any_of(registry_.folders_.begin(), registry_.folders_.end(),
                     [&](const LocalFolder& folder) { return util::path_within(canonical, folder.path); });
}

void FolderRegistry::Locked::touch(const std::string& path) {
  auto canonical = canonicalize(path);
  if (!canonical) return;
  // The folders holding one path are nested in each other, so the longest is the innermost: for
  // "/work/site/a", "/work/site" (10 characters) beats "/work" (5). Among equal lengths the later
  // entry wins.
  LocalFolder* innermost = nullptr;
  for (auto& folder : registry_.folders_)
    if (util::path_within(*canonical, folder.path) && (!innermost || folder.path.size() >= innermost->path.size()))
      innermost = &folder;
  if (!innermost) return;
  innermost->last_used_at = now_millis();
  save();
}

std::vector<LocalFolder> FolderRegistry::Locked::list() const {
  // Sorts a copy, so the stored order, which is also the file's order, stays that of registration.
  auto sorted = registry_.folders_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const LocalFolder& a, const LocalFolder& b) {
    // Times 5, 9, 9 with names "b", "z", "a" come out as "a", "z", "b". Entries equal in both keep
    // their stored order.
    if (a.last_used_at != b.last_used_at) return a.last_used_at > b.last_used_at;
    return a.name < b.name;  // byte-wise, a prefix first
  });
  return sorted;
}

// Only entries equal to the path go. A listed folder inside it stays listed, and a forgotten
// folder is still approved while a listed one contains it. A path that cannot be resolved removes
// nothing.
bool FolderRegistry::Locked::forget(const std::string& path) {
  auto canonical = canonicalize(path);
  if (!canonical) return false;
  auto removed = std::erase_if(registry_.folders_,
                               [&](const LocalFolder& folder) { return util::paths_equal(folder.path, *canonical); });
  // Nothing changed, so the file is not rewritten.
  if (removed == 0) return false;
  save();
  return true;
}

std::optional<LocalFolder> FolderRegistry::Locked::set_approval(const std::string& path, ApprovalMode mode) {
  auto canonical = canonicalize(path);
  if (!canonical) return std::nullopt;
  auto& folders = registry_.folders_;
  auto found = std::find_if(folders.begin(), folders.end(),
                            [&](const LocalFolder& folder) { return util::paths_equal(folder.path, *canonical); });
  if (found == folders.end()) return std::nullopt;
  found->approval_mode = mode;
  save();
  // Returns a copy, which stays valid after the lock is released.
  return *found;
}

}  // namespace kestrin::approved_folders
