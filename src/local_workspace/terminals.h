#pragma once
// Terminals: login shells on pseudo-terminals, kept per workspace root under a short name, with a bounded
// scrollback replayed to each view that attaches. Output reaches every view over its own channel; a view that
// falls more than the unacknowledged window behind holds the shell back until it acknowledges, and is dropped
// when it stays silent too long. Every terminal lives on the host's I/O loop: its master is read and written
// there, paused (not read) while a view is over its window, and its shell's end arrives there through a pidfd,
// so no thread is started for a terminal.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/outcome.h"
#include "io/event_loop.h"
#include "local_workspace/host_error.h"
#include "local_workspace/roots.h"

namespace kestrin::local_workspace {

inline constexpr std::size_t kTerminalsPerRoot = 6;
inline constexpr std::size_t kViewsPerTerminal = 4;
inline constexpr std::size_t kTerminalReadBytes = 65'536;
inline constexpr std::size_t kScrollbackBytes = 262'144;
inline constexpr std::uint64_t kUnacknowledgedWindow = 1'048'576;
inline constexpr std::size_t kTerminalInputLimit = 65'536;

/// A terminal's name: 1 to 32 of a-z, 0-9 and "-".
[[nodiscard]] bool is_terminal_name(std::string_view name);
/// A pseudo-terminal dimension brought into 1..1000.
[[nodiscard]] std::uint16_t clamp_terminal_size(std::uint16_t value);

struct TerminalOpenRequest {
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::string view_id;
  core::Channel output;
};

class Terminals {
 public:
  struct Options {
    /// How long a view over the window may stay silent before it is dropped.
    std::chrono::milliseconds stall_limit{30'000};
    /// How long close waits for the shell to end.
    std::chrono::milliseconds close_wait{15'000};
  };

  /// Terminals on `loop`, the host's I/O loop (never null).
  explicit Terminals(std::shared_ptr<io::EventLoop> loop) : Terminals(std::move(loop), Options{}) {}
  Terminals(std::shared_ptr<io::EventLoop> loop, Options options);
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;
  /// Ends every terminal and waits until the loop has sent what was on its way to the views.
  ~Terminals();

  /// Opens (or attaches to) a terminal and attaches the request's view: {"name", "persistent": true}.
  [[nodiscard]] Result<core::Json> open(const WorkspaceRoot& root, const TerminalOpenRequest& request);
  /// Queues input for the shell; `done` runs once it is written (or could not be), in the order of the calls,
  /// on the loop thread.
  void input(const WorkspaceRoot& root, const std::string& name, std::string data,
             std::function<void(Result<void>)> done);
  [[nodiscard]] Result<void> resize(const WorkspaceRoot& root, const std::string& name, std::uint16_t cols,
                                    std::uint16_t rows);
  /// Records that a view has received `bytes` since it attached; unknown terminals and views are ignored.
  void ack(const WorkspaceRoot& root, const std::string& name, const std::string& view_id, std::uint64_t bytes);
  /// Removes a view; the terminal keeps running.
  void detach(const WorkspaceRoot& root, const std::string& name, const std::string& view_id);
  /// Hangs the shell up (killing it after a short grace if it stays) and waits (up to the close wait) for the
  /// terminal to end; on the loop thread it does not wait.
  [[nodiscard]] Result<void> close(const WorkspaceRoot& root, const std::string& name);
  /// The root's terminals in creation order: {"name", "alive", "attached", "cwd"}.
  [[nodiscard]] core::Json list(const WorkspaceRoot& root);
  /// Ends every terminal of every root; attached views receive the exit message with a null code.
  void close_all();

  struct Registry;

 private:
  std::shared_ptr<io::EventLoop> loop_;  // null when a loop of their own did not start
  Options options_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace kestrin::local_workspace
