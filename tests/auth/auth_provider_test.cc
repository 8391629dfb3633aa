// The host signing in against a real OpenID Connect provider (oidc-provider from npm) on loopback, with the
// browser played by a script, the session kept in a real Secret Service. The provider's issuer becomes every
// environment's identity URL before the catalogue is first read, so this program starts it in main().
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "auth/auth_manager.h"
#include "auth/auth_service.h"
#include "auth/install.h"
#include "auth_test_support.h"
#include "config/environments.h"
#include "support/processes.h"
#include "support/test_host.h"

namespace kestrin::auth {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::read_file;
using testing::TestHost;

// Owned by main(), which sets it before the tests run; it stays null when tests are merely listed.
testing::OidcProvider* provider = nullptr;

// A command call left running while the test plays the browser.
struct PendingCall {
  // The callback holds copies of these pointers, so it can still store its outcome after the test
  // has stopped waiting for it.
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<core::Outcome>> outcome = std::make_shared<std::optional<core::Outcome>>();
};

PendingCall start(TestHost& test, std::string_view command) {
  PendingCall call;
  test.host().dispatcher().dispatch(core::kMainWindowLabel, command, Json::object(), std::nullopt,
                                    [call](core::Outcome outcome) {
                                      std::scoped_lock guard(*call.lock);
                                      *call.outcome = std::move(outcome);
                                    });
  return call;
}

Json finish(TestHost& test, PendingCall& call, std::chrono::milliseconds timeout = 30s) {
  auto ended = [&] {
    std::scoped_lock guard(*call.lock);
    return call.outcome->has_value();
  };
  // Work queued for the main thread runs while this waits; without that, a command that depends on
  // it would not end before the timeout.
  if (testing::eventually(ended, timeout, [&] { test.run_pending(); })) {
    std::scoped_lock guard(*call.lock);
    return testing::expect_json(**call.outcome);
  }
  ADD_FAILURE() << "the call did not end";
  return nullptr;
}

std::vector<Json> opened_urls(TestHost& test) {
  std::vector<Json> urls;
  for (const auto& line : test.lines())
    if (line.contains("opened")) urls.push_back(line["opened"]);
  return urls;
}

std::vector<Json> auth_events(TestHost& test) {
  std::vector<Json> payloads;
  for (const auto& line : test.lines())
    if (line.value("event", "") == "kestrin://auth-changed") payloads.push_back(line["payload"]);
  return payloads;
}

// Signs in through the command, the browser following the provider's redirects; returns the command's result.
Json sign_in(TestHost& test) {
  // The command cannot end before the browser has come back, and the page's address is known only
  // once the command runs. So it is started, the address awaited, and the outcome collected last.
  auto call = start(test, "auth_sign_in");
  auto opened = test.wait_for_line([](const Json& line) { return line.contains("opened"); }, 10s);
  if (!opened) {
    ADD_FAILURE() << "no browser page was opened";
    return nullptr;
  }
  // The browser gets its own thread because finish() below keeps this one busy running the host's
  // pending work.
  auto browser = std::async(std::launch::async,
                            [url = (*opened)["opened"].get<std::string>()] { return testing::run_browser(url); });
  auto result = finish(test, call);
  if (!testing::ready_within(browser)) {
    ADD_FAILURE() << "the browser's visit never ended";
    return result;
  }
  auto visited = browser.get();
  // The message is cut at the question mark, which keeps the query, with its code, out of the test
  // output.
  EXPECT_TRUE(visited.starts_with("200 http://127.0.0.1:")) << visited.substr(0, visited.find('?'));
  return result;
}

const Json kUser = {{"id", "user-1"}, {"name", "Ada Lovelace"}, {"email", "ada@example.com"}};

TEST(RealProvider, SignInSurvivesRestartAndSignOutRevokes) {
  // Both outlive the first host: the file's bytes seed the restarted one, and the access token is
  // what it is checked against.
  std::string session_file;
  std::string refreshed_token;
  {
    TestHost test;
    EXPECT_EQ(testing::expect_json(test.call("auth_state")), Json({{"status", "signed-out"}}));
    auto result = sign_in(test);
    ASSERT_EQ(result.value("status", ""), "signed-in") << result.dump();
    EXPECT_EQ(result["user"], kUser);
    EXPECT_GT(result["expiresAt"].get<std::uint64_t>(), now_ms());
    auto events = auth_events(test);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), Json({{"status", "signing-in"}}));
    EXPECT_EQ(events.back(), result);
    EXPECT_TRUE(test.wait_for_line([](const Json& line) { return line.value("window", "") == "shown"; }, 5s));

    auto service = test.app().sign_in;
    auto token = service->current_access_token();
    ASSERT_TRUE(token);
    auto file = test.home().data_dir() / "session-production.bin";
    session_file = read_file(file);
    EXPECT_GT(session_file.size(), 28u);
    EXPECT_EQ(session_file.find(*token), std::string::npos);
    // get() answers in two layers: the outer value says the lookup worked, the inner one whether
    // there is a key. Here both must hold; after the sign-out only the outer does.
    auto key = make_secret_service_key_store(core::kAppId)->get("session-key-production");
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->size(), 32u);

    // The provider's refresh grant: a new access token, the refresh token kept or rotated.
    test.clear_lines();
    auto refreshed = service->refresh(*token);
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(refreshed->access_token != *token);
    EXPECT_TRUE(refreshed->refresh_token.has_value());
    refreshed_token = refreshed->access_token;
    auto after_refresh = auth_events(test);
    ASSERT_EQ(after_refresh.size(), 1u);
    EXPECT_EQ(after_refresh[0]["user"], kUser);
    // The refresh rewrote the session, so the earlier copy of the file is out of date.
    session_file = read_file(file);
  }
  // A restart: a new host over the same data folder and keyring.
  testing::TestHostOptions restart;
  // The new host has a data folder of its own, so the old session file is put there before setup,
  // in time for the manager to read it. The key is still in the keyring.
  restart.before_setup = [&](const testing::TempHome& home) {
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "session-production.bin", std::ios::binary) << session_file;
  };
  TestHost restarted(restart);
  auto state = testing::expect_json(restarted.call("auth_state"));
  EXPECT_EQ(state.value("status", ""), "signed-in");
  EXPECT_EQ(state["user"], kUser);
  auto service = restarted.app().sign_in;
  // The token from the refresh comes back, not the first one, so the session saved last is the one
  // that survived.
  EXPECT_TRUE(service->current_access_token() == refreshed_token);

  // Revocation is seen as a line from the provider. Counting first makes the wait below look for a
  // new line, not one from an earlier sign-out.
  const auto revoked_before = provider->count("REVOKED");
  EXPECT_EQ(testing::expect_json(restarted.call("auth_sign_out")), Json(nullptr));
  EXPECT_TRUE(provider->wait_for_line("REVOKED", revoked_before, 10s));
  EXPECT_EQ(testing::expect_json(restarted.call("auth_state")), Json({{"status", "signed-out"}}));
  EXPECT_EQ(auth_events(restarted).back(), Json({{"status", "signed-out"}}));
  EXPECT_FALSE(std::filesystem::exists(restarted.home().data_dir() / "session-production.bin"));
  auto key = make_secret_service_key_store(core::kAppId)->get("session-key-production");
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
  EXPECT_EQ(service->current_access_token(), std::nullopt);
}

TEST(RealProvider, EnvironmentsKeepTheirOwnSessions) {
  TestHost test;
  ASSERT_EQ(sign_in(test).value("status", ""), "signed-in");
  // The shared pointer keeps this manager alive after the switch replaces it.
  auto production = test.app().sign_in->manager();

  auto switch_to = [&](const char* environment) {
    EXPECT_EQ(testing::expect_json(test.call("set_environment", {{"environment", environment}})), Json(nullptr));
    test.run_pending();
  };
  switch_to("staging");
  EXPECT_EQ(testing::expect_json(test.call("auth_state")), Json({{"status", "signed-out"}}));
  EXPECT_FALSE(std::filesystem::exists(test.home().data_dir() / "session-staging.bin"));
  EXPECT_TRUE(test.app().sign_in->manager() != production);

  // The replaced manager still works for its holders, but the page no longer hears from it.
  test.clear_lines();
  auto token = production->current_access_token();
  ASSERT_TRUE(token);
  ASSERT_TRUE(production->refresh(*token));
  // Runs whatever the old manager's refresh may have queued, so the empty list below is not just a
  // matter of timing.
  test.run_pending();
  EXPECT_TRUE(auth_events(test).empty());

  // Going back finds the session the replaced manager refreshed, since it was saved to the store
  // of that environment.
  switch_to("production");
  auto state = testing::expect_json(test.call("auth_state"));
  EXPECT_EQ(state.value("status", ""), "signed-in");
  EXPECT_EQ(state["user"], kUser);
  // The keyring is shared by the tests in this program, so the session is ended here, not left for
  // the next test.
  EXPECT_TRUE(test.call("auth_sign_out"));
}

// The menu's Sign Out: handled off the main thread, local sessions end before the refresh token is revoked.
TEST(RealProvider, MenuSignOutClosesLocalSessionsBeforeRevoking) {
  std::mutex lock;  // these outlive the host, whose exit closes sessions again
  std::vector<std::string> steps;
  std::size_t revoked_before = provider->count("REVOKED");
  // The suffix marks a closer that ran after a new revocation line had appeared. The final
  // comparison expects the bare names, so one late closer fails it.
  auto record = [&](std::string kind) {
    std::scoped_lock guard(lock);
    steps.push_back(kind + (provider->count("REVOKED") > revoked_before ? " after revocation" : ""));
  };
  TestHost test;
  ASSERT_EQ(sign_in(test).value("status", ""), "signed-in");
  // Registered in the order terminals, runtimes, watchers, but expected as runtimes, terminals,
  // watchers: the host sets the order by kind.
  test.host().add_session_closer(core::LocalSessionKind::Terminals, [&] { record("terminals"); });
  test.host().add_session_closer(core::LocalSessionKind::RuntimeSessions, [&] { record("runtimes"); });
  test.host().add_session_closer(core::LocalSessionKind::Watchers, [&] { record("watchers"); });
  // record reads this by reference, so taking the count again here moves the baseline past the
  // sign-in.
  revoked_before = provider->count("REVOKED");

  ASSERT_TRUE(test.shell().activate_menu_item("sign-out"));
  EXPECT_TRUE(provider->wait_for_line("REVOKED", revoked_before, 10s));
  EXPECT_TRUE(testing::eventually([&] { return auth_events(test).back() == Json({{"status", "signed-out"}}); }, 5s,
                                  [&] { test.run_pending(); }));
  // The result is not checked here; if a closer is missing, the comparison below shows which.
  testing::eventually([&] {
    std::scoped_lock guard(lock);
    return steps.size() == 3;
  });
  std::scoped_lock guard(lock);
  EXPECT_EQ(steps, (std::vector<std::string>{"runtimes", "terminals", "watchers"}));
}

TEST(RealProvider, TwoSignInsOpenOneBrowserPage) {
  TestHost test;
  auto first = start(test, "auth_sign_in");
  auto opened = test.wait_for_line([](const Json& line) { return line.contains("opened"); }, 10s);
  ASSERT_TRUE(opened);
  auto second = start(test, "auth_sign_in");
  // Time for the second call to join the running flow; nothing outside the manager shows when it has.
  std::this_thread::sleep_for(100ms);
  // The browser can run on this thread: the redirect is answered without the host's pending work
  // being run.
  auto visited = testing::run_browser((*opened)["opened"].get<std::string>());
  EXPECT_TRUE(visited.starts_with("200 ")) << visited.substr(0, visited.find('?'));
  auto a = finish(test, first);
  auto b = finish(test, second);
  EXPECT_EQ(a.value("status", ""), "signed-in");
  EXPECT_EQ(a, b);
  EXPECT_EQ(opened_urls(test).size(), 1u);
  EXPECT_TRUE(test.call("auth_sign_out"));
}

TEST(OAuthReturn, DeliversTheRedirectQueryToThePage) {
  TestHost test;
  auto uri = testing::expect_json(test.call("oauth_return_listen"));
  ASSERT_TRUE(uri.is_string());
  auto address = uri.get<std::string>();
  EXPECT_TRUE(address.starts_with("http://127.0.0.1:") && address.ends_with("/callback")) << address;
  auto other = testing::expect_json(test.call("oauth_return_listen"));
  EXPECT_NE(other, uri);  // each call has its own listener

  // The query mixes %20 and + to show that the page gets it as sent, with neither decoded.
  auto visited = testing::run_browser(address + "?status=error&detail=a%20b+c");
  EXPECT_TRUE(visited.starts_with("200 ")) << visited;
  auto event =
      test.wait_for_line([](const Json& line) { return line.value("event", "") == "kestrin://oauth-return"; }, 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], "status=error&detail=a%20b+c");
  EXPECT_TRUE(test.wait_for_line([](const Json& line) { return line.value("window", "") == "shown"; }, 5s));

  // Clearing removes the first event, which the wait below would otherwise match. The second
  // listener still works, and a redirect without a query gives an empty payload.
  test.clear_lines();
  EXPECT_TRUE(testing::run_browser(other.get<std::string>()).starts_with("200 "));
  event = test.wait_for_line([](const Json& line) { return line.value("event", "") == "kestrin://oauth-return"; }, 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], "");
}

// Listeners wait on the I/O loop: more of them waiting hold no thread.
TEST(OAuthReturn, WaitingListenersHoldNoThread) {
  TestHost test;
  // One listener is made before counting, so threads started for the first one are already in the
  // baseline.
  testing::expect_json(test.call("oauth_return_listen"));
  const auto threads = testing::thread_count();
  for (int i = 0; i < 3; ++i) testing::expect_json(test.call("oauth_return_listen"));
  // One more pool worker may start when a command comes before the last one's worker was counted idle.
  EXPECT_LE(testing::thread_count(), threads + 1);
}

TEST(OAuthReturn, ListenerClosesUnusedAfterItsLife) {
  testing::TestHostOptions host_options;
  host_options.start.auth.oauth_return_life = 300ms;
  TestHost test(host_options);
  auto uri = testing::expect_json(test.call("oauth_return_listen")).get<std::string>();
  // 800 ms is well past the 300 ms life, so the listener has closed before the browser tries the
  // address.
  std::this_thread::sleep_for(800ms);
  test.run_pending();
  auto visited = testing::run_browser(uri + "?code=late");
  EXPECT_FALSE(visited.starts_with("200 ")) << visited;
  // Neither the expiry nor the late visit may reach the page.
  for (const auto& line : test.lines()) EXPECT_NE(line.value("event", ""), "kestrin://oauth-return");
}

}  // namespace
}  // namespace kestrin::auth

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<kestrin::testing::OidcProvider> started;
  // Listing the tests needs no provider, so none is started then.
  if (!::testing::GTEST_FLAG(list_tests)) {
    started = std::make_unique<kestrin::testing::OidcProvider>();
    kestrin::auth::provider = started.get();
    // A rejected catalogue ends the program with 2 before a test can run against some other
    // identity URL.
    if (auto replaced =
            kestrin::config::override_catalogue(kestrin::testing::catalogue_with_identity(started->issuer()));
        !replaced) {
      std::fprintf(stderr, "catalogue rejected: %s\n", replaced.error().c_str());
      return 2;
    }
  }
  // started is still in scope here, so the provider pointer stays valid until the last test has
  // ended.
  return RUN_ALL_TESTS();
}
