#include "local_workspace/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <unordered_map>

#include <fmt/format.h>

#include "fs/beneath.h"
#include "fs/folder_entries.h"
#include "local_workspace/tree.h"
#include "url/utf8.h"
#include "util/handle.h"
#include "util/logging.h"

namespace kestrin::local_workspace {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kWatchTarget = "kestrin_desktop_lib::local_workspace::watch";

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

const char* kind_name(WatchEvent::Kind kind) {
  switch (kind) {
    case WatchEvent::Kind::Create: return "create";
    case WatchEvent::Kind::Modify: return "modify";
    case WatchEvent::Kind::Delete: return "delete";
    case WatchEvent::Kind::Move: return "move";
  }
  return "modify";
}

// The components of `path` below `root`, or nothing when it is not inside it (the root itself has none).
std::optional<std::vector<std::string_view>> components_below(std::string_view root, std::string_view path) {
  std::string_view rest;
  if (path == root) return std::vector<std::string_view>{};
  if (root == "/") {
    if (!path.starts_with('/')) return std::nullopt;
    rest = path.substr(1);
  } else {
    if (!path.starts_with(root) || path.size() <= root.size() || path[root.size()] != '/') return std::nullopt;
    rest = path.substr(root.size() + 1);
  }
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

std::string join(std::string_view root, std::string_view name) {
  std::string path(root);
  if (path != "/") path += '/';
  path += name;
  return path;
}

struct Status {
  bool exists = false;
  bool is_dir = false;
};
Status status_of(const std::string& path, bool follow_links) {
  struct stat info{};
  const int result = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result != 0) return {};
  return {true, S_ISDIR(info.st_mode)};
}

std::string watch_limit_text() {
  std::ifstream limit("/proc/sys/fs/inotify/max_user_watches");
  std::string value;
  limit >> value;
  return fmt::format("the system's limit of inotify watches is reached (fs.inotify.max_user_watches = {})",
                     value.empty() ? "unknown" : value);
}

}  // namespace

core::Json WatchEvent::to_json() const {
  core::Json json{{"kind", kind_name(kind)}, {"path", util::utf8_lossy(path)}};
  if (kind == Kind::Move) json["from"] = util::utf8_lossy(from.value_or(""));
  json["isDir"] = is_dir;
  return json;
}

void PendingBatch::merge_event(WatchEvent event) {
  if (event.kind == WatchEvent::Kind::Move && event.from && *event.from != event.path) {
    // A source that appeared within the batch was never seen by the page (a temporary file renamed over the
    // one it saves): its creation is dropped and the target reported for what it is to the page.
    auto source = events.find(*event.from);
    if (source != events.end() && source->second.kind == WatchEvent::Kind::Create) {
      events.erase(source);
      auto target = events.find(event.path);
      if (target != events.end() && target->second.kind == WatchEvent::Kind::Move) {
        target->second.is_dir = event.is_dir;  // still a move from where the target came earlier in the batch
        return;
      }
      const bool existed = target != events.end() && target->second.kind != WatchEvent::Kind::Create;
      event.kind = existed ? WatchEvent::Kind::Modify : WatchEvent::Kind::Create;
      event.from.reset();
    } else if (source != events.end() && source->second.kind == WatchEvent::Kind::Move) {
      // Moved twice within the batch: one move from where it was at the start.
      event.from = std::move(source->second.from);
      events.erase(source);
      if (event.from == event.path) {
        event.kind = WatchEvent::Kind::Modify;
        event.from.reset();
      }
    }
  }
  auto pending = events.find(event.path);
  if (pending == events.end()) {
    auto key = event.path;
    events.emplace(std::move(key), std::move(event));
    return;
  }
  if (pending->second.kind == WatchEvent::Kind::Create) {
    if (event.kind == WatchEvent::Kind::Modify) return;
    if (event.kind == WatchEvent::Kind::Delete) {
      events.erase(pending);
      return;
    }
  }
  pending->second = std::move(event);
}

void PendingBatch::add_repo(std::string repo) {
  if (std::find(repos.begin(), repos.end(), repo) == repos.end()) repos.push_back(std::move(repo));
}

std::vector<core::Json> PendingBatch::flush(std::string_view root) {
  std::vector<core::Json> messages;
  if (resync || events.size() > kWatchMaxPaths) {
    messages.push_back(core::Json{{"type", "resync"}, {"path", util::utf8_lossy(root)}});
  } else if (!events.empty()) {
    core::Json list = core::Json::array();
    for (const auto& [path, event] : events) list.push_back(event.to_json());
    messages.push_back(core::Json{{"type", "files"}, {"events", std::move(list)}});
  }
  if (!repos.empty()) {  // a resync re-reads the files, not the git state
    core::Json list = core::Json::array();
    for (const auto& repo : repos) list.push_back(util::utf8_lossy(repo));
    messages.push_back(core::Json{{"type", "git"}, {"repos", std::move(list)}});
  }
  *this = PendingBatch{};
  return messages;
}

bool is_watch_relevant(std::string_view root, std::string_view path) {
  auto parts = components_below(root, path);
  if (!parts) return false;
  if (is_excluded(root, path)) return false;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    if (is_heavy_directory_name((*parts)[i])) return false;
  }
  return true;
}

std::optional<std::string> git_repo_of(std::string_view root, std::string_view path) {
  auto parts = components_below(root, path);
  if (!parts) return std::nullopt;
  const auto git = std::find(parts->begin(), parts->end(), ".git");
  if (git == parts->end() || git + 1 == parts->end()) return std::nullopt;
  const auto next = *(git + 1);
  if (next != "HEAD" && next != "index" && next != "packed-refs" && next != "refs") return std::nullopt;
  std::string repo(root);
  for (auto part = parts->begin(); part != git; ++part) repo = join(repo, *part);
  return repo;
}

namespace {

// Whether a folder gets a watch of its own: only where a reported change or a git change can happen, so that
// heavy folders (node_modules) and git's object store do not use up the system's watches.
bool should_watch(std::string_view root, std::string_view dir) {
  auto parts = components_below(root, dir);
  if (!parts) return false;
  const auto git = std::find(parts->begin(), parts->end(), ".git");
  std::string before(root);
  for (auto part = parts->begin(); part != git; ++part) {
    if (is_heavy_directory_name(*part)) return false;
    before = join(before, *part);
  }
  if (is_excluded(root, before)) return false;
  if (git == parts->end()) return true;
  return git + 1 == parts->end() || *(git + 1) == "refs";
}

}  // namespace

class Watches::Watch {
 public:
  Watch(std::string root, util::Fd root_dir, core::Channel channel, util::Fd inotify)
      : root_(std::move(root)), root_dir_(std::move(root_dir)), channel_(channel), inotify_(std::move(inotify)) {
    struct stat info{};
    if (::fstat(root_dir_.get(), &info) == 0) root_id_ = {info.st_dev, info.st_ino};
  }

  /// Adds watches for the whole tree; an error names what failed.
  [[nodiscard]] std::expected<void, std::string> watch_tree() {
    // Each folder is opened once, from its parent's descriptor without following a link, and that descriptor
    // serves both its watch and its listing. Folders waiting to be listed keep theirs, up to a bound; beyond
    // it they are opened again from the root when their turn comes.
    constexpr std::size_t kMaxHeldFolders = 128;
    struct Pending {
      std::string path;
      util::Fd fd;
    };
    std::vector<Pending> folders;
    {
      auto root = open_folder(root_, O_RDONLY | O_DIRECTORY);
      if (!root) return unless_gone(root.error());
      auto added = add_watch(root_, *root);
      if (!added) return std::unexpected(added.error());
      if (!*added) return {};
      folders.push_back({root_, std::move(*root)});
    }
    watch_parent();
    std::size_t held = 1;
    while (!folders.empty()) {
      Pending folder = std::move(folders.back());
      folders.pop_back();
      if (folder.fd) {
        --held;
      } else if (auto reopened = open_folder(folder.path, O_RDONLY | O_DIRECTORY)) {
        folder.fd = std::move(*reopened);
      } else {
        continue;  // gone, unreadable or now a link: nothing inside can be watched
      }
      auto problem =
          list_folder(folder.fd.get(), folder.path,
                      [&](const std::string& path, std::string_view name, bool is_dir) -> std::optional<std::string> {
                        if (!is_dir || !should_watch(root_, path)) return std::nullopt;
                        util::Fd child(::openat(folder.fd.get(), std::string(name).c_str(),
                                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                        if (!child) return std::nullopt;  // gone, unreadable or now a link
                        auto added = add_watch(path, child);
                        if (!added) return added.error();
                        if (!*added) return std::nullopt;
                        if (held < kMaxHeldFolders) {
                          ++held;
                          folders.push_back({path, std::move(child)});
                        } else {
                          folders.push_back({path, {}});
                        }
                        return std::nullopt;
                      });
      if (problem) return std::unexpected(*problem);
    }
    return {};
  }

  /// Starts reading the kernel's queue on the loop. The watch lives as long as the loop holds it: until
  /// retire() has run there, or the root went.
  [[nodiscard]] util::SysResult<void> begin(io::EventLoop& loop, util::ThreadGroup::Member member) {
    loop_ = loop.weak_from_this();
    member_.emplace(std::move(member));
    // Registered and kept on the loop thread: a first reading that ends the watch cannot run before reading_
    // holds the registration it resets.
    util::SysResult<void> begun;
    loop.run_and_wait([&] {
      auto reading = loop.watch(inotify_.get(), EPOLLIN, [this](std::uint32_t) { on_readable(); });
      if (!reading) {
        begun = std::unexpected(reading.error());
        return;
      }
      reading_ = std::move(*reading);
    });
    return begun;
  }

  /// Nothing new is sent after this; the loop lets the watch go when it comes to it. Never waits for the loop:
  /// a send already on its way may still wait for a full page, and the main thread, which stops watches, is
  /// what drains the page.
  static void retire(std::shared_ptr<Watch> watch) {
    watch->stopped_.store(true, std::memory_order_release);
    auto loop = watch->loop_.lock();
    // A loop that has stopped already let the registrations go; the watch ends with its last owner here.
    if (loop) loop->post([watch = std::move(watch)] { watch->finish(); });
  }

 private:
  bool pending() const { return !batch_.empty() || !moved_from_.empty(); }
  bool window_over() const { return batch_.started && Clock::now() >= *batch_.started + kWatchBatchWindow; }

  // The kernel's queue holds events.
  void on_readable() {
    if (!read_events()) return finish();
    settle();
  }

  // The batch window is over. Events that came in at its very end are read first, as they are part of it.
  void on_window_end() {
    window_due_.reset();
    if (queued_bytes() > 0) {
      if (!read_events()) return finish();
    } else {
      drained_ = true;
      queued_since_.reset();
      backlog_.reset();
    }
    settle();
  }

  // Flushes a batch whose window is over and sets the timer for the end of the open one.
  void settle() {
    while (!ended_ && pending()) {
      const auto now = Clock::now();
      if (!batch_.started) batch_.started = now;  // pending through an error or a carried move
      const auto due = *batch_.started + kWatchBatchWindow;
      if (due > now) {
        if (window_due_ == due) return;
        auto loop = loop_.lock();
        if (!loop) return;
        window_due_ = due;
        window_ = loop->after(std::chrono::ceil<std::chrono::milliseconds>(due - now), [this] { on_window_end(); });
        return;
      }
      flush();
    }
    window_.reset();
    window_due_.reset();
    if (ended_) finish();
  }

  // The watch is over: its kernel queue goes at once, not when the last owner lets go.
  void finish() {
    reading_.reset();
    window_.reset();
    inotify_.reset();
    member_.reset();
  }

  std::size_t queued_bytes() const {
    int queued = 0;
    if (::ioctl(inotify_.get(), FIONREAD, &queued) != 0) queued = 0;
    return static_cast<std::size_t>(std::max(queued, 0));
  }

  // Reads and handles what the kernel queued until the queue is empty, or the batch window is over (so that a
  // steady stream of changes still gives a message every window), or the watch ends. False when it ends.
  // A window that ends before what was queued at the start of the reading has been read makes the batch a
  // resync: the watch is behind by more than a window, and what it has not read yet (a lost-events mark
  // among it) would otherwise come after a file list that looks complete. A reading goes on over several
  // turns of the loop, a few reads per turn, so that other descriptors are served meanwhile.
  bool read_events() {
    constexpr int kReadsPerTurn = 4;
    alignas(inotify_event) char buffer[16384];  // small, so that one read overruns a window by little
    if (!backlog_) backlog_ = queued_bytes();
    for (int reads = 0; reads < kReadsPerTurn;) {
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      ++reads;
      if (n < 0 && errno == EAGAIN) {
        drained_ = true;
        queued_since_.reset();
        backlog_.reset();
        return true;
      }
      if (n <= 0) {
        log::get(kWatchTarget)->warn("workspace watch: {}", util::SysError::last("read").message());
        mark_resync();
        drained_ = true;
        backlog_.reset();
        return true;
      }
      for (ssize_t offset = 0; offset < n && !ended_;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const bool was_empty = !pending();
        handle(*event);
        if (was_empty && pending()) batch_.started = queued_since_.value_or(Clock::now());
      }
      if (ended_ || stopped_.load(std::memory_order_acquire)) return false;
      *backlog_ -= std::min(*backlog_, static_cast<std::size_t>(n));
      if (window_over()) {
        if (*backlog_ > 0) mark_resync();
        drained_ = false;
        backlog_.reset();
        return true;
      }
    }
    return true;
  }

  // Whether the root's path still names the folder that was checked: not removed, moved or replaced (a move
  // of a folder above it included).
  bool root_in_place() const {
    struct stat info{};
    return ::stat(root_.c_str(), &info) == 0 && RootId{info.st_dev, info.st_ino} == root_id_;
  }

  // Watches the root's parent for the root's name: a removed root keeps its own events (its removal included)
  // back while the watch holds it open. Best effort: without it, a removal is noticed at the next change inside.
  void watch_parent() {
    const auto slash = root_.rfind('/');
    if (slash == std::string::npos || root_ == "/") return;
    root_name_ = root_.substr(slash + 1);
    const std::string parent = slash == 0 ? "/" : root_.substr(0, slash);
    parent_wd_ = ::inotify_add_watch(inotify_.get(), parent.c_str(),
                                     IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
  }

  // The root was removed, moved or replaced: its paths now name something else, so nothing pending is sent.
  // The page gets a resync, which finds the folder gone, as when a change can no longer be watched.
  void end_watch() {
    if (ended_) return;
    ended_ = true;
    log::get(kWatchTarget)->warn("workspace watch: the folder was removed or moved: {}", util::utf8_lossy(root_));
    batch_ = PendingBatch{};
    moved_from_.clear();
    PendingBatch ending;
    ending.resync = true;
    for (const auto& message : ending.flush(root_)) {
      if (stopped_.load(std::memory_order_acquire)) return;
      channel_.send(message);
    }
  }

  // Calls `visit(path, name, is_dir)` for each entry of the folder open as `fd`; stops at the first problem
  // `visit` returns.
  template <typename Visit>
  std::optional<std::string> list_folder(int fd, const std::string& folder, Visit&& visit) {
    std::optional<std::string> problem;
    util::for_each_folder_entry(fd, [&](const util::FolderEntry& entry) {
      problem = visit(join(folder, entry.name), entry.name, entry.type == DT_DIR);
      return !problem;
    });
    return problem;
  }

  // The same for a folder named by its path, opened from the root without following a link.
  template <typename Visit>
  std::optional<std::string> for_each_entry(const std::string& folder, Visit&& visit) {
    auto opened = open_folder(folder, O_RDONLY | O_DIRECTORY);
    if (!opened) return std::nullopt;  // gone, unreadable or now a link: nothing inside can be watched
    return list_folder(opened->get(), folder,
                       [&](const std::string& path, std::string_view, bool is_dir) { return visit(path, is_dir); });
  }

  // Adds a watch; false when the folder is gone or cannot be read, an error when the watch limit is reached.
  // Opens a folder of the tree from the root without following a link: a folder swapped for a link to
  // somewhere else is neither listed nor watched.
  [[nodiscard]] util::SysResult<util::Fd> open_folder(const std::string& folder, int flags) {
    std::string_view relative = folder;
    relative.remove_prefix(std::min(relative.size(), root_.size()));
    while (relative.starts_with('/')) relative.remove_prefix(1);
    return util::open_beneath(root_dir_.get(), relative, flags);
  }

  [[nodiscard]] std::expected<bool, std::string> add_watch(const std::string& dir) {
    // The watch goes on the folder opened from the root, named through its descriptor.
    auto opened = open_folder(dir, O_PATH | O_DIRECTORY);
    if (!opened) {
      if (auto failed = unless_gone(opened.error()); !failed) return std::unexpected(failed.error());
      return false;
    }
    return add_watch(dir, *opened);
  }

  // A folder that is gone, unreadable or now a link is not an error: nothing in it can be watched.
  [[nodiscard]] static std::expected<void, std::string> unless_gone(const util::SysError& error) {
    const int code = error.code;
    if (code == ENOENT || code == ENOTDIR || code == EACCES || util::is_escape(code)) return {};
    return std::unexpected(error.message());
  }

  // Adds a watch on a folder already opened without following a link.
  [[nodiscard]] std::expected<bool, std::string> add_watch(const std::string& dir, const util::Fd& opened) {
    char by_descriptor[64];
    std::snprintf(by_descriptor, sizeof by_descriptor, "/proc/self/fd/%d", opened.get());
    // The one link followed is the descriptor's own, to the folder opened without following any.
    const int wd = ::inotify_add_watch(inotify_.get(), by_descriptor, kWatchMask & ~IN_DONT_FOLLOW);
    if (wd < 0) {
      if (errno == ENOSPC) return std::unexpected(watch_limit_text());
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) return false;
      return std::unexpected(util::SysError::last("inotify_add_watch").message());
    }
    if (auto old = dirs_.find(wd); old != dirs_.end() && old->second != dir) wds_.erase(old->second);
    dirs_[wd] = dir;
    wds_[dir] = wd;
    return true;
  }

  // Watches a folder that appeared and everything below it; with `report`, its entries are reported as created
  // (they may have been created before the watch existed).
  void watch_new_folder(const std::string& dir, bool report) {
    std::vector<std::string> folders{dir};
    if (!add_watch_later(dir)) return;
    while (!folders.empty()) {
      const auto folder = std::move(folders.back());
      folders.pop_back();
      for_each_entry(folder, [&](const std::string& path, bool is_dir) -> std::optional<std::string> {
        git_test(path);  // a repository may have come with the folder, before its watch
        if (report && is_watch_relevant(root_, path)) record({WatchEvent::Kind::Create, path, std::nullopt, is_dir});
        if (is_dir && should_watch(root_, path) && add_watch_later(path)) folders.push_back(path);
        return std::nullopt;
      });
    }
  }

  // A watch added after the start: hitting the limit then loses changes, so the page re-reads everything.
  bool add_watch_later(const std::string& dir) {
    auto added = add_watch(dir);
    if (added) return *added;
    log::get(kWatchTarget)->warn("workspace watch: {}", added.error());
    mark_resync();
    return false;
  }

  void remove_watches_below(const std::string& dir) {
    const std::string prefix = dir + "/";
    for (auto it = wds_.begin(); it != wds_.end();) {
      if (it->first == dir || it->first.starts_with(prefix)) {
        ::inotify_rm_watch(inotify_.get(), it->second);
        dirs_.erase(it->second);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void rename_watches(const std::string& from, const std::string& to) {
    const std::string prefix = from + "/";
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = wds_.begin(); it != wds_.end();) {
      if (it->first == from || it->first.starts_with(prefix)) {
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, wd] : moved) {
      dirs_[wd] = path;
      wds_[path] = wd;
    }
  }

  void mark_resync() { batch_.resync = true; }

  void record(WatchEvent event) {
    if (batch_.resync) return;
    batch_.merge_event(std::move(event));
    // Past the limit the batch is a resync whatever else comes: stop collecting paths.
    if (batch_.events.size() > kWatchMaxPaths) {
      batch_.events.clear();
      batch_.resync = true;
    }
  }

  void git_test(const std::string& path) {
    if (auto repo = git_repo_of(root_, path)) batch_.add_repo(std::move(*repo));
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      mark_resync();
      return;
    }
    if (event.wd == parent_wd_) {
      if (event.mask & IN_IGNORED) {
        parent_wd_ = -1;
      } else if (event.len > 0 && std::string_view(event.name) == root_name_ && !root_in_place()) {
        end_watch();
      }
      return;
    }
    auto dir = dirs_.find(event.wd);
    if (dir == dirs_.end()) return;
    if (dir->second == root_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
      end_watch();
      return;
    }
    if (event.mask & IN_IGNORED) {
      wds_.erase(dir->second);
      dirs_.erase(dir);
      return;
    }
    const std::string path = event.len > 0 ? join(dir->second, event.name) : dir->second;
    if (event.len == 0) return;  // a folder itself deleted or moved: its parent's watch reports that
    git_test(path);
    const bool relevant = is_watch_relevant(root_, path);
    if (event.mask & IN_MOVED_FROM) {
      moved_from_[event.cookie] = {path};
      return;
    }
    if (event.mask & IN_MOVED_TO) {
      auto from = moved_from_.find(event.cookie);
      if (from != moved_from_.end()) {
        moved(from->second.path, path);
        moved_from_.erase(from);
      } else {
        moved_in(path);
      }
      return;
    }
    if (event.mask & IN_CREATE) {
      const auto status = status_of(path, false);
      if (relevant) record({WatchEvent::Kind::Create, path, std::nullopt, status.exists && status.is_dir});
      if (status.is_dir && should_watch(root_, path)) watch_new_folder(path, relevant);
      return;
    }
    if (event.mask & IN_DELETE) {
      const auto status = status_of(path, false);
      if (relevant) record({WatchEvent::Kind::Delete, path, std::nullopt, status.exists && status.is_dir});
      return;
    }
    if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
      if (!relevant) return;
      const auto status = status_of(path, false);
      // A path that is gone by now has a removal notification of its own still to come, which reports it;
      // a "delete" here would undo a pending "create" and leave that later "delete" for a path the page never saw.
      if (status.exists) record({WatchEvent::Kind::Modify, path, std::nullopt, status.is_dir});
    }
  }

  void moved(const std::string& from, const std::string& to) {
    const bool from_relevant = is_watch_relevant(root_, from);
    const bool to_relevant = is_watch_relevant(root_, to);
    const auto status = status_of(to, true);
    if (from_relevant && to_relevant) {
      record({WatchEvent::Kind::Move, to, from, status.is_dir});
    } else if (to_relevant) {
      record({WatchEvent::Kind::Create, to, std::nullopt, status.is_dir});
    } else if (from_relevant) {
      record({WatchEvent::Kind::Delete, from, std::nullopt, false});
    }
    const auto link_status = status_of(to, false);
    if (!link_status.is_dir) return;
    const bool was_watched = wds_.contains(from);
    if (should_watch(root_, to)) {
      if (was_watched) {
        rename_watches(from, to);
      } else {
        watch_new_folder(to, false);
      }
    } else if (was_watched) {
      remove_watches_below(from);
    }
  }

  void moved_in(const std::string& to) {
    const auto status = status_of(to, true);
    if (is_watch_relevant(root_, to)) record({WatchEvent::Kind::Create, to, std::nullopt, status.is_dir});
    if (status_of(to, false).is_dir && should_watch(root_, to)) watch_new_folder(to, false);
  }

  // A move whose other half never came left the watched tree.
  void moved_out(const std::string& from) {
    if (is_watch_relevant(root_, from)) record({WatchEvent::Kind::Delete, from, std::nullopt, false});
    remove_watches_below(from);
  }

  void flush() {
    // Events still queued now happened before this flush: the next batch's window counts from here.
    if (!drained_) queued_since_ = Clock::now();
    if (!root_in_place()) {
      end_watch();
      return;
    }
    for (auto from = moved_from_.begin(); from != moved_from_.end();) {
      // While the kernel's queue still holds events, the other half of a move just read may be among them:
      // it gets one more batch to arrive.
      if (!drained_ && !from->second.carried) {
        from->second.carried = true;
        ++from;
        continue;
      }
      moved_out(from->second.path);
      from = moved_from_.erase(from);
    }
    auto messages = batch_.flush(root_);
    for (const auto& message : messages) {
      if (stopped_.load(std::memory_order_acquire)) return;
      channel_.send(message);
    }
  }

  const std::string root_;
  const util::Fd root_dir_;  // the root as it was checked
  const core::Channel channel_;
  util::Fd inotify_;

  std::atomic<bool> stopped_{false};
  std::weak_ptr<io::EventLoop> loop_;

  struct RootId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const RootId&) const = default;
  };
  RootId root_id_;

  // The first half of a rename, waiting for its second.
  struct MovedFrom {
    std::string path;
    bool carried = false;  // already waited through one batch
  };

  // Owned by the loop thread alone (and by watch_tree before the watch is on the loop).
  std::unordered_map<int, std::string> dirs_;
  std::unordered_map<std::string, int> wds_;
  std::unordered_map<std::uint32_t, MovedFrom> moved_from_;
  PendingBatch batch_;
  int parent_wd_ = -1;                             // the watch on the root's parent, for the root's name
  std::string root_name_;                          // the root's last component
  bool drained_ = true;                            // the last read emptied the kernel's queue
  std::optional<Clock::time_point> queued_since_;  // when events left queued at a flush were there already
  bool ended_ = false;                             // the root went: nothing more is watched
  std::optional<std::size_t> backlog_;           // while a reading goes on: what was queued at its start, not read yet
  std::optional<Clock::time_point> window_due_;  // when the timer set for the open batch's window is due
  std::optional<util::ThreadGroup::Member> member_;  // held while the loop may still send for the watch
  // Declared last: they go first, before anything their callbacks use.
  io::EventLoop::Timer window_;
  io::EventLoop::Watch reading_;
};

Watches::Watches(std::shared_ptr<io::EventLoop> loop) : loop_(std::move(loop)) {}

Result<void> Watches::start(const WorkspaceRoot& root, const std::string& id, core::Channel channel) {
  const auto cant_watch = [](std::string_view text) {
    return std::unexpected(bad_request(fmt::format("Can't watch the folder: {}", text)));
  };
  util::Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) {
    auto text = util::SysError::last("inotify_init1").message();
    if (errno == EMFILE) text += " (fs.inotify.max_user_instances)";
    return cant_watch(text);
  }
  util::Fd root_dir(::fcntl(root.dir(), F_DUPFD_CLOEXEC, 3));
  if (!root_dir) return cant_watch(util::SysError::last("fcntl").message());
  auto watch = std::make_shared<Watch>(root.path(), std::move(root_dir), channel, std::move(inotify));
  if (auto watched = watch->watch_tree(); !watched) return cant_watch(watched.error());
  if (auto begun = watch->begin(*loop_, ends_->enter()); !begun) {
    Watch::retire(std::move(watch));
    return cant_watch(begun.error().message());
  }
  std::shared_ptr<Watch> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(watches_[id], watch);
  }
  if (replaced) Watch::retire(std::move(replaced));
  return {};
}

void Watches::stop(const std::string& id) {
  std::shared_ptr<Watch> stopped;
  {
    std::lock_guard lock(mutex_);
    if (auto found = watches_.find(id); found != watches_.end()) {
      stopped = std::move(found->second);
      watches_.erase(found);
    }
  }
  if (stopped) Watch::retire(std::move(stopped));
}

// The page the watches send to belongs to the shell, which outlives this object but not what the loop still
// does for the watches: that is waited for here.
Watches::~Watches() {
  stop_all();
  ends_->wait_until_empty();
}

void Watches::stop_all() {
  std::map<std::string, std::shared_ptr<Watch>> stopped;
  {
    std::lock_guard lock(mutex_);
    stopped.swap(watches_);
  }
  for (auto& [id, watch] : stopped) Watch::retire(std::move(watch));
}

}  // namespace kestrin::local_workspace
