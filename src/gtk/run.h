#pragma once
#include <chrono>
#include <functional>

#include "core/host.h"

namespace kestrin::gtk {

struct RunOptions {
  /// Called once the host is set up, before the page can call anything (test builds add commands here).
  std::function<void(core::Host&)> after_setup;
  std::chrono::seconds smoke_timeout{180};
};

/// The desktop application: configures the shell services, sets the host up and runs the main loop.
/// Returns the process exit status.
int run(int argc, char** argv, const RunOptions& options = {});

}  // namespace kestrin::gtk
