#include "local_workspace/tree.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <unicode/ucasemap.h>

#include "util/handle.h"
#include "util/percent_encoding.h"

namespace kestrin::local_workspace {
namespace {

using Json = nlohmann::json;

bool is_excluded_name(std::string_view name) { return name == ".git" || name == ".scratch" || name == ".attachments"; }

// Full Unicode lower-casing (final sigma and the dotted capital I included) of a name's text.
std::string lower_case(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lowered(name);
    for (auto& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
  }
  const std::string text = util::detail::utf8_lossy(name);
  struct CaseMapRelease {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
  };
  // One case map per thread: the walk runs on several pool threads at once.
  thread_local std::unique_ptr<UCaseMap, CaseMapRelease> case_map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapRelease>(ucasemap_open("", 0, &status));
  }();
  if (!case_map || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) return text;
  std::string lowered(text.size() * 3 + 1, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucasemap_utf8ToLower(case_map.get(), lowered.data(), static_cast<int32_t>(lowered.size()),
                                        text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return text;
  lowered.resize(static_cast<std::size_t>(length));
  return lowered;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares two lower-cased names token by token: numbers before text, numbers by value then by digits.
int compare_lowered(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool a_digit = is_digit(a[i]), b_digit = is_digit(b[j]);
    if (a_digit != b_digit) return a_digit ? -1 : 1;
    std::size_t i_end = i, j_end = j;
    while (i_end < a.size() && is_digit(a[i_end]) == a_digit) ++i_end;
    while (j_end < b.size() && is_digit(b[j_end]) == b_digit) ++j_end;
    const auto a_token = a.substr(i, i_end - i), b_token = b.substr(j, j_end - j);
    if (a_digit) {
      auto value = [](std::string_view digits) {
        std::uint64_t number = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        (void)end;
        return error == std::errc::result_out_of_range ? std::numeric_limits<std::uint64_t>::max() : number;
      };
      const auto a_value = value(a_token), b_value = value(b_token);
      if (a_value != b_value) return a_value < b_value ? -1 : 1;
    }
    if (int order = a_token.compare(b_token); order != 0) return order < 0 ? -1 : 1;
    i = i_end;
    j = j_end;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

enum class Kind : std::uint8_t { Directory, Symlink, File, Other };

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Directory: return "directory";
    case Kind::Symlink: return "symlink";
    case Kind::File: return "file";
    default: return "other";
  }
}

Kind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::Directory;
  if (S_ISLNK(mode)) return Kind::Symlink;
  if (S_ISREG(mode)) return Kind::File;
  return Kind::Other;
}

// One collected entry; the JSON is built only for the entries of the requested page.
struct Collected {
  std::string path;
  std::size_t name_at;
  Kind kind;
  bool heavy;
  std::uint64_t size;
  struct timespec mtime;
};

// An entry of the folder being sorted.
struct Sibling {
  std::string name;
  std::string key;  // lower-cased name
  Kind kind;
  std::uint64_t size;
  struct timespec mtime;
};

struct PendingFolder {
  std::string path;
  unsigned level;
  bool is_pellaton;  // its last component below the root is ".pellaton"
};

std::string format_mtime(const struct timespec& time) {
  if (time.tv_sec < 0) return "1970-01-01T00:00:00.000Z";
  struct tm utc {};
  const time_t seconds = time.tv_sec;
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, time.tv_nsec / 1'000'000);
}

Json entry_json(const Collected& entry) {
  Json json = {{"name", util::detail::utf8_lossy(std::string_view(entry.path).substr(entry.name_at))},
               {"path", util::detail::utf8_lossy(entry.path)},
               {"type", kind_name(entry.kind)},
               {"size", entry.kind == Kind::File ? entry.size : 0},
               {"mtime", format_mtime(entry.mtime)}};
  if (entry.kind == Kind::Symlink) {
    char target[PATH_MAX];
    ssize_t length = ::readlink(entry.path.c_str(), target, sizeof target);
    if (length >= 0) json["target"] = util::detail::utf8_lossy(std::string_view(target, static_cast<std::size_t>(length)));
  }
  if (entry.heavy) json["heavy"] = true;
  return json;
}

// Cursor text as an index: an unsigned decimal number with an optional leading "+"; anything else is 0.
std::uint64_t parse_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return 0;
  std::string_view text = *cursor;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return 0;
  std::uint64_t index = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  (void)end;
  return error == std::errc() ? index : 0;
}

// Lists one folder into `siblings`, unsorted, leaving out excluded entries and entries without a status.
void list_folder(const PendingFolder& folder, std::vector<Sibling>& siblings) {
  siblings.clear();
  int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  util::Handle<DIR*, ::closedir, nullptr> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* item = ::readdir(dir.get())) {
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    if (is_excluded_name(name) || (folder.is_pellaton && name == "skills")) continue;
    struct stat status {};
    if (::fstatat(fd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    siblings.push_back(Sibling{std::string(name), lower_case(name), kind_of(status.st_mode),
                               static_cast<std::uint64_t>(status.st_size), status.st_mtim});
  }
}

}  // namespace

bool is_heavy_directory_name(std::string_view name) {
  return std::find(std::begin(kHeavyDirectoryNames), std::end(kHeavyDirectoryNames), name) !=
         std::end(kHeavyDirectoryNames);
}

bool is_excluded(std::string_view root, std::string_view path) {
  if (!starts_within(path, root)) return false;
  std::string_view relative = path.substr(root.size());
  std::string_view previous;
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    auto part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (is_excluded_name(part) || (previous == ".pellaton" && part == "skills")) return true;
      previous = part;
    }
    start = end + 1;
  }
  return false;
}

int natural_compare(std::string_view a, std::string_view b) { return compare_lowered(lower_case(a), lower_case(b)); }

Result<Json> list_tree(const WorkspaceRoot& root, std::string_view path_text, std::optional<std::uint64_t> depth,
                       const std::optional<std::string>& cursor) {
  auto listed = resolve_existing(root, path_text);
  if (!listed) return std::unexpected(listed.error());
  struct stat status {};
  if (::stat(listed->c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return std::unexpected(bad_request(fmt::format("{} is not a folder", path_text)));
  const unsigned max_level = static_cast<unsigned>(std::clamp<std::uint64_t>(depth.value_or(1), 1, kTreeMaxDepth));

  std::vector<Collected> collected;
  bool truncated = false;
  std::deque<PendingFolder> queue;
  // Everything below an excluded folder is excluded too.
  if (!is_excluded(root.path(), *listed))
    queue.push_back({*listed, 1, *listed != root.path() && last_name(*listed) == ".pellaton"});
  std::vector<Sibling> siblings;
  while (!queue.empty() && !truncated) {
    const PendingFolder folder = std::move(queue.front());
    queue.pop_front();
    list_folder(folder, siblings);
    std::stable_sort(siblings.begin(), siblings.end(), [](const Sibling& a, const Sibling& b) {
      const bool a_dir = a.kind == Kind::Directory, b_dir = b.kind == Kind::Directory;
      if (a_dir != b_dir) return a_dir;
      return compare_lowered(a.key, b.key) < 0;
    });
    const std::string prefix = folder.path == "/" ? "/" : folder.path + "/";
    for (auto& sibling : siblings) {
      if (collected.size() >= kTreeEntryCap) {
        truncated = true;
        break;
      }
      const bool heavy = sibling.kind == Kind::Directory && is_heavy_directory_name(sibling.name);
      collected.push_back(
          Collected{prefix + sibling.name, prefix.size(), sibling.kind, heavy, sibling.size, sibling.mtime});
      if (sibling.kind == Kind::Directory && !heavy && folder.level < max_level)
        queue.push_back({collected.back().path, folder.level + 1, sibling.name == ".pellaton"});
    }
  }

  const std::uint64_t first = parse_cursor(cursor);
  const std::uint64_t total = collected.size();
  const std::uint64_t next = first > std::numeric_limits<std::uint64_t>::max() - kTreePageSize
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : first + kTreePageSize;
  Json entries = Json::array();
  for (std::uint64_t index = first; index < total && index < next; ++index)
    entries.push_back(entry_json(collected[static_cast<std::size_t>(index)]));
  Json result = {{"path", util::detail::utf8_lossy(*listed)}, {"entries", std::move(entries)}, {"truncated", truncated}};
  if (next < total) result["cursor"] = std::to_string(next);
  return result;
}

}  // namespace kestrin::local_workspace
