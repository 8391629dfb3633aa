// The command registry: names, permissions, argument decoding and error shapes.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "core/call_text.h"
#include "core/dispatcher.h"
#include "headless/headless_shell.h"
#include "json/json_depth.h"
#include "support/test_host.h"

namespace kestrin::core {
namespace {

using testing::expect_json;
using testing::expect_rejection;
using testing::TestHost;

// The count is fixed on purpose: adding or removing a command must be matched here. The permission
// identifiers are the command name with hyphens for underscores, after "allow-" or "deny-".
TEST(CommandTable, HasTheFortyTwoCommandsInNameOrderWithPermissionPairs) {
  const auto& names = permitted_commands();
  ASSERT_EQ(names.size(), 42u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(permission_identifiers("api_abort"),
            std::make_pair(std::string("allow-api-abort"), std::string("deny-api-abort")));
  EXPECT_EQ(permission_identifiers("local_fs_upload").first, "allow-local-fs-upload");
}

// The call's text is the only place a member given twice can still be seen: the parsed value keeps one.
TEST(CallText, NotesMembersGivenTwiceInEachArgumentsObject) {
  struct Case {
    std::string text;
    std::string_view args_member;
    RepeatedMembers repeated;
  };
  // A name is noted at each occurrence after its first, in text order. In the first row x, y, x,
  // y, x gives x, y, x: the third, fourth and fifth members. An argument without repeats has no
  // entry at all, as "a" in the second row.
  const std::vector<Case> cases = {
      {R"({"cmd":"c","args":{"a":{"x":1,"y":2,"x":3,"y":4,"x":5}}})", "args", {{"a", {"x", "y", "x"}}}},
      {R"({"cmd":"c","args":{"a":{"x":1},"b":{"x":1,"x":2}}})", "args", {{"b", {"x"}}}},
      // Only members of an argument's object: not the envelope's, the arguments', or deeper ones.
      {R"({"cmd":"c","cmd":"d","args":{"a":1,"a":2}})", "args", {}},
      {R"({"cmd":"c","args":{"a":{"in":{"x":1,"x":2}},"b":[{"x":1,"x":2}]}})", "args", {}},
      {R"({"cmd":"c","other":{"a":{"x":1,"x":2}}})", "args", {}},
      // The ipc scheme's body is the arguments object itself.
      {R"({"a":{"x":1,"x":2},"b":{"y":[1,{"z":1,"z":2}]}})", "", {{"a", {"x"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_call_text(c.text, c.args_member);
    // Checked first, because an empty list of repeats would also fit a text that failed to parse.
    ASSERT_FALSE(parsed.document.is_discarded());
    EXPECT_EQ(parsed.repeated, c.repeated);
  }
  EXPECT_TRUE(parse_call_text("{\"a\":", "args").document.is_discarded());
}

// The call's document is what util::parse_json makes of the text: a member given twice keeps its first place and
// its last value, and text that is not JSON, holds a NUL byte or nests too deeply is refused.
TEST(CallText, ParsesAsTheJsonReaderDoes) {
  // This text nests exactly to the limit, and a row below adds one more level, so a limit that
  // differed by one between the two parsers would show.
  const std::string deepest = std::string(util::kMaxJsonDepth, '[') + std::string(util::kMaxJsonDepth, ']');
  // The row with the NUL byte gives its length, 7 + 1 + 7 = 15, because a string built from the
  // bare literal would end at the NUL and leave a valid object.
  const std::vector<std::string> texts = {
      R"({"id":1,"cmd":"c","args":{"a":"x","b":[1,-2,3.5,1e400,18446744073709551615,-9223372036854775808]}})",
      R"({"a":1,"b":2,"a":{"c":[true,false,null]},"a":3})",
      R"({"s":"\u00e9\ud83d\ude00\n\"\\","t":"é","":0})",
      R"(  [ {} , [] , "" ]  )",
      "7",
      "\"text\"",
      deepest,
      "[" + deepest + "]",  // one level too deep
      "{\"a\":" + std::string(100'000, '{'),
      std::string("{\"a\":1}\0{\"b\":2}", 15),
      "{\"a\":1} trailing",
      R"({"a":"\ud800"})",
      "{\"a\":\"\xff\"}",
      "",
      "{\"a\":[1,}",
  };
  // The expected side is computed by util::parse_json instead of being written out, so the two
  // parsers are held to each other even if the rules change. The trace is cut to 80 characters
  // because some rows are very long.
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const auto parsed = parse_call_text(text, "args");
    const auto expected = util::parse_json(text);
    ASSERT_EQ(parsed.document.is_discarded(), expected.is_discarded());
    // When both sides refuse the text there is no value left to compare.
    if (!expected.is_discarded()) {
      EXPECT_EQ(parsed.document, expected);
      EXPECT_EQ(parsed.document.dump(), expected.dump());  // member order too
    }
  }
}

TEST(CommandTable, RegisteredCommandsRunWhereTheyMust) {
  // Commands that wait on the network, the disk or the user never run on the main thread; the others do.
  const std::set<std::string_view> off_main = {
      "api_fetch", "local_fs_download", "local_fs_mkdir", "local_fs_read", "local_fs_remove", "local_fs_rename",
      "local_fs_tree", "local_fs_upload", "local_fs_write", "local_runtime_open", "local_terminal_open",
      "local_watch_start", "oauth_return_listen", "sentry_envelope", "update_apply",
      // waits up to 15 s for the shell to end
      "local_terminal_close"};
  // These complete later without holding a thread, started from the main thread (a sign-out's work goes to the
  // pool from there, as a task the host's end waits for).
  const std::set<std::string_view> asynchronous = {"auth_sign_in", "auth_sign_out", "local_folder_pick"};
  TestHost test_host;
  auto& dispatcher = test_host.host().dispatcher();
  for (auto name : permitted_commands()) {
    auto runs_on = dispatcher.runs_on(name);
    // A listed command may have no handler on this host; such names are skipped here and covered
    // by ListedCommandsWithoutHandlerAreNotFound.
    if (!runs_on) continue;
    SCOPED_TRACE(std::string(name));
    // The check works in both directions, so a new command on the pool has to be added to
    // off_main, and one moved to the main thread has to be taken out.
    EXPECT_EQ(*runs_on, off_main.contains(name) ? RunsOn::Pool : RunsOn::Main);
    // These names must not appear in off_main. If one were added there, the check above would
    // demand the pool and this one the main thread, so the test would fail either way.
    if (asynchronous.contains(name)) {
      EXPECT_EQ(*runs_on, RunsOn::Main);
    }
  }
}

TEST(CommandTable, AHandlerWithoutListingIsAStartUpFailure) {
  headless::LineWriter out([](const Json&) {});
  headless::HeadlessShell shell(out);
  TaskPool pool;
  // Declared after the shell and the pool it is built from, so it is destroyed before them.
  Dispatcher dispatcher(shell, pool);
  dispatcher.add<NoArgs>("set_environment", RunsOn::Main,
                         [](NoArgs, Call&) -> std::expected<void, std::string> { return {}; });
  // The first check passes because set_environment is a listed command. It also shows that
  // registrations can be checked more than once, with handlers added in between.
  EXPECT_TRUE(dispatcher.check_registrations());
  dispatcher.add<NoArgs>("local_fs_format", RunsOn::Main,
                         [](NoArgs, Call&) -> std::expected<void, std::string> { return {}; });
  auto checked = dispatcher.check_registrations();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "handlers for unlisted commands: local_fs_format");
}

// A registry with a few handlers installed, on the real host.
class DispatcherTest : public ::testing::Test {
 protected:
  // Grants a probe command and registers it.
  template <typename Args, typename Handler>
  void add_probe(std::string_view name, RunsOn runs_on, Handler handler) {
    auto& dispatcher = test_host_.host().dispatcher();
    // Probe names are not in the command table, so without this grant a call would be rejected as
    // not allowed before it reached the handler.
    dispatcher.grant(name);
    dispatcher.add<Args>(name, runs_on, std::move(handler));
  }
  // Each test has its own host, so probes added by one test do not exist in the next.
  TestHost test_host_;
};

struct RejectionCase {
  const char* command;
  Json args;
  const char* message;
};

TEST_F(DispatcherTest, RejectsWithThePlainRegistryMessages) {
  // The rows follow a call through its stages: permission, argument decoding, then the handler.
  // Command names are case-sensitive. An absent member is reported as a missing key, but an
  // explicit null as a wrong type. "Staging" is a valid string, so it passes decoding and is
  // refused as an unknown environment.
  const RejectionCase cases[] = {
      {"no_such_command", Json::object(), "Command no_such_command not allowed by ACL"},
      {"Set_Environment", {{"environment", "staging"}}, "Command Set_Environment not allowed by ACL"},
      {"SMOKE_OK", {{"kind", "object"}}, "Command SMOKE_OK not allowed by ACL"},
      {"set_environment",
       {{"environment", 5}},
       "invalid args `environment` for command `set_environment`: invalid type: integer `5`, expected a string"},
      {"set_environment", Json::object(), "command set_environment missing required key environment"},
      {"set_environment",
       {{"environment", nullptr}},
       "invalid args `environment` for command `set_environment`: invalid type: null, expected a string"},
      {"set_environment", {{"environment", "Staging"}}, "unknown environment"},
      {"smoke_ok",
       {{"kind", true}},
       "invalid args `kind` for command `smoke_ok`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The whole rejection is a plain JSON string, not an object with a message member.
    EXPECT_EQ(expect_rejection(test_host_.call(c.command, c.args)), Json(c.message));
  }
}

// Being listed is enough to pass the permission check, so the answer here is "not found" and not
// "not allowed by ACL".
TEST_F(DispatcherTest, ListedCommandsWithoutHandlerAreNotFound) {
  auto& dispatcher = test_host_.host().dispatcher();
  for (auto name : permitted_commands()) {
    if (dispatcher.runs_on(name)) continue;
    EXPECT_EQ(expect_rejection(test_host_.call(name, Json::object())),
              Json("Command " + std::string(name) + " not found"));
  }
}

// The command and its arguments are fine; only the window label differs. The outcome is read
// straight after dispatch without waiting, so the rejection has to arrive before dispatch returns.
TEST_F(DispatcherTest, OnlyTheMainWindowIsGranted) {
  std::optional<Outcome> outcome;
  test_host_.host().dispatcher().dispatch("other", "smoke_ok", {{"kind", "x"}}, std::nullopt,
                                          [&](Outcome o) { outcome = std::move(o); });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(expect_rejection(*outcome), Json("Command smoke_ok not allowed by ACL"));
}

// The argument types the decoder is tested with. fields() ties each JSON name to its member, so
// onItem fills on_item, and its order is also the order in which problems are reported.
struct ProbeArgs {
  std::string name;
  std::optional<bool> flag;
  std::optional<std::uint16_t> count;
  Channel on_item;
  static constexpr auto fields() {
    return std::tuple{field("name", &ProbeArgs::name), field("flag", &ProbeArgs::flag),
                      field("count", &ProbeArgs::count), field("onItem", &ProbeArgs::on_item)};
  }
};

TEST_F(DispatcherTest, DecodesArgumentsAndPassesRejectionShapesThrough) {
  add_probe<ProbeArgs>("probe_main", RunsOn::Main, [](const ProbeArgs& args, Call&) -> std::expected<Json, Rejection> {
    // The name "object" makes the handler reject with a JSON object, which must reach the caller
    // unchanged and not turned into text.
    if (args.name == "object") return std::unexpected(Rejection{{{"status", 404}, {"code", "not_found"}}});
    // The reply shows what was decoded. hasCount tells whether the optional was filled, which the
    // number alone could not, as an absent count and a default of 0 would look alike.
    return Json{{"name", args.name},
                {"flag", args.flag.value_or(false)},
                {"hasCount", args.count.has_value()},
                {"channel", args.on_item.id()}};
  });
  // Extra members are ignored and a null optional reads as absent.
  EXPECT_EQ(expect_json(test_host_.call(
                "probe_main",
                {{"name", "a"}, {"flag", nullptr}, {"count", nullptr}, {"onItem", "__CHANNEL__:7"}, {"extra", 1}})),
            (Json{{"name", "a"}, {"flag", false}, {"hasCount", false}, {"channel", 7}}));
  EXPECT_EQ(expect_rejection(test_host_.call("probe_main", {{"name", "object"}, {"onItem", "__CHANNEL__:1"}})),
            (Json{{"status", 404}, {"code", "not_found"}}));
  EXPECT_EQ(expect_json(
                test_host_.call("probe_main", {{"name", "a"}, {"count", 3}, {"onItem", "__CHANNEL__:1"}}))["hasCount"],
            true);
  // The range comes from the member's type: std::uint16_t ends at 65535, so -1 and 70000 are
  // invalid values, while 1.5 is an invalid type because it is not an integer at all. In the last
  // two rows onItem is missing as well, but name and flag come earlier in fields(), so they are
  // reported.
  const std::pair<Json, const char*> rejected[] = {
      {{{"name", "a"}, {"onItem", "channel"}},
       "invalid args `onItem` for command `probe_main`: invalid channel value \"channel\", expected a string in the "
       "`__CHANNEL__:ID` format"},
      {{{"name", "a"}, {"count", -1}, {"onItem", "__CHANNEL__:1"}},
       "invalid args `count` for command `probe_main`: invalid value: integer `-1`, expected an integer from 0 to "
       "65535"},
      {{{"name", "a"}, {"count", 70000}, {"onItem", "__CHANNEL__:1"}},
       "invalid args `count` for command `probe_main`: invalid value: integer `70000`, expected an integer from 0 to "
       "65535"},
      {{{"name", "a"}, {"count", 1.5}, {"onItem", "__CHANNEL__:1"}},
       "invalid args `count` for command `probe_main`: invalid type: floating point `1.5`, expected an integer from 0 "
       "to 65535"},
      // Fields are checked in the listed order: the first problem wins.
      {{{"flag", "yes"}}, "command probe_main missing required key name"},
      {{{"name", "a"}, {"flag", "yes"}},
       "invalid args `flag` for command `probe_main`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [args, message] : rejected) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(expect_rejection(test_host_.call("probe_main", args)), Json(message));
  }
}

TEST_F(DispatcherTest, AsynchronousCommandsAnswerLaterAndNeverHang) {
  // The handler only stores its completion and returns, so each call stays open until the test
  // answers it or drops the completion.
  std::vector<Completion> held;
  test_host_.host().dispatcher().grant("probe_later");
  test_host_.host().dispatcher().add_async<NoArgs>(
      "probe_later", RunsOn::Main, [&](NoArgs, Call&, Completion done) { held.push_back(std::move(done)); });
  std::vector<Outcome> answers;
  for (int i = 0; i < 3; ++i)
    test_host_.host().dispatcher().dispatch(kMainWindowLabel, "probe_later", Json::object(), std::nullopt,
                                            [&](Outcome o) { answers.push_back(std::move(o)); });
  // Returning from the handler must not count as an answer.
  EXPECT_TRUE(answers.empty());
  held[0](ok("first"));
  held[0](ok("again"));                        // a call is answered once
  // Slots 0 and 1 go. The first call was already answered, so dropping its completion adds
  // nothing; the second was not, so its destruction produces the rejection checked below. That
  // makes two answers, and held[0] is now the third call's completion.
  held.erase(held.begin(), held.begin() + 2);  // the second call's completion is dropped unanswered
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(expect_json(answers[0]), Json("first"));
  EXPECT_EQ(expect_rejection(answers[1]), Json("The operation failed: it ended without an answer"));
  // The third call is still open, so dropping its neighbour must not have affected it.
  held[0](reject("refused"));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(expect_rejection(answers[2]), Json("refused"));
}

TEST_F(DispatcherTest, WorkStartedAfterTheReplyRunsOnlyOnceTheAnswerIsHandedOn) {
  auto& dispatcher = test_host_.host().dispatcher();
  std::mutex lock;
  std::vector<std::string> order;
  // Notes can come from threads other than the one that waits below, so the list is guarded.
  auto note = [&](std::string what) {
    std::scoped_lock guard(lock);
    order.push_back(std::move(what));
  };
  add_probe<NoArgs>("probe_stream", RunsOn::Pool, [&](NoArgs, Call& call) -> std::expected<Json, std::string> {
    // The work is registered before the handler returns its value, yet it must wait until the
    // callback given to dispatch has finished, not merely until the reply exists.
    call.after_reply([&] { note("body"); });
    return Json("headers");
  });
  dispatcher.dispatch(kMainWindowLabel, "probe_stream", Json::object(), std::nullopt, [&](Outcome) {
    // A slow hand-over must still come first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    note("answer");
  });
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::scoped_lock guard(lock);
        return order.size() == 2;
      },
      std::chrono::seconds(5)));
  std::scoped_lock guard(lock);
  // If the work began alongside the hand-over, the 50 ms sleep would let "body" be noted first.
  EXPECT_EQ(order, (std::vector<std::string>{"answer", "body"}));
}

TEST_F(DispatcherTest, PoolCommandsOverlap) {
  auto& dispatcher = test_host_.host().dispatcher();
  std::mutex lock;
  std::condition_variable both;
  int started = 0;
  add_probe<NoArgs>("probe_pool", RunsOn::Pool, [&](NoArgs, Call&) -> std::expected<Json, std::string> {
    // The wait below gives this mutex up, which lets the second call enter and raise the count.
    // started is never lowered, so the call that wakes last still sees 2.
    std::unique_lock guard(lock);
    ++started;
    both.notify_all();
    // Each call waits for the other: only concurrent execution lets both finish.
    if (!both.wait_for(guard, std::chrono::seconds(5), [&] { return started == 2; }))
      return std::unexpected("serialised");
    return Json("done");
  });
  std::vector<Outcome> outcomes;
  // A separate mutex from the handlers' one, since it guards only the collected answers.
  std::mutex outcomes_lock;
  for (int i = 0; i < 2; ++i)
    dispatcher.dispatch(kMainWindowLabel, "probe_pool", Json::object(), std::nullopt, [&](Outcome o) {
      std::scoped_lock guard(outcomes_lock);
      outcomes.push_back(std::move(o));
    });
  // Ten seconds leave room for the failing case: run one after the other, the first call gives up
  // after 5 seconds and the second then finds started at 2 and succeeds at once. The result is not
  // used because the size check below covers a timeout.
  testing::eventually(
      [&] {
        std::scoped_lock guard(outcomes_lock);
        return outcomes.size() == 2;
      },
      std::chrono::seconds(10));
  std::scoped_lock guard(outcomes_lock);
  ASSERT_EQ(outcomes.size(), 2u);
  // Both answers have to be checked, because serial execution would reject only the first call.
  for (const auto& outcome : outcomes) EXPECT_EQ(expect_json(outcome), Json("done"));
}

}  // namespace
}  // namespace kestrin::core
