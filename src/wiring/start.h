#pragma once
// The composition root: the one start-up sequence of the desktop program, the driver and the tests.
#include <functional>
#include <memory>

#include "approved_folders/folders_registry.h"
#include "auth/install.h"
#include "cloud/install.h"
#include "core/host.h"
#include "io/event_loop.h"
#include "local_runtime/install.h"
#include "menu/app_menu.h"
#include "platform/shell.h"
#include "update/install.h"

namespace kestrin::wiring {

/// The running host and the services its subsystems handed back.
struct Application {
  std::unique_ptr<core::Host> host;
  std::shared_ptr<approved_folders::FolderRegistry> folders;
  std::shared_ptr<local_runtime::RuntimeSessions> runtime_sessions;
  std::shared_ptr<auth::AuthService> sign_in;
  std::shared_ptr<cloud::CloudBridge> cloud;
  std::shared_ptr<menu::AppMenu> menu;
  std::shared_ptr<update::Updater> updater;  // null when updates are not configured
  io::EventLoop::Timer login_path_delay;     // until the login shell's PATH is read in the background

  /// The exit run event: closes every local session.
  void on_exit() { host->on_exit(); }
};

struct StartOptions {
  core::HostOptions host;
  auth::InstallOptions auth;
  cloud::BridgeOptions cloud;
  update::InstallOptions update;
  /// Runs once the subsystems are installed, before the window exists (test builds add their probe commands).
  std::function<void(Application&)> before_window;
  /// Starts the login-shell probe in the background a few seconds after start (normal mode only). In-process
  /// tests, which change the environment between hosts, leave it to the first runtime that needs it.
  bool resolve_login_path_at_start = true;
};

/// Starts the host on `shell`, in this order: data folder, settings, local-runs folders, page configuration,
/// sign-in service (with its HTTP client), approved-folder registry and local runs, API proxy, workspace
/// commands, updater, application menu, then the main window; outside smoke-test mode the login PATH is then resolved
/// in the background a few seconds later and the updater checks once after its delay. Runs on
/// the main thread; an error is the text the program reports before it ends.
[[nodiscard]] std::expected<std::unique_ptr<Application>, std::string> start(platform::Shell& shell,
                                                                             StartOptions options);

}  // namespace kestrin::wiring
