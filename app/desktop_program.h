#pragma once
#include <chrono>
#include <functional>
#include <optional>

#include "wiring/start.h"

namespace kestrin::gtk {

struct RunOptions {
  /// Called once the subsystems are installed, before the window exists (test builds add commands here).
  std::function<void(wiring::Application&)> before_window;
  /// Called once the main window exists (probes of the web view itself).
  std::function<void(wiring::Application&)> after_window;
  std::chrono::seconds smoke_timeout{180};
  /// The updater's settings instead of the build's (test builds point it at a local release server).
  std::optional<update::UpdaterSettings> update;
};

/// The desktop application: configures the shell services, sets the host up and runs the main loop.
/// Returns the process exit status.
int run(int argc, char** argv, const RunOptions& options = {});

}  // namespace kestrin::gtk
