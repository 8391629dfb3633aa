// Test commands that drive the real GTK menu bar of the window, as a user's click or key press would.
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "gtk/gtk_shell.h"
#include "key_events.h"
#include "test_commands.h"

namespace kestrin::e2e {

using namespace core;

GtkWidget* find_menu_bar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  // forall, not foreach: the window's menu bar is one of its internal children.
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* result = static_cast<GtkWidget**>(data);
        if (!*result) *result = find_menu_bar(child);
      },
      &found);
  return found;
}

GtkMenuItem* find_menu_item(GtkWidget* shell, const std::string& label) {
  GtkMenuItem* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* child = children; child && !found; child = child->next)
    if (GTK_IS_MENU_ITEM(child->data) && !GTK_IS_SEPARATOR_MENU_ITEM(child->data)) {
      const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(child->data));
      if (text && label == text) found = GTK_MENU_ITEM(child->data);
    }
  g_list_free(children);
  return found;
}

namespace {

struct MenuPathArgs {
  std::string submenu;  // its title in the menu bar
  std::string item;     // its text in the submenu
  static constexpr auto fields() {
    return std::tuple{field("submenu", &MenuPathArgs::submenu), field("item", &MenuPathArgs::item)};
  }
};

struct KeyArgs {
  std::string key;            // a key name as GDK spells it, pressed with Ctrl
  std::optional<bool> shift;  // Shift held as well
  static constexpr auto fields() { return std::tuple{field("key", &KeyArgs::key), field("shift", &KeyArgs::shift)}; }
};

// Finds the item by its submenu and text in the window's menu bar and activates it as a click does.
std::expected<void, std::string> click(GtkWindow* window, const MenuPathArgs& path) {
  if (!window) return std::unexpected("no main window");
  GtkWidget* bar = find_menu_bar(GTK_WIDGET(window));
  if (!bar) return std::unexpected("the window shows no menu bar");
  GtkMenuItem* top = find_menu_item(bar, path.submenu);
  if (!top) return std::unexpected("no submenu " + path.submenu);
  GtkWidget* submenu = gtk_menu_item_get_submenu(top);
  GtkMenuItem* item = submenu ? find_menu_item(submenu, path.item) : nullptr;
  if (!item) return std::unexpected("no item " + path.item + " in " + path.submenu);
  if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) return std::unexpected("item " + path.item + " is disabled");
  gtk_menu_item_activate(item);
  return {};
}

}  // namespace

void register_menu_test_commands(wiring::Application& app) {
  Host& host = *app.host;
  auto* shell = dynamic_cast<gtk::GtkShell*>(&host.shell());
  auto& dispatcher = host.dispatcher();
  // Answered first, then clicked: the item may reload the page that made the call.
  dispatcher.grant("e2e_menu_click");
  dispatcher.add<MenuPathArgs>("e2e_menu_click", RunsOn::Main,
                               [&host, shell](const MenuPathArgs& args, Call&) -> std::expected<void, std::string> {
                                 if (!shell) return std::unexpected("not the desktop shell");
                                 if (!find_menu_bar(GTK_WIDGET(shell->main_gtk_window())))
                                   return std::unexpected("the window shows no menu bar");
                                 host.shell().run_on_main([shell, path = args] {
                                   if (auto clicked = click(shell->main_gtk_window(), path); !clicked)
                                     g_printerr("menu click failed: %s\n", clicked.error().c_str());
                                 });
                                 return {};
                               });
  // A key press with Ctrl (and Shift when asked) delivered to the window through GTK's event handling, as the display
  // server's would be: the window gives it to the page first, then to the application's keys.
  dispatcher.grant("e2e_menu_key");
  dispatcher.add<KeyArgs>("e2e_menu_key", RunsOn::Main,
                          [&host, shell](const KeyArgs& args, Call&) -> std::expected<void, std::string> {
                            if (!shell || !shell->main_gtk_window()) return std::unexpected("no main window");
                            guint key = gdk_keyval_from_name(args.key.c_str());
                            if (key == GDK_KEY_VoidSymbol) return std::unexpected("unknown key " + args.key);
                            // With Shift the keyboard gives the upper-case key, as here.
                            bool shift = args.shift.value_or(false);
                            if (shift) key = gdk_keyval_to_upper(key);
                            guint modifiers = GDK_CONTROL_MASK | (shift ? GDK_SHIFT_MASK : 0);
                            host.shell().run_on_main([shell, key, modifiers] {
                              if (GtkWindow* window = shell->main_gtk_window()) send_key(window, key, modifiers);
                            });
                            return {};
                          });
}

}  // namespace kestrin::e2e
