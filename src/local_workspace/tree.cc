#include "local_workspace/tree.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <unicode/ucasemap.h>

#include "util/beneath.h"
#include "util/handle.h"
#include "util/path_within.h"
#include "util/utf8.h"

namespace kestrin::local_workspace {
namespace {

using Json = nlohmann::ordered_json;

bool is_excluded_name(std::string_view name) { return name == ".git" || name == ".scratch" || name == ".attachments"; }

std::string lower_case_unicode(std::string_view name);

// Appends the full Unicode lower-casing (final sigma and the dotted capital I included) of a name's text.
void append_lower_case(std::string& out, std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : name) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return;
  }
  out.append(lower_case_unicode(name));
}

std::string lower_case_unicode(std::string_view name) {
  const std::string text = util::utf8_lossy(name);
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
  // Identical leading bytes decide nothing: start at the first difference, moved back to the start of a
  // run of digits so that numbers are still compared whole.
  std::size_t same = 0;
  const std::size_t shorter = std::min(a.size(), b.size());
  while (same < shorter && a[same] == b[same]) ++same;
  while (same > 0 && is_digit(a[same - 1])) --same;
  std::size_t i = same, j = same;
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

// An entry of the requested page; only these are described in full.
struct PageEntry {
  std::string path;
  std::size_t name_at;
  Kind kind;
  bool heavy;
  std::uint64_t size;
  struct timespec mtime;
  std::optional<std::string> link_target;  // read from the folder while it is open
};

// An entry of the folder being sorted. Its type comes from the directory listing itself where the file
// system reports it, so entries outside the requested page cost no status query.
struct Sibling {
  std::uint32_t name_at, name_size;  // in the folder's text arena; the name is followed by a NUL
  std::uint32_t key_at, key_size;    // the lower-cased name, in the same arena
  Kind kind;
};

// The entries of one folder, their names and sort keys kept in one buffer instead of two strings each.
struct FolderListing {
  std::vector<Sibling> siblings;
  std::string text;

  std::string_view name(const Sibling& sibling) const { return {text.data() + sibling.name_at, sibling.name_size}; }
  const char* c_name(const Sibling& sibling) const { return text.data() + sibling.name_at; }
  std::string_view key(const Sibling& sibling) const { return {text.data() + sibling.key_at, sibling.key_size}; }
  void add(std::string_view entry_name, Kind kind, bool with_key) {
    Sibling sibling{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(entry_name.size()), 0, 0, kind};
    text.append(entry_name);
    text.push_back('\0');
    if (with_key) {
      sibling.key_at = static_cast<std::uint32_t>(text.size());
      append_lower_case(text, entry_name);
      sibling.key_size = static_cast<std::uint32_t>(text.size() - sibling.key_at);
    }
    siblings.push_back(sibling);
  }
  void clear() {
    siblings.clear();
    text.clear();
  }
};

struct PendingFolder {
  std::string path;
  unsigned level;
  bool is_pellaton;  // its last component below the root is ".pellaton"
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; times before 1970 are written as the epoch.
std::string format_mtime(const struct timespec& time) {
  if (time.tv_sec < 0) return "1970-01-01T00:00:00.000Z";
  struct tm utc {};
  const time_t seconds = time.tv_sec;
  ::gmtime_r(&seconds, &utc);
  std::string text = "0000-00-00T00:00:00.000Z";
  auto put = [&text](std::size_t at, long value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  const long year = utc.tm_year + 1900L;
  if (year > 9999) return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, utc.tm_mon + 1, utc.tm_mday,
                                      utc.tm_hour, utc.tm_min, utc.tm_sec, time.tv_nsec / 1'000'000);
  put(0, year, 4);
  put(5, utc.tm_mon + 1, 2);
  put(8, utc.tm_mday, 2);
  put(11, utc.tm_hour, 2);
  put(14, utc.tm_min, 2);
  put(17, utc.tm_sec, 2);
  put(20, time.tv_nsec / 1'000'000, 3);
  return text;
}

// Path bytes as JSON text; the common valid case is moved, not copied.
std::string as_text(std::string bytes) {
  if (util::is_valid_utf8(bytes)) return bytes;
  return util::utf8_lossy(bytes);
}

// Members in the order the page reads them: name, path, type, size, mtime, then target and heavy when present.
Json entry_json(PageEntry&& entry) {
  Json json(Json::value_t::object);
  auto& members = json.get_ref<Json::object_t&>();
  members.emplace("name", as_text(entry.path.substr(entry.name_at)));
  members.emplace("path", as_text(std::move(entry.path)));
  members.emplace("type", kind_name(entry.kind));
  members.emplace("size", entry.kind == Kind::File ? entry.size : 0);
  members.emplace("mtime", format_mtime(entry.mtime));
  if (entry.link_target) members.emplace("target", as_text(std::move(*entry.link_target)));
  if (entry.heavy) members.emplace("heavy", true);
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

Kind kind_of_dirent(unsigned char type) {
  switch (type) {
    case DT_DIR: return Kind::Directory;
    case DT_LNK: return Kind::Symlink;
    case DT_REG: return Kind::File;
    default: return Kind::Other;
  }
}

// One directory entry as the kernel reports it (getdents64).
struct KernelDirent {
  ino64_t inode;
  off64_t offset;
  unsigned short length;
  unsigned char type;
  char name[];
};

// Lists one folder into `listing`, unsorted, leaving out excluded entries and entries without a status.
// Reads the directory with getdents64 into one buffer per thread: opendir would allocate a buffer for each
// folder of the walk. Returns the open folder for the status queries of the page's entries.
// The folder is opened from the root without following a link, so a folder swapped for a link during the walk
// is not listed.
util::Fd list_folder(const WorkspaceRoot& root, const PendingFolder& folder, FolderListing& listing, bool with_keys) {
  listing.clear();
  auto opened = util::open_beneath(root.dir(), below_root(root, folder.path), O_RDONLY | O_DIRECTORY);
  if (!opened) return util::Fd();
  util::Fd fd = std::move(*opened);
  thread_local std::vector<char> buffer(64 * 1024);
  while (true) {
    long got = ::syscall(SYS_getdents64, fd.get(), buffer.data(), buffer.size());
    if (got <= 0) break;  // the end, or a folder that cannot be read any further
    for (long at = 0; at < got;) {
      const auto* item = reinterpret_cast<const KernelDirent*>(buffer.data() + at);
      at += item->length;
      std::string_view name = item->name;
      if (name == "." || name == "..") continue;
      if (is_excluded_name(name) || (folder.is_pellaton && name == "skills")) continue;
      Kind kind;
      if (item->type != DT_UNKNOWN) {
        kind = kind_of_dirent(item->type);
      } else {
        struct stat status {};
        if (::fstatat(fd.get(), item->name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = kind_of(status.st_mode);
      }
      listing.add(name, kind, with_keys);
    }
  }
  return fd;
}

}  // namespace

bool is_heavy_directory_name(std::string_view name) {
  return std::find(std::begin(kHeavyDirectoryNames), std::end(kHeavyDirectoryNames), name) !=
         std::end(kHeavyDirectoryNames);
}

bool is_excluded(std::string_view root, std::string_view path) {
  if (!util::path_within(path, root)) return false;
  const auto parts = util::path_components(path);
  const auto below_root = util::path_components(root).size();
  std::string_view previous;
  for (std::size_t i = below_root; i < parts.size(); ++i) {
    if (is_excluded_name(parts[i]) || (previous == ".pellaton" && parts[i] == "skills")) return true;
    previous = parts[i];
  }
  return false;
}

int natural_compare(std::string_view a, std::string_view b) {
  std::string a_key, b_key;
  append_lower_case(a_key, a);
  append_lower_case(b_key, b);
  return compare_lowered(a_key, b_key);
}

Result<Json> list_tree(const WorkspaceRoot& root, std::string_view path_text, std::optional<std::uint64_t> depth,
                       const std::optional<std::string>& cursor) {
  auto listed = resolve_existing(root, path_text);
  if (!listed) return std::unexpected(listed.error());
  struct stat status {};
  auto listed_dir = util::open_beneath(root.dir(), below_root(root, *listed), O_PATH);
  if (!listed_dir && util::is_escape(listed_dir.error().code)) return std::unexpected(outside_root(path_text));
  if (!listed_dir || ::fstat(listed_dir->get(), &status) != 0 || !S_ISDIR(status.st_mode))
    return std::unexpected(bad_request(fmt::format("{} is not a folder", path_text)));
  const unsigned max_level = static_cast<unsigned>(std::clamp<std::uint64_t>(depth.value_or(1), 1, kTreeMaxDepth));

  // The page's slice of the walk's sequence, [first, next).
  const std::uint64_t first = parse_cursor(cursor);
  const std::uint64_t next = first > std::numeric_limits<std::uint64_t>::max() - kTreePageSize
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : first + kTreePageSize;
  std::uint64_t collected = 0;
  std::vector<PageEntry> page;
  page.reserve(kTreePageSize);
  bool truncated = false;
  std::deque<PendingFolder> queue;
  // Everything below an excluded folder is excluded too.
  if (!is_excluded(root.path(), *listed))
    queue.push_back({*listed, 1, *listed != root.path() && last_name(*listed) == ".pellaton"});
  FolderListing listing;
  std::vector<std::uint32_t> order;
  while (!queue.empty() && !truncated) {
    const PendingFolder folder = std::move(queue.front());
    queue.pop_front();
    // Once the page is complete the rest of the walk only counts, and how many entries there are (up to the
    // cap) does not depend on the order in which folders are visited: those folders are not sorted.
    const bool counting_only = collected >= next;
    util::Fd dir = list_folder(root, folder, listing, !counting_only);
    const auto& siblings = listing.siblings;
    // Sorted through an index so that the sort moves numbers, not names. Equal keys keep their listing
    // order (the index breaks ties), as a stable sort would.
    order.resize(siblings.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    if (!counting_only)
      std::sort(order.begin(), order.end(), [&](std::uint32_t left, std::uint32_t right) {
      const Sibling& a = siblings[left];
      const Sibling& b = siblings[right];
      const bool a_dir = a.kind == Kind::Directory, b_dir = b.kind == Kind::Directory;
      if (a_dir != b_dir) return a_dir;
      const int order = compare_lowered(listing.key(a), listing.key(b));
      return order != 0 ? order < 0 : left < right;
    });
    const std::string prefix = folder.path == "/" ? "/" : folder.path + "/";
    for (std::uint32_t index : order) {
      const Sibling& sibling = siblings[index];
      const std::string_view name = listing.name(sibling);
      if (collected >= kTreeEntryCap) {
        truncated = true;
        break;
      }
      const bool heavy = sibling.kind == Kind::Directory && is_heavy_directory_name(name);
      const bool descend = sibling.kind == Kind::Directory && !heavy && folder.level < max_level;
      if (collected >= first && collected < next) {
        // An entry that cannot be inspected is left off this page, but it keeps its place in the sequence
        // (counted, and descended into when it is a folder): the walks of the other pages never inspect it,
        // and every page must count the same sequence for cursors and "truncated" to agree.
        struct stat status {};
        if (::fstatat(dir.get(), listing.c_name(sibling), &status, AT_SYMLINK_NOFOLLOW) == 0) {
          std::optional<std::string> link_target;
          if (sibling.kind == Kind::Symlink) {
            char target[PATH_MAX];
            ssize_t length = ::readlinkat(dir.get(), listing.c_name(sibling), target, sizeof target);
            if (length >= 0) link_target.emplace(target, static_cast<std::size_t>(length));
          }
          page.push_back(PageEntry{prefix + std::string(name), prefix.size(), sibling.kind, heavy,
                                   static_cast<std::uint64_t>(status.st_size), status.st_mtim, std::move(link_target)});
        }
      }
      ++collected;
      if (descend) queue.push_back({prefix + std::string(name), folder.level + 1, name == ".pellaton"});
    }
  }

  Json entries = Json::array();
  entries.get_ref<Json::array_t&>().reserve(page.size());
  for (auto& entry : page) entries.push_back(entry_json(std::move(entry)));
  Json result = {{"path", util::utf8_lossy(*listed)}, {"entries", std::move(entries)}, {"truncated", truncated}};
  if (next < collected) result["cursor"] = std::to_string(next);
  return result;
}

}  // namespace kestrin::local_workspace
