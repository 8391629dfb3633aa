#include "menu/install.h"

namespace kestrin::menu {

std::expected<std::shared_ptr<AppMenu>, std::string> install(core::Host& host,
                                                             std::shared_ptr<auth::AuthService> sign_in,
                                                             UpdateHooks updates) {
  auto menu = std::make_shared<AppMenu>(host, sign_in, std::move(updates));
  if (auto first = menu->install_first(); !first) return std::unexpected(first.error());
  // Now with what the state says (local runs, a pending update); a failure keeps the first menu.
  menu->install_menu();
  // The configuration is replaced before the steps run, so the rebuilt menu follows the new environment.
  host.add_environment_switch_step([weak = std::weak_ptr<AppMenu>(menu)](config::Environment) {
    if (auto alive = weak.lock()) alive->install_menu();
  });
  return menu;
}

}  // namespace kestrin::menu
