/*
 * Prepares the application's state on disk and in memory, then runs the main window, background
 * tasks and local sessions around it. prepare_state comes first, and the Host takes over the state
 * it returns. The configuration reaches the page through a script in the window's specification,
 * so switching environment means replacing the configuration and then the window. Smoke tests add
 * a check script, a watchdog and their own way of ending the process.
 */
#include "core/host.h"

#include <fmt/format.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "config/settings.h"
#include "fs/paths.h"
#include "resources/smoke_check_js.h"
#include "util/logging.h"

namespace kestrin::core {

bool is_smoke_test(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--smoke-test") == 0) return true;
  return false;
}

namespace {

std::string config_script(const DesktopConfig& config) {
  // JSON is spliced in as a JavaScript expression. Freezing protects the object's top-level
  // members, and the property flags keep the page from replacing the object itself.
  return "Object.defineProperty(window, '__KESTRIN_CONFIG__', { value: Object.freeze(" + config.to_compact_json() +
         "), configurable: false, writable: false });";
}

// Prepares <data>/local with the runtime's library folder; a failure only limits local runs later.
void prepare_local_runs_folders(const std::filesystem::path& data_dir) {
  // Must stay the same path as the library_dir set by build_desktop_config, which is what the page
  // is told.
  auto library = data_dir / "local" / "library";
  std::error_code ec;
  std::filesystem::create_directories(library, ec);
  if (ec) log::get(log::kLocalRuntime)->warn("local runs: cannot create {}: {}", library.string(), ec.message());
}

}  // namespace

// The order matters: a bad catalogue fails before the disk is touched, and the data folder is
// created before the selected environment is loaded from it.
std::expected<std::unique_ptr<AppState>, std::string> prepare_state(const HostOptions& options) {
  if (auto catalogue = config::check_catalogue(); !catalogue) return std::unexpected(catalogue.error());
  auto data_dir = util::data_dir(kAppId);
  if (!data_dir) return std::unexpected(data_dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", data_dir->string(), ec.message()));

  auto environment = config::load_selected_environment(*data_dir);
  prepare_local_runs_folders(*data_dir);
  auto config = build_desktop_config(environment, options.app_version, *data_dir);
  return std::make_unique<AppState>(*data_dir, options.app_version, options.smoke_test, std::move(config), environment);
}

Host::Host(platform::Shell& shell, std::unique_ptr<AppState> state, const HostOptions& options,
           std::shared_ptr<io::EventLoop> io)
    : io_{std::move(io)},
      shell_(shell),
      state_(std::move(state)),
      dispatcher_(shell.channels(), pool_),
      smoke_timeout_(options.smoke_timeout) {}

// Waits for the tasks of spawn_using_host, which may still be using this object.
Host::~Host() { host_tasks_->wait_until_empty(); }

bool Host::spawn_using_host(std::function<void()> task) {
  // The membership is let go when the pool drops the task, whether it ran or not.
  auto member = std::make_shared<util::ThreadGroup::Member>(host_tasks_->enter());
  // The membership was taken before queueing, so a task still waiting counts too. Holding it by
  // shared pointer lets copies of the closure share that one membership.
  return pool_.spawn([member = std::move(member), task = std::move(task)] { task(); });
}

void Host::start_smoke_watchdog() {
  if (!state_->smoke_test) return;
  try {
    // The detached thread captures only a copy of the timeout, so it can outlive the Host. _Exit
    // ends the process without unwinding other threads, even if the main thread is stuck.
    std::thread([timeout = smoke_timeout_] {
      std::this_thread::sleep_for(timeout);
      std::fputs("KESTRIN_SMOKE_FAILED timeout\n", stderr);
      std::fflush(stderr);
      std::_Exit(1);
    }).detach();
  } catch (const std::system_error& error) {
    log::get(log::kShell)->warn("smoke test: no watchdog: {}", error.what());
  }
}

platform::MainWindowSpec Host::main_window_spec() const {
  platform::MainWindowSpec spec;
  spec.title = kProductName;
  spec.width = 1360;
  spec.height = 880;
  spec.min_width = 960;
  spec.min_height = 600;
  spec.route = kMainRoute;
  // The configuration is fixed into the script at this moment, so a later replace_config does not
  // reach a window already created from this specification.
  spec.init_scripts.push_back(config_script(state_->config()));
  if (state_->smoke_test) spec.init_scripts.emplace_back(resources::kSmokeCheckJs);
  return spec;
}

std::expected<void, std::string> Host::get_or_create_main_window() {
  if (shell_.main_window_exists()) return {};
  return shell_.create_main_window(main_window_spec());
}

void Host::show_main_window() {
  if (!get_or_create_main_window()) return;
  shell_.present_main_window();
}

// Runs on exit and on an environment switch, so closers must allow for being called more than
// once.
void Host::close_local_sessions() {
  // Always in the same order: runtime sessions, then terminals, then folder watchers.
  for (const auto& closers : session_closers_)
    for (const auto& close : closers) close();
}

void Host::on_exit() {
  log::get(log::kShell)->info("exit: closing local sessions");
  close_local_sessions();
}

void Host::on_main_window_focused() {
  std::vector<std::string> threads;
  {
    std::scoped_lock guard(state_->notifications_lock);
    auto& tracker = state_->notifications;
    if (tracker.unseen == 0) return;
    tracker.unseen = 0;
    shell_.set_badge(0);
    threads = std::exchange(tracker.threads, {});
    // A thread is opened only when the choice is clear: one entry is emitted, while two or more
    // are just cleared along with the badge.
    if (threads.size() == 1) emit("kestrin://open-thread", threads.front());
  }
}

// Saving comes first, so a failed write returns with the configuration, sessions and window
// untouched. The new configuration must be in place before main_window_spec reads it. An error
// from the last step concerns only the window: the switch itself is already saved and in force.
std::expected<void, std::string> Host::switch_environment(config::Environment environment) {
  if (state_->config().environment == environment) return {};
  {
    std::scoped_lock guard(state_->settings_lock);
    if (auto saved = config::save_settings(state_->settings_file, environment); !saved) return saved;
    // Recorded only once the file holds it, so a failed write leaves the selection as it was.
    state_->selected_environment() = environment;
  }
  state_->replace_config(build_desktop_config(environment, state_->version, state_->data_dir));
  for (const auto& step : environment_switch_steps_) step(environment);
  close_local_sessions();
  if (shell_.main_window_exists()) shell_.destroy_main_window();
  return shell_.create_main_window(main_window_spec());
}

void Host::finish_smoke_test(int status) {
  // The report goes out before the window's teardown, which takes a while with a real web view.
  std::fflush(stdout);
  std::fflush(stderr);
  if (shell_.main_window_exists()) shell_.destroy_main_window();
  // Flushed again for anything written during the teardown, since _Exit does not promise to flush
  // the streams and runs no destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  log::flush_all();
  std::_Exit(status);
}

void Host::after_page_leaves(std::string_view action, std::function<void()> then) {
  // The action is copied into a string because the answer may come after the caller's text is
  // gone.
  shell_.ask_page_to_leave([action = std::string(action), then = std::move(then)](bool leave) {
    if (leave)
      then();
    else
      log::get(log::kShell)->info("{}: the page stayed", action);
  });
}

}  // namespace kestrin::core
