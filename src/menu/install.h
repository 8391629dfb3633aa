#pragma once
// The application menu subsystem: installs the menu and rebuilds it on an environment switch.
#include <memory>

#include "auth/auth_service.h"
#include "core/host.h"
#include "menu/app_menu.h"

namespace kestrin::menu {

/// Installs the first menu and then the menu of the current state; an error (the first menu could not be
/// installed) ends the start-up. Missing update hooks behave as a build without an updater.
[[nodiscard]] std::expected<std::shared_ptr<AppMenu>, std::string> install(core::Host& host,
                                                                           std::shared_ptr<auth::AuthService> sign_in,
                                                                           UpdateHooks updates = {});

}  // namespace kestrin::menu
