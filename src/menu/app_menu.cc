/*
 * Turns the host's state into a menu model, installs it on the shell and acts on the id the shell
 * hands back when an item is chosen. The path runs from a MenuState through build_menu to install,
 * whose callback leads to on_menu_event. The item ids are the only link between building and
 * handling, so both sides must spell them alike. The menu is not patched in place: a change in
 * state shows up only after install_menu builds and installs a whole new one.
 */
#include "menu/app_menu.h"

#include <fmt/format.h>

#include "auth/install.h"
#include "config/environments.h"
#include "url/url.h"
#include "util/logging.h"

namespace kestrin::menu {
namespace {

using platform::CustomMenuItem;
using platform::MenuSeparator;
using platform::StandardMenuEntry;
using platform::StandardMenuItem;

constexpr std::string_view kEnvironmentPrefix = "environment:";

// The id needs a matching branch in on_menu_event; an id without one is dropped there silently.
CustomMenuItem custom(std::string id, std::string text, std::optional<std::string> accelerator = std::nullopt) {
  return CustomMenuItem{std::move(id), std::move(text), std::move(accelerator), true};
}

// Standard entries carry no id, so on_menu_event has no branch for them.
StandardMenuEntry standard(StandardMenuItem item, std::string text) { return StandardMenuEntry{item, std::move(text)}; }

// The production web application, whatever environment is selected.
std::string production_web_origin() { return config::lookup_environment(config::Environment::Production).web_origin; }

}  // namespace

platform::AboutInfo about_info(const std::string& version) {
  platform::AboutInfo about;
  about.name = core::kProductName;
  about.version = version;
  about.copyright = kCopyright;
  about.website = production_web_origin();
  if (auto url = util::Url::parse(about.website)) about.website_label = std::string(url->hostname());
  return about;
}

platform::MenuModel build_menu(const MenuState& state) {
  // The product name comes from the state, so a name of "Foo" yields the submenu "Foo" with "About
  // Foo" and "Quit Foo", and "Foo on the web" under Help.
  const std::string& name = state.about.name;
  platform::MenuModel menu;
  menu.about = state.about;
  menu.submenus.push_back(
      {name,
       {standard(StandardMenuItem::About, "About " + name), MenuSeparator{}, custom("sign-out", "Sign Out"),
        MenuSeparator{}, standard(StandardMenuItem::Quit, "Quit " + name)}});
  platform::Submenu file{"File", {custom("new-task", "New Task", "<Primary>n")}};
  // Appended before the rest of the submenu so that it lands right below "New Task"; File has six
  // entries with it and five without, separators included.
  if (state.local_runs) file.entries.push_back(custom("open-folder", "Open Folder\u2026", "<Primary>o"));
  file.entries.insert(file.entries.end(), {MenuSeparator{}, custom("save", "Save", "<Primary>s"), MenuSeparator{},
                                           standard(StandardMenuItem::CloseWindow, "Close Window")});
  menu.submenus.push_back(std::move(file));
  menu.submenus.push_back(
      {"Edit",
       {standard(StandardMenuItem::Undo, "Undo"), standard(StandardMenuItem::Redo, "Redo"), MenuSeparator{},
        standard(StandardMenuItem::Cut, "Cut"), standard(StandardMenuItem::Copy, "Copy"),
        standard(StandardMenuItem::Paste, "Paste"), standard(StandardMenuItem::SelectAll, "Select All")}});
  menu.submenus.push_back({"View",
                           {custom("reload", "Reload", "<Primary>r"), MenuSeparator{},
                            standard(StandardMenuItem::FullScreen, "Full Screen")}});
  menu.submenus.push_back(
      {"Window", {standard(StandardMenuItem::Minimize, "Minimize"), standard(StandardMenuItem::Zoom, "Zoom")}});
  platform::Submenu help{"Help", {custom("web", name + " on the web")}};
  // Exactly one of the two update items appears: a pending "1.2" gives "Restart to Update (1.2)".
  if (state.pending_update)
    help.entries.push_back(custom("restart-to-update", fmt::format("Restart to Update ({})", *state.pending_update)));
  else
    help.entries.push_back(custom("updates", "Check for Updates\u2026"));
  menu.submenus.push_back(std::move(help));
  return menu;
}

AppMenu::AppMenu(core::Host& host, std::weak_ptr<auth::AuthService> sign_in, UpdateHooks updates)
    : host_(host), sign_in_(std::move(sign_in)), updates_(std::move(updates)) {
  // Missing hooks are filled in here because later code calls them unchecked, and calling an empty
  // std::function throws.
  if (!updates_.pending_version) updates_.pending_version = [] { return std::nullopt; };
  if (!updates_.check)
    updates_.check = [&host](bool interactive) {
      // A check nobody asked for stays silent. The message goes through the main thread because
      // on_menu_event runs this hook on the task pool.
      if (interactive)
        host.shell().run_on_main([&host] {
          host.shell().show_message(platform::MessageKind::Info, core::kProductName,
                                    "Updates are not configured for this build.");
        });
    };
  // Nothing is ever pending without an updater, so there is nothing to install.
  if (!updates_.install_pending) updates_.install_pending = [] {};
}

std::expected<void, std::string> AppMenu::install(const MenuState& state) {
  // The callback holds the menu weakly, so a choice arriving after its destruction is ignored. The
  // object must already be owned by a shared_ptr: from the constructor this pointer would be empty
  // and every choice lost.
  std::weak_ptr<AppMenu> weak = weak_from_this();
  return host_.shell().set_menu(build_menu(state), [weak](const std::string& id) {
    if (auto menu = weak.lock()) menu->on_menu_event(id);
  });
}

std::expected<void, std::string> AppMenu::install_first() {
  return install(
      MenuState{.local_runs = false, .pending_update = std::nullopt, .about = about_info(host_.state().version)});
}

void AppMenu::install_menu() {
  // Both values are read afresh on each call: a configured library_dir brings "Open Folder", and
  // the hook's answer picks the update item.
  MenuState state{.local_runs = host_.state().config().library_dir.has_value(),
                  .pending_update = updates_.pending_version(),
                  .about = about_info(host_.state().version)};
  if (auto installed = install(state); !installed) log::get(log::kMenu)->error("menu: {}", installed.error());
}

void AppMenu::on_menu_event(const std::string& id) {
  if (id == "new-task" || id == "open-folder" || id == "save") {
    // The page receives the id itself as the payload and does the work.
    host_.emit("kestrin://menu-command", id);
  } else if (id == "reload") {
    host_.shell().reload_main_window();
  } else if (id == "web") {
    // Chosen by the user, who would otherwise see nothing happen (no browser registered, say).
    if (auto opened = host_.shell().open_url(production_web_origin()); !opened) {
      log::get(log::kMenu)->error("open web page failed: {}", opened.error());
      host_.shell().show_message(
          platform::MessageKind::Error, core::kProductName,
          fmt::format("The link {} could not be opened: {}", production_web_origin(), opened.error()));
    }
  } else if (id == "sign-out") {
    // The service is held weakly, so start_sign_out receives a null pointer once it is gone.
    if (!auth::start_sign_out(host_, sign_in_.lock()))
      log::get(log::kMenu)->error("sign out: the task could not be started");
  } else if (id == "updates") {
    // The task takes its own copy of the hook and so does not depend on the menu staying alive.
    if (!host_.pool().spawn([check = updates_.check] { check(true); }))
      log::get(log::kMenu)->error("update check: the task could not be started");
  } else if (id == "restart-to-update") {
    // The restart replaces the page, which may hold unsaved work: it has its say first.
    host_.after_page_leaves("restart to update", [&pool = host_.pool(), install = updates_.install_pending] {
      if (!pool.spawn([install] { install(); }))
        log::get(log::kMenu)->error("update install: the task could not be started");
    });
  } else if (id.starts_with(kEnvironmentPrefix)) {
    // For "environment:x" the lookup gets "x"; an unknown name ends the handling with nothing
    // changed.
    auto environment = config::environment_from_name(std::string_view(id).substr(kEnvironmentPrefix.size()));
    if (!environment) return;
    // May run only after the page has left, hence the weak pointer instead of a captured this.
    auto switch_to = [weak = weak_from_this(), environment = *environment] {
      auto menu = weak.lock();
      if (!menu) return;
      if (auto switched = menu->host_.switch_environment(environment); !switched)
        log::get(log::kMenu)->error("environment switch failed: {}", switched.error());
      // Reached after a failed switch too, so the menu again matches whatever configuration is now
      // in effect.
      menu->install_menu();
    };
    // The switch recreates the window: the page, which may hold unsaved work, has its say first.
    if (host_.state().config().environment == *environment)
      switch_to();
    else
      host_.after_page_leaves("environment switch", std::move(switch_to));
  }
}

}  // namespace kestrin::menu
