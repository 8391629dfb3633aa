#pragma once
// The application menu: built whole from the host's state and installed on the shell; choices of its custom
// items come back to on_menu_event.
//
// Linux has no counterpart of the macOS Services, Hide, Hide Others and Show All items, so the application
// submenu holds About, Sign Out and Quit only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_service.h"
#include "core/host.h"
#include "platform/shell.h"

namespace kestrin::menu {

/// The maker's copyright line shown by About (build setting KESTRIN_COPYRIGHT).
inline constexpr const char* kCopyright = KESTRIN_COPYRIGHT;

/// What the Help menu's update items start. Without an updater the check says that updates are not
/// configured and nothing is ever pending.
struct UpdateHooks {
  std::function<std::optional<std::string>()> pending_version;
  std::function<void(bool interactive)> check;
  std::function<void()> install_pending;
};

/// The state a menu is built from.
struct MenuState {
  bool local_runs = false;                    // "Open Folder…" is shown
  std::optional<std::string> pending_update;  // "Restart to Update (…)" instead of "Check for Updates…"
  platform::AboutInfo about;
};

/// About's metadata: the product, `version`, the copyright line and the production web application.
[[nodiscard]] platform::AboutInfo about_info(const std::string& version);

/// The menu for `state`, submenus from left to right.
[[nodiscard]] platform::MenuModel build_menu(const MenuState& state);

class AppMenu : public std::enable_shared_from_this<AppMenu> {
 public:
  AppMenu(core::Host& host, std::weak_ptr<auth::AuthService> sign_in, UpdateHooks updates);

  /// Installs the menu built before the host's state is consulted (no "Open Folder…", "Check for Updates…");
  /// the shell's error ends the start-up.
  [[nodiscard]] std::expected<void, std::string> install_first();
  /// Rebuilds the menu from the current state and installs it; a failure is logged and the menu before stays.
  void install_menu();
  /// A custom item was chosen. Main thread; long work goes to the task pool.
  void on_menu_event(const std::string& id);

 private:
  [[nodiscard]] std::expected<void, std::string> install(const MenuState& state);

  core::Host& host_;
  std::weak_ptr<auth::AuthService> sign_in_;
  UpdateHooks updates_;
};

}  // namespace kestrin::menu
