#pragma once
// The explorer's folder listing: a breadth-first walk, sorted per folder, capped and paged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "local_workspace/roots.h"

namespace kestrin::local_workspace {

inline constexpr std::size_t kTreeEntryCap = 20'000;
inline constexpr std::size_t kTreePageSize = 5'000;
inline constexpr unsigned kTreeMaxDepth = 3;

/// Folders listed but never descended into; exact, case-sensitive names.
inline constexpr std::string_view kHeavyDirectoryNames[] = {"node_modules", ".venv", ".next", "target",
                                                            "vendor",       "dist",  "build"};
[[nodiscard]] bool is_heavy_directory_name(std::string_view name);

/// Whether an entry is hidden from listings and watching: a component of its path below the root is ".git",
/// ".scratch" or ".attachments", or two adjacent components are ".pellaton" then "skills". A path outside
/// the root is not excluded. Both paths are normalised absolute paths.
[[nodiscard]] bool is_excluded(std::string_view root, std::string_view path);

/// The name comparison of listings: case-insensitive (full Unicode lower-casing), runs of digits compared as
/// numbers and sorted before text. Negative, zero or positive like strcmp.
[[nodiscard]] int natural_compare(std::string_view a, std::string_view b);
[[nodiscard]] inline bool natural_order(std::string_view a, std::string_view b) { return natural_compare(a, b) < 0; }

/// One page of the tree under `path_text` as JSON text: {"path", "entries", "cursor"?, "truncated"}. `depth`
/// is the requested depth (absent, 0 or above 3 are brought into 1..3); `cursor` the index of the page's first
/// entry. Walks the folder for every page.
[[nodiscard]] Result<core::JsonText> list_tree(const WorkspaceRoot& root, std::string_view path_text,
                                               std::optional<std::uint64_t> depth,
                                               const std::optional<std::string>& cursor);

/// The sequence one walk collected (names and types, in listing order), from which later pages are served.
struct TreeListing;

/// How long and how many listings TreeListings keeps.
struct TreeListingLimits {
  std::size_t count = 4;
  std::size_t bytes = 32u << 20;  // all kept listings together
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(30);
};

/// The listings of recent walks, so that the later pages of a listing are cut from the walk of its first page
/// instead of walking again. A listing is kept for a short time and only a few are kept (the oldest goes
/// first); each holds at most the entry cap's names. Any thread.
class TreeListings {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Limits = TreeListingLimits;
  explicit TreeListings(Limits limits = {}, std::function<TimePoint()> clock = {});
  ~TreeListings();

  /// The fresh listing kept under `key`, if any.
  [[nodiscard]] std::shared_ptr<const TreeListing> find(std::string_view key);
  /// Keeps `listing` under `key`, replacing an older one, unless it alone is over the byte bound.
  void keep(std::string key, std::shared_ptr<const TreeListing> listing);

 private:
  struct Kept;
  void drop_expired(TimePoint now);

  Limits limits_;
  std::function<TimePoint()> clock_;
  std::mutex lock_;
  std::vector<Kept> kept_;  // oldest first
};

/// A page as list_tree gives it, where a page after the first is cut from the listing kept by an earlier walk
/// of the same folder (same root, path and depth) while there is one. The first page (no cursor, or cursor 0)
/// always walks, so it sees the folder as it is now; every walk keeps its listing in `kept`. A page served
/// from a kept listing reads the status of its own entries now, as a walk would.
[[nodiscard]] Result<core::JsonText> list_tree(TreeListings& kept, const WorkspaceRoot& root,
                                               std::string_view path_text, std::optional<std::uint64_t> depth,
                                               const std::optional<std::string>& cursor);

}  // namespace kestrin::local_workspace
