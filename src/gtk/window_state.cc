#include "gtk/window_state.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/atomic_file.h"

namespace kestrin::gtk {

std::optional<WindowState> load_window_state(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto json = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("main") || !json["main"].is_object())
    return std::nullopt;
  const auto& main = json["main"];
  WindowState state;
  state.width = main.value("width", 0);
  state.height = main.value("height", 0);
  if (main.contains("x") && main["x"].is_number_integer()) state.x = main["x"].get<int>();
  if (main.contains("y") && main["y"].is_number_integer()) state.y = main["y"].get<int>();
  state.maximized = main.value("maximized", false);
  state.fullscreen = main.value("fullscreen", false);
  state.visible = main.value("visible", true);
  state.decorated = main.value("decorated", true);
  return state;
}

void save_window_state(const std::filesystem::path& file, const WindowState& state) {
  nlohmann::ordered_json main = {{"width", state.width},         {"height", state.height},
                         {"maximized", state.maximized}, {"fullscreen", state.fullscreen},
                         {"visible", state.visible},     {"decorated", state.decorated}};
  if (state.x) main["x"] = *state.x;
  if (state.y) main["y"] = *state.y;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The window state is a convenience; a failed save is not worth reporting.
  (void)util::write_file_atomically(file, nlohmann::ordered_json{{"main", main}}.dump(2), {.extension = "json.tmp", .mode = 0644});
}

void apply_window_state(GtkWindow* window, const WindowState& state) {
  if (state.width > 0 && state.height > 0) gtk_window_set_default_size(window, state.width, state.height);
  if (state.x && state.y) gtk_window_move(window, *state.x, *state.y);
  gtk_window_set_decorated(window, state.decorated);
  if (state.maximized) gtk_window_maximize(window);
  if (state.fullscreen) gtk_window_fullscreen(window);
}

WindowState capture_window_state(GtkWindow* window) {
  WindowState state;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  state.maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
  state.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
  state.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  state.decorated = gtk_window_get_decorated(window);
  // Size and position are kept from before maximising so that un-maximising after a restart looks right.
  gtk_window_get_size(window, &state.width, &state.height);
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  state.x = x;
  state.y = y;
  return state;
}

}  // namespace kestrin::gtk
