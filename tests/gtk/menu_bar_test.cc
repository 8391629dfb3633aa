// The menu on a real GtkApplication: the menubar model, its actions and accelerators, and a failed rebuild that
// leaves the menu in place. Needs a display (run under xvfb-run).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gtk/menu_bar.h"

namespace kestrin::gtk {
namespace {

using platform::CustomMenuItem;
using platform::MenuSeparator;
using platform::StandardMenuEntry;
using platform::StandardMenuItem;

platform::MenuModel menu_with(std::vector<platform::MenuEntry> file) {
  platform::MenuModel menu;
  menu.about = {"Kestrin", "0.1.0", "Copyright", "https://app.example", "app.example"};
  menu.submenus.push_back({"Kestrin",
                           {StandardMenuEntry{StandardMenuItem::About, "About Kestrin"}, MenuSeparator{},
                            StandardMenuEntry{StandardMenuItem::Quit, "Quit Kestrin"}}});
  menu.submenus.push_back({"File", std::move(file)});
  menu.submenus.push_back({"Edit", {StandardMenuEntry{StandardMenuItem::Copy, "Copy"}}});
  return menu;
}

std::vector<std::string> accels(GtkApplication* app, const char* action) {
  std::vector<std::string> out;
  gchar** list = gtk_application_get_accels_for_action(app, action);
  for (gchar** a = list; a && *a; ++a) out.emplace_back(*a);
  g_strfreev(list);
  return out;
}

// One application for the program: GTK starts once per process.
GtkApplication* application() {
  static GtkApplication* app = [] {
    auto* created = gtk_application_new("com.tarnwell.kestrin.menutest", G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(created), nullptr, nullptr);  // starts GTK
    return created;
  }();
  return app;
}

class MenuBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = application();
    ASSERT_TRUE(g_application_get_is_registered(G_APPLICATION(app_)));
    menu_ =
        std::make_unique<MenuBar>(app_, [] { return nullptr; }, [] { return nullptr; }, [this] { ++quit_requests_; });
  }
  void TearDown() override { menu_.reset(); }
  void activate(const char* action, const char* target) {
    g_action_group_activate_action(G_ACTION_GROUP(app_), action, g_variant_new_string(target));
  }

  GtkApplication* app_ = nullptr;
  std::unique_ptr<MenuBar> menu_;
  std::vector<std::string> chosen_;
  int quit_requests_ = 0;
};

TEST_F(MenuBarTest, InstallsTheMenubarWithItsActionsAndAccelerators) {
  auto menu = menu_with({CustomMenuItem{"new-task", "New Task", "<Primary>n", true},
                         CustomMenuItem{"open-folder", "Open Folder\u2026", "<Primary>o", true}, MenuSeparator{},
                         CustomMenuItem{"save", "Save", "<Primary>s", true}, MenuSeparator{},
                         CustomMenuItem{"later", "Not yet", "<Primary>l", false}});
  ASSERT_TRUE(menu_->install(menu, [this](const std::string& id) { chosen_.push_back(id); }));
  GMenuModel* bar = gtk_application_get_menubar(app_);
  ASSERT_EQ(bar, menu_->model());
  ASSERT_EQ(g_menu_model_get_n_items(bar), 3);
  gchar* label = nullptr;
  ASSERT_TRUE(g_menu_model_get_item_attribute(bar, 1, G_MENU_ATTRIBUTE_LABEL, "s", &label));
  EXPECT_STREQ(label, "File");
  g_free(label);
  // Separators are section boundaries: three sections in File.
  GMenuModel* file = g_menu_model_get_item_link(bar, 1, G_MENU_LINK_SUBMENU);
  EXPECT_EQ(g_menu_model_get_n_items(file), 3);
  g_object_unref(file);

  // Each Ctrl+letter key also answers with Shift, for when the page (a terminal) takes the key itself.
  EXPECT_EQ(accels(app_, "app.menu-item::save"), (std::vector<std::string>{"<Primary>s", "<Primary><Shift>s"}));
  EXPECT_EQ(accels(app_, "app.menu-item::open-folder"), (std::vector<std::string>{"<Primary>o", "<Primary><Shift>o"}));
  EXPECT_TRUE(accels(app_, "app.menu-item::later").empty());  // a disabled item's key does nothing
  EXPECT_EQ(accels(app_, "app.standard::quit"), (std::vector<std::string>{"<Primary>q", "<Primary><Shift>q"}));
  EXPECT_EQ(accels(app_, "app.standard::full-screen"), std::vector<std::string>{"F11"});
  // Editing keys stay with the web view, so a page that uses Ctrl+C itself receives it.
  EXPECT_TRUE(accels(app_, "app.standard::copy").empty());

  activate("menu-item", "save");
  EXPECT_EQ(chosen_, std::vector<std::string>{"save"});
  // Quit asks the page first (the owner's hook) rather than ending the application outright.
  activate("standard", "quit");
  EXPECT_EQ(quit_requests_, 1);
  EXPECT_FALSE(g_action_group_get_action_enabled(G_ACTION_GROUP(app_), "menu-item-disabled"));

  // A rebuild without Open Folder takes its key away.
  ASSERT_TRUE(menu_->install(menu_with({CustomMenuItem{"save", "Save", "<Primary>s", true}}),
                             [this](const std::string& id) { chosen_.push_back("rebuilt " + id); }));
  EXPECT_TRUE(accels(app_, "app.menu-item::open-folder").empty());
  EXPECT_EQ(accels(app_, "app.menu-item::save"), (std::vector<std::string>{"<Primary>s", "<Primary><Shift>s"}));
  activate("menu-item", "save");
  EXPECT_EQ(chosen_.back(), "rebuilt save");
}

// The application's actions are exported on the session bus, so any process may activate "menu-item" with any
// id: only the enabled items of the menu in place are acted on.
TEST_F(MenuBarTest, OnlyItemsTheMenuOffersAreActedOn) {
  ASSERT_TRUE(menu_->install(menu_with({CustomMenuItem{"save", "Save", "<Primary>s", true},
                                        CustomMenuItem{"later", "Not yet", std::nullopt, false}}),
                             [this](const std::string& id) { chosen_.push_back(id); }));
  for (const char* id : {"environment:staging", "later", "", "save "}) {
    SCOPED_TRACE(id);
    activate("menu-item", id);
  }
  EXPECT_TRUE(chosen_.empty());
  // A rebuild takes away what it no longer offers.
  ASSERT_TRUE(menu_->install(menu_with({CustomMenuItem{"open-folder", "Open Folder\u2026", std::nullopt, true}}),
                             [this](const std::string& id) { chosen_.push_back(id); }));
  activate("menu-item", "save");
  activate("menu-item", "open-folder");
  EXPECT_EQ(chosen_, std::vector<std::string>{"open-folder"});
}

TEST_F(MenuBarTest, AMenuThatCannotBeBuiltLeavesTheMenuBefore) {
  ASSERT_TRUE(menu_->install(menu_with({CustomMenuItem{"save", "Save", "<Primary>s", true}}),
                             [this](const std::string& id) { chosen_.push_back(id); }));
  GMenuModel* before = gtk_application_get_menubar(app_);
  for (const std::string accelerator : {"<Primary>", "Ctrl+Banana", "<Nope>s"}) {
    SCOPED_TRACE(accelerator);
    auto failed = menu_->install(menu_with({CustomMenuItem{"new-task", "New Task", accelerator, true}}),
                                 [this](const std::string& id) { chosen_.push_back("broken " + id); });
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("new-task"), std::string::npos) << failed.error();
  }
  EXPECT_EQ(gtk_application_get_menubar(app_), before);
  EXPECT_EQ(accels(app_, "app.menu-item::save"), (std::vector<std::string>{"<Primary>s", "<Primary><Shift>s"}));
  activate("menu-item", "save");
  EXPECT_EQ(chosen_, std::vector<std::string>{"save"});
}

// An item whose handler installs a new menu (an environment switch does) finishes with what it started with.
TEST_F(MenuBarTest, AHandlerMayReplaceTheMenuWhileItRuns) {
  std::string seen;
  auto reinstall = [this, &seen, tail = std::string(64, 'x')](const std::string& id) {
    ASSERT_TRUE(menu_->install(menu_with({}), [](const std::string&) {}));
    seen = id + tail;  // the captures of this handler are still alive
  };
  ASSERT_TRUE(
      menu_->install(menu_with({CustomMenuItem{"environment:staging", "Staging", std::nullopt, true}}), reinstall));
  activate("menu-item", "environment:staging");
  EXPECT_EQ(seen, "environment:staging" + std::string(64, 'x'));
}

}  // namespace
}  // namespace kestrin::gtk
