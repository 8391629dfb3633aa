#pragma once
// The folder watcher: inotify watches over a workspace tree (added as folders appear), coalesced for 100 ms
// into "files", "git" and "resync" messages on the page's channel. A watch is known by an id the page chooses.
// Every watch is read on the host's I/O loop, its batch window a timer there: no thread per watch.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "io/event_loop.h"
#include "local_workspace/host_error.h"
#include "local_workspace/roots.h"
#include "util/thread_group.h"

namespace kestrin::local_workspace {

inline constexpr std::chrono::milliseconds kWatchBatchWindow{100};
inline constexpr std::size_t kWatchMaxPaths = 500;

/// One reported change.
struct WatchEvent {
  enum class Kind { Create, Modify, Delete, Move };
  Kind kind;
  std::string path;
  std::optional<std::string> from;  // only with Move
  bool is_dir = false;
  [[nodiscard]] core::Json to_json() const;
  bool operator==(const WatchEvent&) const = default;
};

/// What one batch window collected.
struct PendingBatch {
  std::map<std::string, WatchEvent> events;  // by path, in byte order
  std::vector<std::string> repos;            // first-seen order, no duplicates
  bool resync = false;
  std::optional<std::chrono::steady_clock::time_point> started;

  [[nodiscard]] bool empty() const { return events.empty() && repos.empty() && !resync; }
  /// Adds a change: a create followed by a modify stays a create, a create followed by a delete disappears,
  /// anything else replaces what was pending for the path. A move from a path created within the batch drops
  /// that creation and reports the target as created (modified when the batch shows it existed before); a move
  /// from a path moved within the batch becomes one move from the first source.
  void merge_event(WatchEvent event);
  /// Adds a repository folder unless it is already pending.
  void add_repo(std::string repo);
  /// The messages of the batch in sending order ("resync" or "files", then "git"); empties it.
  std::vector<core::Json> flush(std::string_view root);
};

/// Whether a path's changes are reported: inside the root, not excluded, and below no heavy folder.
[[nodiscard]] bool is_watch_relevant(std::string_view root, std::string_view path);
/// The repository folder whose git state a change to `path` touches (its HEAD, index, packed-refs or refs).
[[nodiscard]] std::optional<std::string> git_repo_of(std::string_view root, std::string_view path);

class Watches {
 public:
  explicit Watches(std::shared_ptr<io::EventLoop> loop);
  Watches(const Watches&) = delete;
  Watches& operator=(const Watches&) = delete;
  /// Stops every watch and waits until the loop has let them go (a send on its way included).
  ~Watches();

  /// Starts watching the root and stores the watch under `id`, replacing (and stopping) one stored there. Sets up
  /// the tree's watches on the calling thread (a pool thread), then hands the watch to the loop.
  [[nodiscard]] Result<void> start(const WorkspaceRoot& root, const std::string& id, core::Channel channel);
  /// Stops the watch stored under `id`; an unknown id is not an error. Never waits for the loop: nothing is sent
  /// for the watch after this returns but a send already on its way, and the loop closes its descriptor soon.
  void stop(const std::string& id);
  void stop_all();

  class Watch;

 private:
  const std::shared_ptr<io::EventLoop> loop_;
  std::mutex mutex_;  // guards watches_
  std::map<std::string, std::shared_ptr<Watch>> watches_;
  std::shared_ptr<util::ThreadGroup> ends_ = util::ThreadGroup::make();  // watches the loop may still send for
};

}  // namespace kestrin::local_workspace
