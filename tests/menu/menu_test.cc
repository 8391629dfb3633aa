// The application menu on a headless host: the tree the user sees, what each item does, and how the menu
// follows the host's state.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "config/environments.h"
#include "menu/app_menu.h"
#include "support/run_process.h"
#include "support/test_host.h"

namespace kestrin::menu {
namespace {

using core::Json;
using testing::TestHost;
using testing::TestHostOptions;

// Copies the recorded lines that have `member` as a key, in the order they were written, so a test
// can count events without minding other output.
std::vector<Json> lines_with(TestHost& host, std::string_view member) {
  std::vector<Json> out;
  for (const auto& line : host.lines())
    if (line.contains(member)) out.push_back(line);
  return out;
}

// The JSON of an item with an id. The accelerator key stays present as null when there is none,
// because the trees are compared whole.
Json custom(std::string id, std::string text, Json accelerator = nullptr) {
  return {{"id", id}, {"text", text}, {"accelerator", accelerator}, {"enabled", true}};
}
// Native items are named by their action and have no id, accelerator or enabled key.
Json native(std::string item, std::string text) { return {{"native", item}, {"text", text}}; }
const Json separator{{"separator", true}};

// The menu of a host without the local runtime and without a pending update.
Json expected_tree(const std::string& website, const std::string& label) {
  Json about = native("about", "About Kestrin");
  // The About item carries the text of its dialog in the tree itself, which is why a plain
  // native() is not enough here.
  about["about"] = {{"name", "Kestrin"},
                    {"version", KESTRIN_VERSION},
                    {"copyright", kCopyright},
                    {"website", website},
                    {"websiteLabel", label}};
  // Arrays compare element by element, so a moved item fails the test as surely as a missing one.
  return Json::array({
      {{"submenu", "Kestrin"},
       {"items", {about, separator, custom("sign-out", "Sign Out"), separator, native("quit", "Quit Kestrin")}}},
      {{"submenu", "File"},
       {"items",
        {custom("new-task", "New Task", "<Primary>n"), separator, custom("save", "Save", "<Primary>s"), separator,
         native("close-window", "Close Window")}}},
      {{"submenu", "Edit"},
       {"items",
        {native("undo", "Undo"), native("redo", "Redo"), separator, native("cut", "Cut"), native("copy", "Copy"),
         native("paste", "Paste"), native("select-all", "Select All")}}},
      {{"submenu", "View"},
       {"items", {custom("reload", "Reload", "<Primary>r"), separator, native("full-screen", "Full Screen")}}},
      {{"submenu", "Window"}, {"items", {native("minimize", "Minimize"), native("zoom", "Zoom")}}},
      {{"submenu", "Help"},
       {"items", {custom("web", "Kestrin on the web"), custom("updates", "Check for Updates\u2026")}}},
  });
}

TEST(MenuTree, StartsWithTheItemsOfTheStateAndKeepsThemAcrossAnEnvironmentSwitch) {
  TestHost host(TestHostOptions{});
  std::string website = config::lookup_environment(config::Environment::Production).web_origin;
  // With the scheme "https", find() gives 5 and the label starts at index 8, right after the three
  // characters "://".
  std::string label = website.substr(website.find("://") + 3);
  Json tree = expected_tree(website, label);
  EXPECT_EQ(host.shell().menu_tree(), tree) << host.shell().menu_tree().dump(1);

  ASSERT_TRUE(host.host().switch_environment(config::Environment::Staging));
  EXPECT_EQ(host.shell().menu_tree(), tree);  // About names production whatever is selected
  // The rebuilt menu still reaches the host.
  host.clear_lines();
  ASSERT_TRUE(host.shell().activate_menu_item("save"));
  // Exactly one: a second line would mean that one click was answered twice after the rebuild.
  EXPECT_EQ(lines_with(host, "event").size(), 1u);
}

TEST(MenuTree, FollowsLocalRunsAndThePendingUpdate) {
  // A hand-made state shows the menu for local runs and a waiting update without a host that has
  // either.
  MenuState state{.local_runs = true, .pending_update = "1.4.0", .about = about_info("0.1.0")};
  auto menu = build_menu(state);
  ASSERT_EQ(menu.submenus.size(), 6u);
  // Submenus count from 0 in the order Kestrin, File, Edit, View, Window, Help, so 1 is File and 5
  // is Help. The size assertion above stops the test before an index could run past the end.
  const auto& file = menu.submenus[1].entries;
  // Without local runs a separator stands at this place (see expected_tree), and std::get would
  // throw on it, so the type is asserted first.
  ASSERT_TRUE(std::holds_alternative<platform::CustomMenuItem>(file[1]));
  const auto& open_folder = std::get<platform::CustomMenuItem>(file[1]);
  EXPECT_EQ(open_folder.id, "open-folder");
  EXPECT_EQ(open_folder.text, "Open Folder\u2026");
  EXPECT_EQ(open_folder.accelerator, "<Primary>o");
  const auto& help = menu.submenus[5].entries;
  // Still two entries: the restart item takes the place of "Check for Updates…" instead of joining
  // it.
  ASSERT_EQ(help.size(), 2u);
  const auto& update = std::get<platform::CustomMenuItem>(help[1]);
  EXPECT_EQ(update.id, "restart-to-update");
  EXPECT_EQ(update.text, "Restart to Update (1.4.0)");
}

// The driver as shipped beside the local runtime: the started host shows "Open Folder…" from its first menu on.
TEST(MenuTree, DriverBesideTheRuntimeOffersOpenFolder) {
  testing::TempHome home;
  auto folder = home.path() / "install";
  std::filesystem::create_directories(folder);
  // The copy gives the driver a folder of its own, where a kestrin-runtime file can sit beside it
  // without touching the build folder.
  std::filesystem::copy_file(testing::built_program("kestrin-driver"), folder / "kestrin-driver");
  {
    // The inner block closes the stream, so the stub is complete before the driver starts. It gets
    // no execute permission, and the item is expected all the same.
    std::ofstream(folder / "kestrin-runtime") << "#!/bin/sh\n";
  }
  // The session bus address is replaced in the child alone; the test's own environment stays as it
  // is.
  auto result = testing::run_process({(folder / "kestrin-driver").string()}, "{\"control\":\"menu\"}\n",
                                     {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  ASSERT_EQ(result.status, 0) << result.err;
  // The output may hold other lines, so the menu line is found by how it begins and cut at its
  // newline. If no newline follows, the length becomes huge and substr stops at the end of the
  // output.
  auto line_start = result.out.find("{\"menu\":");
  ASSERT_NE(line_start, std::string::npos) << result.out;
  auto line = Json::parse(result.out.substr(line_start, result.out.find('\n', line_start) - line_start));
  EXPECT_EQ(line["menu"][1]["items"][1], custom("open-folder", "Open Folder\u2026", "<Primary>o"));
}

TEST(MenuItems, PageCommandsAreForwardedOnceAndDoNothingElse) {
  TestHost host(TestHostOptions{});
  for (const std::string id : {"new-task", "save"}) {
    SCOPED_TRACE(id);
    host.clear_lines();
    ASSERT_TRUE(host.shell().activate_menu_item(id));
    // Queued work gets its turn before the comparison. Since the whole list is compared, any
    // further effect that writes a line would show up beside the event.
    host.run_pending();
    EXPECT_EQ(host.lines(), std::vector<Json>{Json({{"event", "kestrin://menu-command"}, {"payload", id}})});
  }
  // Neither starting the host nor forwarding a command may save settings.
  EXPECT_FALSE(std::filesystem::exists(host.home().data_dir() / "settings.json"));
  // Not in a menu built without the local runtime, so its key does nothing either.
  EXPECT_FALSE(host.shell().activate_menu_item("open-folder"));
}

TEST(MenuItems, ReloadWebAndUpdatesShowWhatTheUserWouldSee) {
  TestHost host(TestHostOptions{});
  // With production selected, the web case below could not tell a fixed address from that of the
  // selected environment.
  ASSERT_TRUE(host.host().switch_environment(config::Environment::Staging));
  struct Case {
    std::string id;
    Json line;
  } cases[] = {
      {"reload", {{"window", "reloaded"}}},
      // The production web application, while staging is selected.
      {"web", {{"opened", config::lookup_environment(config::Environment::Production).web_origin}}},
      {"updates", {{"dialog", "info"}, {"title", "Kestrin"}, {"text", "Updates are not configured for this build."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    host.clear_lines();
    ASSERT_TRUE(host.shell().activate_menu_item(c.id));
    // The line may come later than the click, so it is awaited for up to 5 seconds; the count
    // after it then catches a second line.
    EXPECT_TRUE(host.wait_for_line([&](const Json& line) { return line == c.line; }, std::chrono::seconds(5)));
    EXPECT_EQ(host.lines().size(), 1u) << Json(host.lines()).dump();
  }
}

TEST(MenuEvents, EnvironmentItemsSwitchAndRebuild) {
  TestHost host(TestHostOptions{});
  // The tree in expected_tree has no environment items to click, so the test hands their ids to
  // the menu directly.
  auto& menu = *host.app().menu;
  // Not an environment name: nothing happens.
  for (const std::string id :
       {"environment:", "environment:Staging", "environment:nowhere", "environmentstaging", "other"}) {
    SCOPED_TRACE(id);
    host.clear_lines();
    menu.on_menu_event(id);
    host.run_pending();
    EXPECT_TRUE(host.lines().empty()) << Json(host.lines()).dump();
  }
  menu.on_menu_event("environment:staging");
  EXPECT_EQ(host.host().state().config().environment, config::Environment::Staging);
  // Compared as text, so the two-space indent and the final newline count too.
  EXPECT_EQ(testing::read_file(host.home().data_dir() / "settings.json"), "{\n  \"environment\": \"staging\"\n}\n");

  // A switch that cannot be saved changes nothing, and the menu still works.
  std::filesystem::create_directory(host.home().data_dir() / "settings.json.tmp");
  // The folder at settings.json.tmp is what makes the save fail: no file of that name can be
  // opened for writing while a folder holds it. Staging therefore stays selected.
  menu.on_menu_event("environment:preproduction");
  EXPECT_EQ(host.host().state().config().environment, config::Environment::Staging);
  host.clear_lines();
  ASSERT_TRUE(host.shell().activate_menu_item("new-task"));
  EXPECT_EQ(lines_with(host, "event").size(), 1u);
}

TEST(MenuEvents, SignOutRunsOffTheMainThreadAndClosesLocalSessionsInOrder) {
  std::mutex lock;  // outlives the host, whose exit closes sessions again
  std::vector<std::string> steps;
  TestHost host(TestHostOptions{});
  // The test's own thread plays the main thread: it creates the host.
  const auto main_thread = std::this_thread::get_id();
  auto record = [&](std::string kind) {
    std::scoped_lock guard(lock);
    // A closer that runs on the main thread gets a suffix, which breaks the final comparison, so
    // this one list checks both the order and the thread.
    steps.push_back(kind + (std::this_thread::get_id() == main_thread ? " on the main thread" : ""));
  };
  // Registered in the reverse of the expected order, so the result cannot come from the order of
  // registration.
  host.host().add_session_closer(core::LocalSessionKind::Watchers, [&] { record("watchers"); });
  host.host().add_session_closer(core::LocalSessionKind::Terminals, [&] { record("terminals"); });
  host.host().add_session_closer(core::LocalSessionKind::RuntimeSessions, [&] { record("runtimes"); });
  ASSERT_TRUE(host.shell().activate_menu_item("sign-out"));
  // This wait runs no shell turns, so the closers have to finish without any help from the main
  // thread.
  EXPECT_TRUE(testing::eventually([&] {
    std::scoped_lock guard(lock);
    return steps.size() == 3;
  }));
  // Declared after the host, this guard is released before the host's destructor runs. That
  // matters because the closers run again on exit and take the same lock.
  std::scoped_lock guard(lock);
  EXPECT_EQ(steps, (std::vector<std::string>{"runtimes", "terminals", "watchers"}));
}

}  // namespace
}  // namespace kestrin::menu
