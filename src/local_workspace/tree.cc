#include "local_workspace/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <unicode/ucasemap.h>

#include "fs/beneath.h"
#include "fs/folder_entries.h"
#include "fs/path_within.h"
#include "json/json_text.h"
#include "url/utf8.h"
#include "util/handle.h"

namespace kestrin::local_workspace {
namespace {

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

// Appends the sort key of a lower-cased name. Each run of digits becomes 0x01, its value in 8 big-endian
// bytes (a value beyond 64 bits as the largest one), its digits and 0x00; each other run 0x02, its bytes and
// 0x00. Compared bytewise, keys are in natural order: a number before text, numbers by value then by their
// digits, text by its bytes, a shorter prefix first; names hold no NUL byte.
void append_sort_key(std::string& out, std::string_view lowered) {
  std::size_t i = 0;
  while (i < lowered.size()) {
    std::size_t end = i;
    const bool digits = is_digit(lowered[i]);
    while (end < lowered.size() && is_digit(lowered[end]) == digits) ++end;
    const auto token = lowered.substr(i, end - i);
    if (digits) {
      std::uint64_t value = 0;
      auto [parsed_to, error] = std::from_chars(token.data(), token.data() + token.size(), value);
      (void)parsed_to;
      if (error == std::errc::result_out_of_range) value = std::numeric_limits<std::uint64_t>::max();
      out.push_back('\x01');
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
    } else {
      out.push_back('\x02');
    }
    out.append(token);
    out.push_back('\0');
    i = end;
  }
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

Kind kind_of_dirent(unsigned char type) {
  switch (type) {
    case DT_DIR: return Kind::Directory;
    case DT_LNK: return Kind::Symlink;
    case DT_REG: return Kind::File;
    default: return Kind::Other;
  }
}

// An entry of the folder being sorted. Its type comes from the directory listing itself where the file
// system reports it, so entries outside the requested page cost no status query.
struct Sibling {
  std::uint32_t name_at, name_size;  // in the folder's text arena; the name is followed by a NUL
  std::uint32_t key_at, key_size;    // the lower-cased name, in the same arena, once it is needed
  Kind kind;
};

// The entries of one folder, their names and sort keys kept in one buffer instead of two strings each.
struct FolderListing {
  std::vector<Sibling> siblings;
  std::string text;
  std::string lowered;  // the name being keyed

  [[nodiscard]] std::string_view name(const Sibling& sibling) const {
    return {text.data() + sibling.name_at, sibling.name_size};
  }
  [[nodiscard]] const char* c_name(const Sibling& sibling) const { return text.data() + sibling.name_at; }
  [[nodiscard]] std::string_view key(const Sibling& sibling) const {
    return {text.data() + sibling.key_at, sibling.key_size};
  }
  void add(std::string_view entry_name, Kind kind) {
    siblings.push_back(
        {static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(entry_name.size()), 0, 0, kind});
    text.append(entry_name);
    text.push_back('\0');
  }
  void add_key(Sibling& sibling) {
    lowered.clear();
    append_lower_case(lowered, name(sibling));
    sibling.key_at = static_cast<std::uint32_t>(text.size());
    append_sort_key(text, lowered);
    sibling.key_size = static_cast<std::uint32_t>(text.size() - sibling.key_at);
  }
  void clear() {
    siblings.clear();
    text.clear();
  }
};

// A folder waiting to be listed; its path is kept in the walk's path buffer.
struct PendingFolder {
  std::size_t path_at, path_size;
  unsigned level;
  bool is_pellaton;  // its last component below the root is ".pellaton"
};

// Days since 1970-01-01 as a proleptic Gregorian date (the civil-from-days algorithm): gmtime_r would take
// the time zone lock for each of the page's entries.
struct Date {
  std::int64_t year;
  unsigned month, day;
};
Date date_of(std::int64_t days) {
  days += 719'468;  // from 0000-03-01
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;  // March is 0
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[20];
  auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value);
  (void)error;
  out.append(digits, end);
}

// Writes `value` as `width` digits ending just before `end`; returns where they start.
char* put_digits(char* end, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i, value /= 10) *--end = static_cast<char>('0' + value % 10);
  return end;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, quoted; times before 1970 are written as the epoch.
void append_mtime(std::string& out, const struct timespec& time) {
  if (time.tv_sec < 0) {
    out.append("\"1970-01-01T00:00:00.000Z\"");
    return;
  }
  const auto seconds = static_cast<std::int64_t>(time.tv_sec);
  const Date date = date_of(seconds / 86'400);
  const auto of_day = static_cast<std::uint64_t>(seconds % 86'400);
  // Filled from the end; a year of more than four digits (the time of a damaged entry) takes more room.
  char text[48];
  char* end = std::end(text);
  *--end = '"';
  *--end = 'Z';
  end = put_digits(end, static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000, 3);
  *--end = '.';
  end = put_digits(end, of_day % 60, 2);
  *--end = ':';
  end = put_digits(end, of_day / 60 % 60, 2);
  *--end = ':';
  end = put_digits(end, of_day / 3600, 2);
  *--end = 'T';
  end = put_digits(end, date.day, 2);
  *--end = '-';
  end = put_digits(end, date.month, 2);
  *--end = '-';
  const auto year = static_cast<std::uint64_t>(date.year);
  int year_digits = 4;
  for (std::uint64_t rest = year / 10'000; rest != 0; rest /= 10) ++year_digits;
  end = put_digits(end, year, year_digits);
  *--end = '"';
  out.append(end, std::end(text));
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

// Lists one folder into `listing`, unsorted, leaving out excluded entries and entries without a status.
// Returns the open folder for the status queries of the page's entries.
// The folder is opened from the root without following a link, so a folder swapped for a link during the walk
// is not listed.
util::Fd list_folder(const WorkspaceRoot& root, std::string_view path, bool is_pellaton, FolderListing& listing) {
  listing.clear();
  auto opened = util::open_beneath(root.dir(), below_root(root, path), O_RDONLY | O_DIRECTORY);
  if (!opened) return util::Fd();
  util::Fd fd = std::move(*opened);
  util::for_each_folder_entry(fd.get(), [&](const util::FolderEntry& entry) {
    if (entry.type == DT_UNKNOWN || is_excluded_name(entry.name) || (is_pellaton && entry.name == "skills"))
      return true;
    listing.add(entry.name, kind_of_dirent(entry.type));
    return true;
  });
  return fd;
}

// Writes one listed entry: name, path, type, size, mtime, then target and heavy when present. `path_start`
// is the folder's path with its separator as the opening of a JSON string (quote included, no closing quote).
// Returns false, writing nothing, when the entry's status cannot be read.
bool append_entry(std::string& out, int dir, const char* name, std::string_view name_json, std::string_view path_start,
                  Kind kind, bool heavy) {
  struct stat status{};
  if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  out.append(R"({"name":)");
  out.append(name_json);
  out.append(R"(,"path":)");
  out.append(path_start);
  out.append(name_json.substr(1));  // the name's text and closing quote
  out.append(R"(,"type":")");
  out.append(kind_name(kind));
  out.append(R"(","size":)");
  append_number(out, kind == Kind::File ? static_cast<std::uint64_t>(status.st_size) : 0);
  out.append(R"(,"mtime":)");
  append_mtime(out, status.st_mtim);
  if (kind == Kind::Symlink) {
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(dir, name, target, sizeof target);
    if (length >= 0) {
      out.append(R"(,"target":)");
      util::append_json_string(out, {target, static_cast<std::size_t>(length)});
    }
  }
  if (heavy) out.append(R"(,"heavy":true)");
  out.push_back('}');
  return true;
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
  std::string a_lowered, b_lowered, a_key, b_key;
  append_lower_case(a_lowered, a);
  append_lower_case(b_lowered, b);
  append_sort_key(a_key, a_lowered);
  append_sort_key(b_key, b_lowered);
  const int order = a_key.compare(b_key);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

namespace {

// The folder a tree request names, checked, and its depth brought into range.
struct ListedFolder {
  std::string path;
  unsigned max_level;
};

[[nodiscard]] Result<ListedFolder> listed_folder(const WorkspaceRoot& root, std::string_view path_text,
                                                 std::optional<std::uint64_t> depth) {
  auto listed = resolve_existing(root, path_text);
  if (!listed) return std::unexpected(listed.error());
  struct stat status{};
  auto listed_dir = util::open_beneath(root.dir(), below_root(root, *listed), O_PATH);
  if (!listed_dir && util::is_escape(listed_dir.error().code)) return std::unexpected(outside_root(path_text));
  if (!listed_dir || ::fstat(listed_dir->get(), &status) != 0 || !S_ISDIR(status.st_mode))
    return std::unexpected(bad_request(fmt::format("{} is not a folder", path_text)));
  return ListedFolder{std::move(*listed),
                      static_cast<unsigned>(std::clamp<std::uint64_t>(depth.value_or(1), 1, kTreeMaxDepth))};
}

// The end of the page that starts at `first`.
std::uint64_t page_end(std::uint64_t first) {
  return first > std::numeric_limits<std::uint64_t>::max() - kTreePageSize ? std::numeric_limits<std::uint64_t>::max()
                                                                           : first + kTreePageSize;
}

void open_page(std::string& out, std::string_view listed_path) {
  out.reserve(1 << 16);
  out.append(R"({"path":)");
  util::append_json_string(out, listed_path);
  out.append(R"(,"entries":[)");
}

void close_page(std::string& out, std::uint64_t next, std::uint64_t collected, bool truncated) {
  out.push_back(']');
  if (next < collected) {
    out.append(R"(,"cursor":")");
    append_number(out, next);
    out.push_back('"');
  }
  out.append(truncated ? R"(,"truncated":true})" : R"(,"truncated":false})");
}

// The opening of the JSON text of an entry's path in `folder_path`: quote, folder, separator.
void set_path_start(std::string& path_start, std::string_view folder_path) {
  path_start.clear();
  util::append_json_string(path_start, folder_path == "/" ? "" : folder_path);
  path_start.back() = '/';  // the closing quote gives way to the separator
}

}  // namespace

struct TreeListing {
  struct Entry {
    std::uint32_t folder;              // index in `folders`
    std::uint32_t name_at, name_size;  // in `names`; the name is followed by a NUL
    Kind kind;
    bool heavy;
  };
  std::string path;  // the listed folder
  std::string folder_text;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> folders;  // where each folder's path is in folder_text
  std::string names;
  std::vector<Entry> entries;  // the walk's sequence, at most the entry cap
  bool truncated = false;

  void add(bool new_folder, std::string_view folder_path, std::string_view name, Kind kind, bool heavy) {
    if (new_folder) {
      folders.emplace_back(static_cast<std::uint32_t>(folder_text.size()),
                           static_cast<std::uint32_t>(folder_path.size()));
      folder_text.append(folder_path);
    }
    entries.push_back({static_cast<std::uint32_t>(folders.size() - 1), static_cast<std::uint32_t>(names.size()),
                       static_cast<std::uint32_t>(name.size()), kind, heavy});
    names.append(name);
    names.push_back('\0');
  }
  [[nodiscard]] std::string_view folder(std::uint32_t index) const {
    return std::string_view(folder_text).substr(folders[index].first, folders[index].second);
  }
  [[nodiscard]] std::size_t bytes() const {
    return sizeof *this + path.capacity() + folder_text.capacity() + names.capacity() +
           folders.capacity() * sizeof folders[0] + entries.capacity() * sizeof(Entry);
  }
};

namespace {

// Walks the listed folder and writes the page [first, first + page size) of its sequence. With `record`, every
// folder is sorted and each collected entry is recorded there, so that any later page can be cut from it.
core::JsonText walk(const WorkspaceRoot& root, const ListedFolder& request, std::uint64_t first, TreeListing* record) {
  const std::string& listed = request.path;
  const unsigned max_level = request.max_level;
  // The page's slice of the walk's sequence, [first, next).
  const std::uint64_t next = page_end(first);
  // The result is written as it is walked: the entries come in the walk's order.
  std::string out;
  open_page(out, listed);
  bool first_entry = true;

  std::uint64_t collected = 0;
  bool truncated = false;
  std::string folder_paths;  // the paths of the queued folders, one after another
  std::vector<PendingFolder> queue;
  std::size_t queue_head = 0;
  auto enqueue = [&](std::string_view parent, std::string_view name, unsigned level) {
    const std::size_t at = folder_paths.size();
    folder_paths.append(parent);
    if (parent != "/") folder_paths.push_back('/');
    folder_paths.append(name);
    queue.push_back({at, folder_paths.size() - at, level, name == ".pellaton"});
  };
  // Everything below an excluded folder is excluded too.
  if (!is_excluded(root.path(), listed)) {
    folder_paths = listed;
    queue.push_back({0, listed.size(), 1, listed != root.path() && last_name(listed) == ".pellaton"});
  }
  FolderListing listing;
  std::vector<std::uint32_t> order;
  std::string folder_path, path_start, name_json;
  while (queue_head < queue.size() && !truncated) {
    const PendingFolder folder = queue[queue_head++];
    folder_path.assign(folder_paths, folder.path_at, folder.path_size);
    // Once the page is complete the rest of the walk only counts, and how many entries there are (up to the
    // cap) does not depend on the order in which folders are visited: those folders are not sorted (unless
    // the whole sequence is being recorded).
    const bool after_page = !record && collected >= next;
    util::Fd dir = list_folder(root, folder_path, folder.is_pellaton, listing);
    auto& siblings = listing.siblings;
    // Of a folder wholly before the page only the order of its subfolders matters (they are queued in
    // order and come first): its other entries are counted unsorted.
    const bool before_page = !record && collected + siblings.size() <= first;
    order.resize(siblings.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    if (!after_page) {
      // Sorted through an index so that the sort moves numbers, not names. Equal keys keep their listing
      // order (the index breaks ties), as a stable sort would.
      auto sorted_end = order.end();
      if (before_page)
        sorted_end = std::stable_partition(order.begin(), order.end(),
                                           [&](std::uint32_t i) { return siblings[i].kind == Kind::Directory; });
      for (auto it = order.begin(); it != sorted_end; ++it) listing.add_key(siblings[*it]);
      std::sort(order.begin(), sorted_end, [&](std::uint32_t left, std::uint32_t right) {
        const Sibling& a = siblings[left];
        const Sibling& b = siblings[right];
        const bool a_dir = a.kind == Kind::Directory, b_dir = b.kind == Kind::Directory;
        if (a_dir != b_dir) return a_dir;
        const int order = listing.key(a).compare(listing.key(b));
        return order != 0 ? order < 0 : left < right;
      });
    }
    bool page_folder = false;
    bool recorded_folder = false;
    for (std::uint32_t index : order) {
      const Sibling& sibling = siblings[index];
      if (collected >= kTreeEntryCap) {
        truncated = true;
        break;
      }
      const std::string_view name = listing.name(sibling);
      const bool is_directory = sibling.kind == Kind::Directory;
      const bool heavy = is_directory && is_heavy_directory_name(name);
      if (collected >= first && collected < next) {
        if (!page_folder) {
          page_folder = true;
          set_path_start(path_start, folder_path);
        }
        // An entry that cannot be inspected is left off this page, but it keeps its place in the sequence
        // (counted, and descended into when it is a folder): the walks of the other pages never inspect it,
        // and every page must count the same sequence for cursors and "truncated" to agree.
        name_json.clear();
        util::append_json_string(name_json, name);
        const std::size_t mark = out.size();
        if (!first_entry) out.push_back(',');
        if (append_entry(out, dir.get(), listing.c_name(sibling), name_json, path_start, sibling.kind, heavy))
          first_entry = false;
        else
          out.resize(mark);
      }
      if (record) record->add(!std::exchange(recorded_folder, true), folder_path, name, sibling.kind, heavy);
      ++collected;
      if (is_directory && !heavy && folder.level < max_level) enqueue(folder_path, name, folder.level + 1);
    }
  }
  if (record) {
    record->path = listed;
    record->truncated = truncated;
  }
  close_page(out, next, collected, truncated);
  return core::JsonText{std::move(out)};
}

// The page [first, first + page size) cut from a kept listing. Each entry's status is read now; an entry that
// cannot be inspected any more (removed, or its folder gone) is left off and keeps its place, as in a walk.
core::JsonText kept_page(const WorkspaceRoot& root, const TreeListing& listing, std::uint64_t first) {
  const std::uint64_t next = page_end(first);
  std::string out;
  open_page(out, listing.path);
  bool first_entry = true;
  const std::uint64_t collected = listing.entries.size();
  std::uint32_t open_folder = std::numeric_limits<std::uint32_t>::max();
  util::Fd dir;
  std::string path_start, name_json;
  for (std::uint64_t i = first; i < std::min(next, collected); ++i) {
    const TreeListing::Entry& entry = listing.entries[i];
    if (entry.folder != open_folder) {
      open_folder = entry.folder;
      const std::string_view folder_path = listing.folder(entry.folder);
      auto opened = util::open_beneath(root.dir(), below_root(root, folder_path), O_RDONLY | O_DIRECTORY);
      dir = opened ? std::move(*opened) : util::Fd();
      set_path_start(path_start, folder_path);
    }
    if (!dir) continue;
    const std::string_view name(listing.names.data() + entry.name_at, entry.name_size);
    name_json.clear();
    util::append_json_string(name_json, name);
    const std::size_t mark = out.size();
    if (!first_entry) out.push_back(',');
    if (append_entry(out, dir.get(), listing.names.data() + entry.name_at, name_json, path_start, entry.kind,
                     entry.heavy))
      first_entry = false;
    else
      out.resize(mark);
  }
  close_page(out, next, collected, listing.truncated);
  return core::JsonText{std::move(out)};
}

// What a kept listing is found by: the root (its folder's identity too, so a root replaced by another folder
// of the same name is walked anew), the listed folder and the depth.
std::string listing_key(const WorkspaceRoot& root, const ListedFolder& listed) {
  struct stat status{};
  if (::fstat(root.dir(), &status) != 0) status = {};
  std::string key = fmt::format("{}:{}:{}:", status.st_dev, status.st_ino, listed.max_level);
  key.append(root.path());
  key.push_back('\0');
  key.append(listed.path);
  return key;
}

}  // namespace

Result<core::JsonText> list_tree(const WorkspaceRoot& root, std::string_view path_text,
                                 std::optional<std::uint64_t> depth, const std::optional<std::string>& cursor) {
  auto listed = listed_folder(root, path_text, depth);
  if (!listed) return std::unexpected(listed.error());
  return walk(root, *listed, parse_cursor(cursor), nullptr);
}

Result<core::JsonText> list_tree(TreeListings& kept, const WorkspaceRoot& root, std::string_view path_text,
                                 std::optional<std::uint64_t> depth, const std::optional<std::string>& cursor) {
  auto listed = listed_folder(root, path_text, depth);
  if (!listed) return std::unexpected(listed.error());
  const std::uint64_t first = parse_cursor(cursor);
  std::string key = listing_key(root, *listed);
  if (first > 0)
    if (auto listing = kept.find(key)) return kept_page(root, *listing, first);
  auto record = std::make_shared<TreeListing>();
  auto page = walk(root, *listed, first, record.get());
  record->folder_text.shrink_to_fit();
  record->folders.shrink_to_fit();
  record->names.shrink_to_fit();
  record->entries.shrink_to_fit();
  kept.keep(std::move(key), std::move(record));
  return page;
}

struct TreeListings::Kept {
  std::string key;
  std::shared_ptr<const TreeListing> listing;
  TimePoint kept_at;
  std::size_t bytes;
};

TreeListings::TreeListings(Limits limits, std::function<TimePoint()> clock)
    : limits_(limits), clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

TreeListings::~TreeListings() = default;

void TreeListings::drop_expired(TimePoint now) {
  std::erase_if(kept_, [&](const Kept& kept) { return now - kept.kept_at >= limits_.lifetime; });
}

std::shared_ptr<const TreeListing> TreeListings::find(std::string_view key) {
  const TimePoint now = clock_();
  std::scoped_lock guard(lock_);
  drop_expired(now);
  for (const auto& kept : kept_)
    if (kept.key == key) return kept.listing;
  return nullptr;
}

void TreeListings::keep(std::string key, std::shared_ptr<const TreeListing> listing) {
  const TimePoint now = clock_();
  const std::size_t bytes = listing->bytes() + key.capacity();
  std::scoped_lock guard(lock_);
  drop_expired(now);
  std::erase_if(kept_, [&](const Kept& kept) { return kept.key == key; });
  if (bytes > limits_.bytes || limits_.count == 0) return;
  kept_.push_back({std::move(key), std::move(listing), now, bytes});
  std::size_t total = 0;
  for (const auto& kept : kept_) total += kept.bytes;
  // The oldest go first; the newest alone fits.
  while (kept_.size() > limits_.count || total > limits_.bytes) {
    total -= kept_.front().bytes;
    kept_.erase(kept_.begin());
  }
}

}  // namespace kestrin::local_workspace
