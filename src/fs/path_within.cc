/*
 * Compares paths as text by stepping cursors over their components in lockstep, with one cursor
 * class behind the listing and both comparisons so that they agree on what a component is.
 */
#include "fs/path_within.h"

#include <optional>

namespace kestrin::util {
namespace {

// Walks the components of a path one at a time, without allocating.
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view path) : path_(path), at_root_(path.starts_with('/')) {}

  // The root comes out once as its own component, so "/a" gives "/" then "a" and cannot match the
  // relative "a"; the empty piece before that slash is then skipped like any other.
  std::optional<std::string_view> next() noexcept {
    if (at_root_) {
      at_root_ = false;
      return std::string_view("/");
    }
    while (position_ < path_.size()) {
      auto end = path_.find('/', position_);
      if (end == std::string_view::npos) end = path_.size();
      auto part = path_.substr(position_, end - position_);
      position_ = end + 1;
      if (!part.empty() && part != ".") return part;
    }
    return std::nullopt;
  }

 private:
  std::string_view path_;
  std::size_t position_ = 0;
  bool at_root_;
};

}  // namespace

// The views point into the caller's buffer, which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  ComponentCursor cursor(path);
  while (auto part = cursor.next()) parts.push_back(*part);
  return parts;
}

bool path_within(std::string_view path, std::string_view folder) noexcept {
  ComponentCursor inner(path), outer(folder);
  auto expected = outer.next();
  if (!expected) return false;  // an empty folder name ("" or ".") names no folder, so it holds nothing
  for (; expected; expected = outer.next()) {
    auto part = inner.next();
    // `path` running out first also fails: "/a" is not within "/a/b".
    if (!part || *part != *expected) return false;
  }
  return true;
}

bool paths_equal(std::string_view a, std::string_view b) noexcept {
  ComponentCursor left(a), right(b);
  while (true) {
    auto x = left.next();
    auto y = right.next();
    if (!x || !y) return !x && !y;
    if (*x != *y) return false;
  }
}

}  // namespace kestrin::util
