#pragma once
// The host: the managed state, the command registry and the operations that tie them to the shell.
#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/dispatcher.h"
#include "core/task_pool.h"
#include "io/event_loop.h"
#include "platform/shell.h"
#include "util/thread_group.h"

namespace kestrin::core {

/// The application identifier (build setting KESTRIN_APP_ID): GApplication id, program name, desktop entry,
/// the folder name under the XDG base folders and the key store's service name.
inline constexpr const char* kAppId = KESTRIN_APP_ID;
inline constexpr const char* kProductName = "Kestrin";
inline constexpr const char* kMainRoute = "agent/chat";

struct HostOptions {
  bool smoke_test = false;
  std::string app_version;
  std::chrono::seconds smoke_timeout{180};
};

/// Kinds of local session, in the order they are closed.
enum class LocalSessionKind { RuntimeSessions = 0, Terminals = 1, Watchers = 2 };

/// Whether the process arguments (program name included) ask for smoke-test mode.
bool is_smoke_test(int argc, char** argv);

/// Builds the host's state: creates the data folder, reads the environment choice from the settings and
/// prepares the local-runs folders. No window yet, and no subsystem.
[[nodiscard]] std::expected<std::unique_ptr<AppState>, std::string> prepare_state(const HostOptions& options);

class Host {
 public:
  /// `io` is the host's I/O loop; the host stops it when it ends, after everything else it owns has gone.
  Host(platform::Shell& shell, std::unique_ptr<AppState> state, const HostOptions& options,
       std::shared_ptr<io::EventLoop> io);
  /// Waits for the tasks started with spawn_using_host.
  ~Host();

  AppState& state() { return *state_; }
  platform::Shell& shell() { return shell_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  TaskPool& pool() { return pool_; }
  /// The one I/O loop: every descriptor the host waits on is watched there.
  const std::shared_ptr<io::EventLoop>& io() { return io_.loop; }
  /// Runs a task on the pool that reaches back into the host (closing local sessions, say); the host's end
  /// waits for it. For bounded work only (a sign-out with its revocation), never for work that waits for the
  /// user. Called on the main thread, where the host also ends. False when the task could not be started.
  [[nodiscard]] bool spawn_using_host(std::function<void()> task);

  /// Adds the stop step of one kind of local session to close_local_sessions.
  void add_session_closer(LocalSessionKind kind, std::function<void()> close) {
    session_closers_[static_cast<std::size_t>(kind)].push_back(std::move(close));
  }
  /// Adds a step run by an environment switch once the new configuration is in force (the sign-in service
  /// is replaced here), before local sessions are closed.
  void add_environment_switch_step(std::function<void(config::Environment)> step) {
    environment_switch_steps_.push_back(std::move(step));
  }

  /// Sends an event to every page listener.
  void emit(std::string_view event, const Json& payload) { shell_.emit(event, payload); }

  /// Stops every local session: runtime sessions, then terminals, then folder watchers.
  void close_local_sessions();
  /// Creates the main window if needed, then un-minimises, shows and focuses it. Never fails.
  void show_main_window();
  /// The main window, created with the current configuration when it does not exist.
  [[nodiscard]] std::expected<void, std::string> get_or_create_main_window();
  /// The main window gained focus: clears the badge and opens the one notified thread.
  void on_main_window_focused();
  /// Persists the choice, replaces the configuration, closes local sessions and recreates the window.
  [[nodiscard]] std::expected<void, std::string> switch_environment(config::Environment environment);
  /// Runs `then` on the main thread once the page agrees to go (its beforeunload handler may have the user
  /// stay): for what replaces the page, which may hold unsaved work. A page that stays cancels `action`.
  void after_page_leaves(std::string_view action, std::function<void()> then);

  /// The application is exiting: closes every local session.
  void on_exit();
  /// The user asked for the application again (launcher click, second launch).
  void on_reopen(bool window_visible) {
    if (!window_visible) show_main_window();
  }

  /// Ends a smoke test: destroys the main window, flushes output and ends the process with `status`.
  [[noreturn]] void finish_smoke_test(int status);

  /// In smoke-test mode, ends the process with a failure if the page has not reported within the time limit.
  void start_smoke_watchdog();

 private:
  platform::MainWindowSpec main_window_spec() const;

  // First, so that it ends last: the subsystems' registrations go before the loop stops.
  struct LoopOwner {
    std::shared_ptr<io::EventLoop> loop;
    ~LoopOwner() {
      if (loop) loop->stop();
    }
  } io_;
  platform::Shell& shell_;
  std::unique_ptr<AppState> state_;
  TaskPool pool_;
  Dispatcher dispatcher_;
  std::chrono::seconds smoke_timeout_;
  std::array<std::vector<std::function<void()>>, 3> session_closers_;
  std::vector<std::function<void(config::Environment)>> environment_switch_steps_;
  std::shared_ptr<util::ThreadGroup> host_tasks_ = util::ThreadGroup::make();  // tasks of spawn_using_host
};

}  // namespace kestrin::core
