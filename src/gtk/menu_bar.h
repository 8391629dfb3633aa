#pragma once
// The application menu on the GtkApplication: a GMenu menubar (GNOME draws it inside the window), its actions
// and accelerators. Custom items activate "app.menu-item" with their identifier; standard items act on the main
// window and its web view directly.
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell.h"
#include "util/glib_handle.h"

namespace kestrin::gtk {

class MenuBar {
 public:
  /// `window` gives the main window (null when there is none) and its web view; `quit` ends the application
  /// once the page agrees.
  MenuBar(GtkApplication* app, std::function<GtkWindow*()> window, std::function<WebKitWebView*()> view,
          std::function<void()> quit);
  ~MenuBar();
  MenuBar(const MenuBar&) = delete;
  MenuBar& operator=(const MenuBar&) = delete;

  /// Builds `menu` whole and puts it on the application; on an error nothing changes.
  [[nodiscard]] std::expected<void, std::string> install(const platform::MenuModel& menu,
                                                         std::function<void(const std::string&)> on_item);

  /// The installed model (null before the first install).
  [[nodiscard]] GMenuModel* model() const { return G_MENU_MODEL(model_.get()); }

 private:
  static void on_custom(GSimpleAction*, GVariant* parameter, MenuBar* self);
  static void on_standard(GSimpleAction*, GVariant* parameter, MenuBar* self);
  void run_standard(platform::StandardMenuItem item);
  void set_standard_accelerators();
  void show_about();

  util::GObjectPtr<GtkApplication> app_;  // held: the actions are taken off it when this goes
  std::function<GtkWindow*()> window_;
  std::function<WebKitWebView*()> view_;
  std::function<void()> quit_;
  std::function<void(const std::string&)> on_item_;
  std::set<std::string> enabled_items_;  // ids of the installed menu's enabled custom items
  platform::AboutInfo about_;
  util::GObjectPtr<GMenu> model_;
  std::vector<util::GObjectPtr<GSimpleAction>> actions_;
  std::vector<std::string> accelerated_;  // detailed action names that carry accelerators now
};

}  // namespace kestrin::gtk
