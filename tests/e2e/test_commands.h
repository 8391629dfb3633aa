#pragma once
#include <string>

#include <gtk/gtk.h>

#include "wiring/start.h"

namespace kestrin::e2e {

/// Commands that only the end-to-end test build grants: they let test pages exercise the bridge.
void register_test_commands(wiring::Application& app);

/// Commands that click items of the window's real menu bar and press keys in the window.
void register_menu_test_commands(wiring::Application& app);

/// The menu bar in a window (one of its internal children), or null.
GtkWidget* find_menu_bar(GtkWidget* widget);
/// The item of a menu bar or menu with this label (mnemonics as written), or null.
GtkMenuItem* find_menu_item(GtkWidget* shell, const std::string& label);

/// Commands that record and answer the window's native dialogs, close the window as its close button does, set
/// GTK's dark preference and report when the application ends.
void register_window_test_commands(wiring::Application& app);

/// Commands for driving the workbench as a user: the folder picker, the keyboard, files changed on disk,
/// screenshots and the web process's memory.
void register_workbench_test_commands(wiring::Application& app);

}  // namespace kestrin::e2e
