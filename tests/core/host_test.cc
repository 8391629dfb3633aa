// Start-up state, the page configuration, environment switches and the main-window hooks.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/desktop_config.h"
#include "core/host.h"
#include "resources/smoke_check_js.h"
#include "support/test_host.h"

namespace kestrin::core {
namespace {

using testing::expect_json;
using testing::TestHost;
using testing::TestHostOptions;

// Keeps the value of each line that has a "window" member, in the order written, and drops the
// rest. Tests can then compare a window's whole history as one list, such as created, destroyed,
// created, without other output getting in the way.
std::vector<Json> window_lines(TestHost& host) {
  std::vector<Json> out;
  for (const auto& line : host.lines())
    if (line.contains("window")) out.push_back(line["window"]);
  return out;
}

// The whole string is compared, so a member that is renamed, moved or added fails here too. With
// `library_dir` unset, `localRuns` is still written, as null.
TEST(DesktopConfig, CompactJsonKeepsTheMemberOrder) {
  DesktopConfig config;
  config.environment = config::Environment::Staging;
  config.urls = {"https://api.s.example/kestrin-api/",
                 "https://api.s.example/",
                 "https://id.s.example",
                 "https://app.s.example",
                 "https://app.s.example/settings",
                 "https://app.s.example/dashboard"};
  config.app_version = "0.1.0";
  config.os = "linux";
  config.arch = "x86_64";
  EXPECT_EQ(config.to_compact_json(),
            R"({"environment":"staging","apiBaseUrl":"https://api.s.example/kestrin-api/",)"
            R"("serverUrl":"https://api.s.example/","identityUrl":"https://id.s.example",)"
            R"("webOrigin":"https://app.s.example","settingsUrl":"https://app.s.example/settings",)"
            R"("dashboardUrl":"https://app.s.example/dashboard","appVersion":"0.1.0","os":"linux",)"
            R"("arch":"x86_64","localRuns":null})");
  // `localRuns` is the last member, so checking the end of the text is enough: the first closing
  // brace ends `localRuns`, the second the configuration.
  config.library_dir = "/data/local/library";
  EXPECT_TRUE(config.to_compact_json().ends_with(R"("localRuns":{"libraryDir":"/data/local/library"}})"));
}

TEST(HostSetup, PreparesFoldersAndInjectsTheConfigurationScript) {
  TestHost test_host(TestHostOptions{});
  const auto& state = test_host.host().state();
  EXPECT_TRUE(std::filesystem::is_directory(test_host.home().data_dir() / "local" / "library"));
  // Start-up creates the library folder but writes no settings file; without one, the environment
  // is Production.
  EXPECT_FALSE(std::filesystem::exists(test_host.home().data_dir() / "settings.json"));
  EXPECT_EQ(state.config().environment, config::Environment::Production);
  // No runtime executable beside the test program.
  EXPECT_FALSE(state.config().library_dir);
  const auto& scripts = test_host.shell().last_window_scripts();
  // Stops the test here on a wrong count, since indexing an empty list below would be undefined.
  ASSERT_EQ(scripts.size(), 1u);
  // The property can be neither reassigned nor redefined, and its value is frozen, so page code
  // cannot swap the configuration it was started with.
  EXPECT_EQ(scripts[0], "Object.defineProperty(window, '__KESTRIN_CONFIG__', { value: Object.freeze(" +
                            state.config().to_compact_json() + "), configurable: false, writable: false });");
  EXPECT_EQ(window_lines(test_host), std::vector<Json>{"created"});
}

TEST(HostSetup, SmokeTestModeAddsTheSmokeCheckScript) {
  TestHost test_host(TestHostOptions{.smoke_test = true});
  const auto& scripts = test_host.shell().last_window_scripts();
  // The configuration script keeps index 0 and the smoke check follows it.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1], resources::kSmokeCheckJs);
}

TEST(HostSetup, StartsInThePersistedEnvironment) {
  // The settings must exist before the host is set up, hence the hook. The folder is made first
  // because `std::ofstream` does not create missing directories. The extra member `other` must not
  // keep `environment` from being read.
  TestHost test_host(TestHostOptions{.before_setup = [](const testing::TempHome& home) {
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "settings.json") << R"({"environment":"staging","other":true})";
  }});
  EXPECT_EQ(test_host.host().state().config().environment, config::Environment::Staging);
}

TEST(EnvironmentSwitch, PersistsReplacesTheConfigurationAndRecreatesTheWindow) {
  std::vector<std::string> steps;  // outlives the host, whose exit closes sessions again
  TestHost test_host(TestHostOptions{});
  test_host.host().add_environment_switch_step([&](config::Environment environment) {
    steps.push_back("auth:" + std::string(config::environment_name(environment)));
  });
  // Registered as watchers, runtimes, terminals, yet expected below as runtimes, terminals,
  // watchers: closing follows the session kind, not the order of registration.
  test_host.host().add_session_closer(LocalSessionKind::Watchers, [&] { steps.push_back("watchers"); });
  test_host.host().add_session_closer(LocalSessionKind::RuntimeSessions, [&] { steps.push_back("runtimes"); });
  test_host.host().add_session_closer(LocalSessionKind::Terminals, [&] { steps.push_back("terminals"); });

  EXPECT_EQ(expect_json(test_host.call("set_environment", {{"environment", "preproduction"}})), Json(nullptr));
  test_host.run_pending();
  // Compared byte for byte, including the two-space indent and the final line feed.
  EXPECT_EQ(testing::read_file(test_host.home().data_dir() / "settings.json"),
            "{\n  \"environment\": \"preproduction\"\n}\n");
  auto config = test_host.host().state().config();
  EXPECT_EQ(config.environment, config::Environment::Preproduction);
  EXPECT_EQ(config.urls.api_base_url, config::lookup_environment(config::Environment::Preproduction).api_base_url);
  EXPECT_EQ(steps, (std::vector<std::string>{"auth:preproduction", "runtimes", "terminals", "watchers"}));
  EXPECT_EQ(window_lines(test_host), (std::vector<Json>{"created", "destroyed", "created"}));
  // These are the scripts of the recreated window, which must carry the new configuration and not
  // the one from start-up.
  EXPECT_NE(test_host.shell().last_window_scripts()[0].find(R"("environment":"preproduction")"), std::string::npos);
}

TEST(EnvironmentSwitch, TheEnvironmentInForceChangesNothing) {
  TestHost test_host(TestHostOptions{});
  EXPECT_EQ(expect_json(test_host.call("set_environment", {{"environment", "production"}})), Json(nullptr));
  test_host.run_pending();
  // Production is already in force without a settings file, so the file's absence shows that the
  // switch wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(test_host.home().data_dir() / "settings.json"));
  EXPECT_EQ(window_lines(test_host), std::vector<Json>{"created"});
}

TEST(EnvironmentSwitch, AFailedWriteKeepsPageConfigurationAndWindow) {
  TestHost test_host(TestHostOptions{});
  // A directory under the temporary file's name makes opening that file for writing fail, which
  // gives the "Is a directory" error expected below.
  std::filesystem::create_directory(test_host.home().data_dir() / "settings.json.tmp");
  // Called directly because the command answers null even on failure, which would hide the error
  // text.
  auto switched = test_host.host().switch_environment(config::Environment::Staging);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), "Is a directory");
  // A failed write must leave both the configuration and the window as they were, so neither may
  // change before the settings are stored.
  EXPECT_EQ(test_host.host().state().config().environment, config::Environment::Production);
  EXPECT_EQ(window_lines(test_host), std::vector<Json>{"created"});
  // The command still resolves; the failure is only logged.
  EXPECT_EQ(expect_json(test_host.call("set_environment", {{"environment", "staging"}})), Json(nullptr));
  test_host.run_pending();
  EXPECT_EQ(test_host.host().state().config().environment, config::Environment::Production);
}

TEST(MainWindow, ShowRecreatesAMissingWindowAndFocusOpensTheOneNotifiedThread) {
  TestHost test_host(TestHostOptions{});
  auto& host = test_host.host();
  // With the window gone, showing it has to create one first, hence the second "created" before
  // "shown" and "focused".
  host.shell().destroy_main_window();
  host.show_main_window();
  EXPECT_EQ(window_lines(test_host), (std::vector<Json>{"created", "destroyed", "created", "shown", "focused"}));

  // Sets the unseen count and thread list, focuses the window and returns only the lines that this
  // focus produced.
  auto focus_with = [&](std::vector<std::string> threads) {
    {
      // The inner block releases the lock before `focus()`, whose hook changes these same
      // notifications; holding it across that call could deadlock.
      std::scoped_lock guard(host.state().notifications_lock);
      // The count follows the list: {"a", "b"} gives 2 unseen, an empty list 0.
      host.state().notifications = {static_cast<std::uint32_t>(threads.size()), threads};
    }
    test_host.clear_lines();
    test_host.shell().focus();  // the focus hook the host attached at start-up runs
    return test_host.lines();
  };
  auto one = focus_with({"thread-1"});
  EXPECT_NE(std::find(one.begin(), one.end(), Json{{"badge", 0}}), one.end());
  EXPECT_NE(std::find(one.begin(), one.end(), Json{{"event", "kestrin://open-thread"}, {"payload", "thread-1"}}),
            one.end());
  // With two threads there is no single one to open, so no event is sent, but the unseen count
  // still drops from 2 to 0.
  auto two = focus_with({"a", "b"});
  EXPECT_TRUE(std::none_of(two.begin(), two.end(), [](const Json& line) { return line.contains("event"); }));
  EXPECT_EQ(host.state().notifications.unseen, 0u);
  // Nothing was unseen, so focusing writes no badge line at all, not even one with 0.
  auto none = focus_with({});
  EXPECT_TRUE(std::none_of(none.begin(), none.end(), [](const Json& line) { return line.contains("badge"); }));
}

}  // namespace
}  // namespace kestrin::core
