// The command registry: names, permissions, argument decoding and error shapes.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "support/test_host.h"

namespace kestrin::core {
namespace {

using testing::expect_json;
using testing::expect_rejection;
using testing::TestHost;

TEST(CommandTable, HasTheFortyTwoCommandsInNameOrderWithPermissionPairs) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), 42u);
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const CommandInfo& a, const CommandInfo& b) { return a.name < b.name; }));
  EXPECT_EQ(permission_identifiers("api_abort"), std::make_pair(std::string("allow-api-abort"), std::string("deny-api-abort")));
  EXPECT_EQ(permission_identifiers("local_fs_upload").first, "allow-local-fs-upload");
  std::set<std::string_view> pool;
  for (const auto& info : table)
    if (info.runs_on == RunsOn::Pool) pool.insert(info.name);
  EXPECT_EQ(pool, (std::set<std::string_view>{"api_fetch", "auth_sign_in", "auth_sign_out", "local_folder_pick",
                                               "local_fs_download", "local_fs_mkdir", "local_fs_read",
                                               "local_fs_remove", "local_fs_rename", "local_fs_tree",
                                               "local_fs_upload", "local_fs_write", "local_runtime_open",
                                               "local_terminal_open", "local_watch_start", "oauth_return_listen",
                                               "sentry_envelope", "update_apply"}));
}

// A registry with a few handlers installed, on the real host.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : test_host_(testing::TestHostOptions{.install_modules = false}) {}
  TestHost test_host_;
};

struct RejectionCase {
  const char* command;
  Json args;
  const char* message;
};

TEST_F(DispatcherTest, RejectsWithThePlainRegistryMessages) {
  const RejectionCase cases[] = {
      {"no_such_command", Json::object(), "Command no_such_command not allowed by ACL"},
      {"Set_Environment", {{"environment", "staging"}}, "Command Set_Environment not allowed by ACL"},
      {"SMOKE_OK", {{"kind", "object"}}, "Command SMOKE_OK not allowed by ACL"},
      {"set_environment", {{"environment", 5}},
       "invalid args `environment` for command `set_environment`: invalid type: integer `5`, expected a string"},
      {"set_environment", Json::object(), "command set_environment missing required key environment"},
      {"set_environment", {{"environment", nullptr}},
       "invalid args `environment` for command `set_environment`: invalid type: null, expected a string"},
      {"set_environment", {{"environment", "Staging"}}, "unknown environment"},
      {"smoke_ok", {{"kind", true}},
       "invalid args `kind` for command `smoke_ok`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(expect_rejection(test_host_.call(c.command, c.args)), Json(c.message));
  }
}

TEST_F(DispatcherTest, ListedCommandsWithoutHandlerAreNotFound) {
  auto& dispatcher = test_host_.host().dispatcher();
  (void)dispatcher;
  for (const auto& info : command_table()) {
    if (info.name == "set_environment" || info.name == "smoke_ok") continue;
    EXPECT_EQ(expect_rejection(test_host_.call(info.name, Json::object())),
              Json("Command " + std::string(info.name) + " not found"));
  }
}

TEST_F(DispatcherTest, OnlyTheMainWindowIsGranted) {
  std::optional<Outcome> outcome;
  test_host_.host().dispatcher().dispatch("other", "smoke_ok", {{"kind", "x"}}, std::nullopt,
                                          [&](Outcome o) { outcome = std::move(o); });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(expect_rejection(*outcome), Json("Command smoke_ok not allowed by ACL"));
}

TEST_F(DispatcherTest, DecodesArgumentsAndPassesRejectionShapesThrough) {
  auto& dispatcher = test_host_.host().dispatcher();
  Json seen;
  dispatcher.add_extra_command("probe_main", RunsOn::Main,
                               {arg::string("name"), arg::boolean("flag", Presence::Optional),
                                arg::unsigned_int("count", 65535, Presence::Optional), arg::channel("onItem")},
                               [&](const CallContext& call) -> Outcome {
                                 seen = {{"name", call.args.string("name")},
                                         {"flag", call.args.boolean("flag", false)},
                                         {"hasCount", call.args.has("count")},
                                         {"channel", call.args.channel("onItem").id()}};
                                 if (call.args.string("name") == "object")
                                   return reject_with({{"status", 404}, {"code", "not_found"}});
                                 return ok(seen);
                               });
  // Extra members are ignored and a null optional reads as absent.
  EXPECT_EQ(expect_json(test_host_.call("probe_main", {{"name", "a"}, {"flag", nullptr}, {"count", nullptr},
                                                       {"onItem", "__CHANNEL__:7"}, {"extra", [] { return 1; }()}})),
            (Json{{"name", "a"}, {"flag", false}, {"hasCount", false}, {"channel", 7}}));
  EXPECT_EQ(expect_rejection(test_host_.call("probe_main", {{"name", "object"}, {"onItem", "__CHANNEL__:1"}})),
            (Json{{"status", 404}, {"code", "not_found"}}));
  EXPECT_EQ(expect_rejection(test_host_.call("probe_main", {{"name", "a"}, {"onItem", "channel"}})),
            Json("invalid args `onItem` for command `probe_main`: invalid channel value \"channel\", expected a "
                 "string in the `__CHANNEL__:ID` format"));
  EXPECT_EQ(expect_json(test_host_.call("probe_main", {{"name", "a"}, {"count", 3}, {"onItem", "__CHANNEL__:1"}}))["hasCount"],
            true);
  EXPECT_EQ(expect_rejection(test_host_.call("probe_main", {{"name", "a"}, {"count", -1}, {"onItem", "__CHANNEL__:1"}})),
            Json("invalid args `count` for command `probe_main`: invalid value: integer `-1`, expected an integer from 0 "
                 "to 65535"));
  EXPECT_EQ(expect_rejection(test_host_.call("probe_main", {{"name", "a"}, {"count", 70000}, {"onItem", "__CHANNEL__:1"}})),
            Json("invalid args `count` for command `probe_main`: invalid value: integer `70000`, expected an "
                 "integer from 0 to 65535"));
}

TEST_F(DispatcherTest, WorkStartedAfterTheReplyRunsOnlyOnceTheAnswerIsHandedOn) {
  auto& dispatcher = test_host_.host().dispatcher();
  std::mutex lock;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::scoped_lock guard(lock);
    order.push_back(std::move(what));
  };
  dispatcher.add_extra_command("probe_stream", RunsOn::Pool, {}, [&](const CallContext& call) -> Outcome {
    call.after_reply([&] { note("body"); });
    return ok("headers");
  });
  dispatcher.dispatch(kMainWindowLabel, "probe_stream", Json::object(), std::nullopt, [&](Outcome) {
    // A slow hand-over must still come first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    note("answer");
  });
  testing::eventually(
      [&] {
        std::scoped_lock guard(lock);
        return order.size() == 2;
      },
      std::chrono::seconds(5));
  std::scoped_lock guard(lock);
  EXPECT_EQ(order, (std::vector<std::string>{"answer", "body"}));
}

TEST_F(DispatcherTest, PoolCommandsOverlap) {
  auto& dispatcher = test_host_.host().dispatcher();
  std::mutex lock;
  std::condition_variable both;
  int started = 0;
  dispatcher.add_extra_command("probe_pool", RunsOn::Pool, {}, [&](const CallContext&) -> Outcome {
    std::unique_lock guard(lock);
    ++started;
    both.notify_all();
    // Each call waits for the other: only concurrent execution lets both finish.
    if (!both.wait_for(guard, std::chrono::seconds(5), [&] { return started == 2; })) return reject("serialised");
    return ok("done");
  });
  std::vector<Outcome> outcomes;
  std::mutex outcomes_lock;
  for (int i = 0; i < 2; ++i)
    dispatcher.dispatch(kMainWindowLabel, "probe_pool", Json::object(), std::nullopt, [&](Outcome o) {
      std::scoped_lock guard(outcomes_lock);
      outcomes.push_back(std::move(o));
    });
  testing::eventually(
      [&] {
        std::scoped_lock guard(outcomes_lock);
        return outcomes.size() == 2;
      },
      std::chrono::seconds(10));
  std::scoped_lock guard(outcomes_lock);
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& outcome : outcomes) EXPECT_EQ(expect_json(outcome), Json("done"));
}

}  // namespace
}  // namespace kestrin::core
