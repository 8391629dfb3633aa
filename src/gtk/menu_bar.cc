#include "gtk/menu_bar.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "gtk/app_icon.h"
#include "util/logging.h"

namespace kestrin::gtk {
namespace {

using platform::StandardMenuItem;

struct StandardAction {
  StandardMenuItem item;
  const char* target;
  const char* accelerator;  // registered on the application; null for none
};

// Editing items have no key of the application: the web view handles Ctrl+C and the rest in the page itself,
// so a page that uses them (a terminal's Ctrl+C) still receives them. (GTK registers any key a menu item shows,
// so none is shown either.) Close Window has no key, so Ctrl+W in a terminal cannot end the application.
// The page sees every key before these (see MainWindow), and each Ctrl+letter key also answers with Shift
// held (companion_accelerators), so Quit stays at hand while a terminal takes Ctrl+Q.
constexpr std::array kStandardActions = {
    StandardAction{StandardMenuItem::About, "about", nullptr},
    StandardAction{StandardMenuItem::Quit, "quit", "<Primary>q"},
    StandardAction{StandardMenuItem::CloseWindow, "close-window", nullptr},
    StandardAction{StandardMenuItem::Undo, "undo", nullptr},
    StandardAction{StandardMenuItem::Redo, "redo", nullptr},
    StandardAction{StandardMenuItem::Cut, "cut", nullptr},
    StandardAction{StandardMenuItem::Copy, "copy", nullptr},
    StandardAction{StandardMenuItem::Paste, "paste", nullptr},
    StandardAction{StandardMenuItem::SelectAll, "select-all", nullptr},
    StandardAction{StandardMenuItem::FullScreen, "full-screen", "F11"},
    StandardAction{StandardMenuItem::Minimize, "minimize", nullptr},
    StandardAction{StandardMenuItem::Zoom, "zoom", nullptr},
};

const StandardAction& standard_action(StandardMenuItem item) {
  return *std::find_if(kStandardActions.begin(), kStandardActions.end(),
                       [item](const StandardAction& a) { return a.item == item; });
}

constexpr const char* kCustomAction = "menu-item";
constexpr const char* kDisabledAction = "menu-item-disabled";
constexpr const char* kStandardAction = "standard";

[[nodiscard]] std::expected<void, std::string> check_item(const platform::CustomMenuItem& item) {
  if (!g_utf8_validate(item.id.data(), static_cast<gssize>(item.id.size()), nullptr) ||
      !g_utf8_validate(item.text.data(), static_cast<gssize>(item.text.size()), nullptr))
    return std::unexpected("menu item text is not UTF-8");
  if (item.accelerator) {
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(item.accelerator->c_str(), &key, &modifiers);
    if (key == 0)
      return std::unexpected(fmt::format("invalid accelerator \"{}\" of item \"{}\"", *item.accelerator, item.id));
  }
  return {};
}

// The accelerator itself and, for Ctrl+letter, Ctrl+Shift+letter: the page takes Ctrl+letter keys it handles
// (a terminal takes them all), which terminals leave with Shift held.
std::vector<std::string> companion_accelerators(const std::string& accelerator) {
  std::vector<std::string> all{accelerator};
  guint key = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
  if (modifiers == GDK_CONTROL_MASK && key >= GDK_KEY_a && key <= GDK_KEY_z) {
    util::GCharPtr shifted(gtk_accelerator_name(key, GdkModifierType(modifiers | GDK_SHIFT_MASK)));
    all.emplace_back(shifted.get());
  }
  return all;
}

void set_accelerators(GtkApplication* app, const std::string& action, const std::string& accelerator) {
  auto all = companion_accelerators(accelerator);
  std::vector<const char*> accels;
  for (const auto& one : all) accels.push_back(one.c_str());
  accels.push_back(nullptr);
  gtk_application_set_accels_for_action(app, action.c_str(), accels.data());
}

std::string detailed(const char* action, const std::string& target) {
  util::GCharPtr name(g_action_print_detailed_name(action, g_variant_new_string(target.c_str())));
  return std::string("app.") + name.get();
}

}  // namespace

MenuBar::MenuBar(GtkApplication* app, std::function<GtkWindow*()> window, std::function<WebKitWebView*()> view,
                 std::function<void()> quit)
    : app_(util::retain(app)), window_(std::move(window)), view_(std::move(view)), quit_(std::move(quit)) {
  auto add = [&](const char* name, GCallback handler, bool enabled) {
    util::GObjectPtr<GSimpleAction> action(g_simple_action_new(name, G_VARIANT_TYPE_STRING));
    g_simple_action_set_enabled(action.get(), enabled);
    if (handler) g_signal_connect(action.get(), "activate", handler, this);
    g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action.get()));
    actions_.push_back(std::move(action));
  };
  add(kCustomAction, G_CALLBACK(&MenuBar::on_custom), true);
  add(kDisabledAction, nullptr, false);
  add(kStandardAction, G_CALLBACK(&MenuBar::on_standard), true);
  set_standard_accelerators();
}

void MenuBar::set_standard_accelerators() {
  for (const auto& standard : kStandardActions)
    if (standard.accelerator)
      set_accelerators(app_.get(), detailed(kStandardAction, standard.target), standard.accelerator);
}

MenuBar::~MenuBar() {
  for (const auto& action : actions_) {
    g_signal_handlers_disconnect_by_data(action.get(), this);
    g_action_map_remove_action(G_ACTION_MAP(app_.get()), g_action_get_name(G_ACTION(action.get())));
  }
}

[[nodiscard]] std::expected<void, std::string> MenuBar::install(const platform::MenuModel& menu,
                                                                std::function<void(const std::string&)> on_item) {
  // Everything is checked before anything changes, so a failure leaves the menu as it was.
  for (const auto& submenu : menu.submenus)
    for (const auto& entry : submenu.entries)
      if (const auto* custom = std::get_if<platform::CustomMenuItem>(&entry))
        if (auto checked = check_item(*custom); !checked) return checked;

  util::GObjectPtr<GMenu> bar(g_menu_new());
  std::vector<std::pair<std::string, std::string>> accelerators;  // detailed action, accelerator
  for (const auto& submenu : menu.submenus) {
    util::GObjectPtr<GMenu> items(g_menu_new());
    util::GObjectPtr<GMenu> section(g_menu_new());
    // GMenu draws separators between sections.
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
        g_menu_append_section(items.get(), nullptr, G_MENU_MODEL(section.get()));
      section.reset(g_menu_new());
    };
    for (const auto& entry : submenu.entries) {
      if (std::holds_alternative<platform::MenuSeparator>(entry)) {
        close_section();
        continue;
      }
      util::GObjectPtr<GMenuItem> item;
      if (const auto* custom = std::get_if<platform::CustomMenuItem>(&entry)) {
        item.reset(g_menu_item_new(custom->text.c_str(), nullptr));
        const char* action = custom->enabled ? kCustomAction : kDisabledAction;
        g_menu_item_set_action_and_target_value(item.get(), (std::string("app.") + action).c_str(),
                                                g_variant_new_string(custom->id.c_str()));
        // The key of a disabled item is neither shown nor registered.
        if (custom->accelerator && custom->enabled) {
          g_menu_item_set_attribute(item.get(), "accel", "s", custom->accelerator->c_str());
          accelerators.emplace_back(detailed(kCustomAction, custom->id), *custom->accelerator);
        }
      } else {
        const auto& standard = std::get<platform::StandardMenuEntry>(entry);
        const auto& action = standard_action(standard.item);
        item.reset(g_menu_item_new(standard.text.c_str(), nullptr));
        g_menu_item_set_action_and_target_value(item.get(), (std::string("app.") + kStandardAction).c_str(),
                                                g_variant_new_string(action.target));
        if (action.accelerator) g_menu_item_set_attribute(item.get(), "accel", "s", action.accelerator);
      }
      g_menu_append_item(section.get(), item.get());
    }
    close_section();
    g_menu_append_submenu(bar.get(), submenu.title.c_str(), G_MENU_MODEL(items.get()));
  }

  for (const auto& name : accelerated_) {
    const char* none[] = {nullptr};
    gtk_application_set_accels_for_action(app_.get(), name.c_str(), none);
  }
  accelerated_.clear();
  enabled_items_.clear();
  for (const auto& submenu : menu.submenus)
    for (const auto& entry : submenu.entries)
      if (const auto* custom = std::get_if<platform::CustomMenuItem>(&entry); custom && custom->enabled)
        enabled_items_.insert(custom->id);
  about_ = menu.about;
  on_item_ = std::move(on_item);
  gtk_application_set_menubar(app_.get(), G_MENU_MODEL(bar.get()));
  // Setting the menubar registers the one key each item shows; the keys with their companions go on top.
  for (const auto& [name, accelerator] : accelerators) {
    set_accelerators(app_.get(), name, accelerator);
    accelerated_.push_back(name);
  }
  set_standard_accelerators();
  model_ = std::move(bar);
  return {};
}

void MenuBar::on_custom(GSimpleAction*, GVariant* parameter, MenuBar* self) {
  // The application's actions are reachable from any process on the session bus (org.gtk.Actions), so only an
  // item the installed menu offers, enabled, is acted on.
  std::string id = g_variant_get_string(parameter, nullptr);
  if (!self->enabled_items_.contains(id)) {
    log::get(log::kMenu)->warn("menu: ignored the activation of an item the menu does not offer");
    return;
  }
  // A copy: the handler may install a new menu, which replaces the one held here.
  auto handler = self->on_item_;
  if (handler) handler(id);
}

void MenuBar::on_standard(GSimpleAction*, GVariant* parameter, MenuBar* self) {
  std::string_view target = g_variant_get_string(parameter, nullptr);
  for (const auto& standard : kStandardActions)
    if (target == standard.target) self->run_standard(standard.item);
}

void MenuBar::run_standard(platform::StandardMenuItem item) {
  GtkWindow* window = window_ ? window_() : nullptr;
  WebKitWebView* view = view_ ? view_() : nullptr;
  // Editing commands act on the page's focused field, as the keys would.
  auto edit = [view](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  switch (item) {
    case StandardMenuItem::About: show_about(); return;
    case StandardMenuItem::Quit:
      if (quit_)
        quit_();
      else
        g_application_quit(G_APPLICATION(app_.get()));
      return;
    case StandardMenuItem::CloseWindow:
      if (window) gtk_window_close(window);
      return;
    case StandardMenuItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); return;
    case StandardMenuItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); return;
    case StandardMenuItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); return;
    case StandardMenuItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); return;
    case StandardMenuItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); return;
    case StandardMenuItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); return;
    case StandardMenuItem::FullScreen: {
      if (!window) return;
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
      if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(window);
      else
        gtk_window_fullscreen(window);
      return;
    }
    case StandardMenuItem::Minimize:
      if (window) gtk_window_iconify(window);
      return;
    case StandardMenuItem::Zoom:
      if (!window) return;
      if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
      else
        gtk_window_maximize(window);
      return;
  }
}

void MenuBar::show_about() {
  GtkWindow* parent = window_ ? window_() : nullptr;
  auto logo = app_icon(128);
  gtk_show_about_dialog(parent, "program-name", about_.name.c_str(), "version", about_.version.c_str(), "copyright",
                        about_.copyright.c_str(), "website", about_.website.c_str(), "website-label",
                        about_.website_label.c_str(), "logo", logo.get(), nullptr);
}

}  // namespace kestrin::gtk
