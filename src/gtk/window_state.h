#pragma once
// Saves and restores the main window's size, position and state in ".window-state.json". Sizes and positions are
// GTK's logical pixels, the units a window is sized in at every scale, so a window comes back as big at scale 1
// as it was saved at scale 2. Only X11 gives a window a position: under Wayland the compositor places windows,
// so none is applied there and the one saved in an X11 session is kept for the next.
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

/// Whether windows on `display` have a position the application can read and set (not under Wayland).
bool display_has_window_positions(GdkDisplay* display);

/// Applies a saved state to a window before it is shown: size, decorations, maximised, full screen, and the
/// position where the display has positions.
void apply_window_state(GtkWindow* window, const WindowState& state);
/// Brings `state` up to date with the shown window (nothing while it is not mapped). Maximised and full screen
/// always; the size only while the window is neither (nor tiled), so the state keeps the size it returns to;
/// the position likewise, where the display has positions (elsewhere the saved one stays as it was).
void update_window_state(GtkWindow* window, WindowState& state);

}  // namespace kestrin::gtk
