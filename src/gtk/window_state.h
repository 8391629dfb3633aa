#pragma once
// Saves and restores the main window's size, position and state in ".window-state.json".
#include <filesystem>
#include <optional>

#include <gtk/gtk.h>

namespace kestrin::gtk {

struct WindowState {
  int width = 0, height = 0;
  std::optional<int> x, y;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool decorated = true;
};

/// The saved state, or nothing when the file is missing or is not exactly a saved state of ours (wrong types,
/// not an object, truncated, bigger than 1 MiB, not a regular file, unreadable). Never blocks, never changes
/// the file.
std::optional<WindowState> load_window_state(const std::filesystem::path& file);
void save_window_state(const std::filesystem::path& file, const WindowState& state);

/// Applies a saved state to a window before it is shown.
void apply_window_state(GtkWindow* window, const WindowState& state);
/// Reads the window's current state.
WindowState capture_window_state(GtkWindow* window);

}  // namespace kestrin::gtk
