#pragma once
// The update subsystem: the updater of a build that owns its installation folder, its two commands
// (update_pending, update_apply) and the menu's update items.
#include <memory>
#include <optional>

#include "core/host.h"
#include "menu/app_menu.h"
#include "update/updater.h"

namespace kestrin::update {

/// Whether this build updates itself: an installation-folder build with an endpoint and a public key (build
/// settings KESTRIN_INSTALL_FORM, KESTRIN_UPDATE_ENDPOINT, KESTRIN_UPDATE_PUBLIC_KEY; KESTRIN_UPDATE_CA_FILE, when
/// set, names the certificates trusted for the release server).
[[nodiscard]] std::optional<UpdaterSettings> build_settings();

struct InstallOptions {
  /// The updater's settings; the build's when absent. Tests and the driver point it at a local server.
  std::optional<UpdaterSettings> settings;
};

/// Registers the update commands and returns the updater, or null when updates are not configured (the
/// commands then find nothing pending). Outside smoke-test mode a configured updater removes what an
/// interrupted installation left and checks for an update once, after the configured delay.
[[nodiscard]] std::shared_ptr<Updater> install(core::Host& host, InstallOptions options = {});

/// The menu's update items for `updater`; empty hooks (not configured) when it is null.
[[nodiscard]] menu::UpdateHooks menu_hooks(const std::shared_ptr<Updater>& updater);

}  // namespace kestrin::update
