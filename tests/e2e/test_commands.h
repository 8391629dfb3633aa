#pragma once
#include "wiring/start.h"

namespace kestrin::e2e {

/// Commands that only the end-to-end test build grants: they let test pages exercise the bridge.
void register_test_commands(wiring::Application& app);

/// Commands that click items of the window's real menu bar and press keys in the window.
void register_menu_test_commands(wiring::Application& app);

/// Commands for driving the workbench as a user: the folder picker, the keyboard, files changed on disk,
/// screenshots and the web process's memory.
void register_workbench_test_commands(wiring::Application& app);

}  // namespace kestrin::e2e
