// Runtime sessions through the page's commands, against the stand-in runtime beside this test: the policy on
// the way in, one runtime per id, use records, token answers with the signed-in user's token, and the end of
// every runtime with the sign-in, the environment and the application.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/token_store.h"
#include "local_runtime/local_runs_support.h"
#include "local_runtime/sessions.h"
#include "support/memory_key_store.h"
#include "support/test_host.h"

namespace kestrin::local_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testing::eventually;
using testing::expect_json;
using testing::expect_rejection;
using testing::process_alive;

constexpr const char* kToken = "session-token-91c2";

// The host is set up as a signed-in user with two approved folders before it starts. Tests then
// act as the page: they call the commands and read what the runtime sent back from the channel
// given at open.
class SessionsTest : public ::testing::Test {
 protected:
  // The setup callback uses `keys_`, so that member has to be initialised before `host_`. The host
  // is given the same key store, which lets it read the session saved here.
  SessionsTest()
      : env_("KESTRIN_STANDIN_TOKEN", kToken),
        keys_(std::make_shared<testing::MemoryKeyStore>()),
        host_(testing::TestHostOptions{
            .before_setup =
                [this](const testing::TempHome& home) {
                  fs::create_directories(home.path() / "work/proj/sub/inner");
                  fs::create_directories(home.path() / "elsewhere");
                  fs::create_directories(home.data_dir());
                  // Two approved folders, the second inside the first.
                  std::ofstream(home.data_dir() / approved_folders::kFoldersFileName)
                      << Json::array({(home.path() / "work/proj").string(), (home.path() / "work/proj/sub").string()})
                             .dump();
                  // The time is one hour ahead: 3'600'000 ms is 60 minutes.
                  auth::TokenStore(home.data_dir(), "production", keys_)
                      .save({kToken, "refresh-1", std::nullopt, auth::now_ms() + 3'600'000, std::nullopt});
                },
            .start = {.auth = {.keys = keys_}}}) {}

  std::string path(std::string_view relative) const { return (host_.home().path() / relative).string(); }
  void open(const std::string& id, int channel) {
    EXPECT_EQ(expect_json(host_.call("local_runtime_open", {{"id", id}, {"onMessage", channel_arg(channel)}})),
              Json(nullptr));
  }
  // Returns the outcome unjudged, since callers expect acceptance in some places and a refusal in
  // others.
  core::Outcome send(const std::string& id, const std::string& line) {
    return host_.call("local_runtime_send", {{"id", id}, {"line", line}});
  }
  static std::string channel_arg(int channel) { return "__CHANNEL__:" + std::to_string(channel); }
  /// The first item of `channel` that satisfies `match`, as its text.
  std::optional<std::string> item(int channel, const std::function<bool(const std::string&)>& match) {
    // A line without a channel reads as -1 and stops at the first comparison. That order matters:
    // `line` is const, and looking up a missing name in a const JSON object is not allowed.
    auto line = host_.wait_for_line([&](const Json& line) {
      return line.value("channel", -1) == channel && line["json"].is_string() && match(line["json"]);
    });
    if (!line) return std::nullopt;
    return (*line)["json"].get<std::string>();
  }
  // Text that is not JSON parses to a discarded value instead of throwing; it is no object, so it
  // simply does not match.
  static std::function<bool(const std::string&)> of_type(std::string type) {
    return [type](const std::string& text) {
      auto message = Json::parse(text, nullptr, false);
      return message.is_object() && message.value("t", "") == type;
    };
  }
  // Asks the runtime itself for its process id. Give each runtime its own channel, or an answer
  // from an earlier one may be found. Without an answer the check fails and 0 is returned.
  pid_t runtime_pid(const std::string& id, int channel) {
    EXPECT_EQ(expect_json(send(id, R"({"t":"test.env"})")), Json(nullptr));
    auto env = item(channel, of_type("env"));
    EXPECT_TRUE(env);
    return env ? Json::parse(*env)["pid"].get<pid_t>() : 0;
  }
  // A snapshot of the use times by folder path, to compare before and after a message; 0 stands
  // for a folder not used yet.
  std::map<std::string, std::uint64_t> last_used() {
    std::map<std::string, std::uint64_t> result;
    for (const auto& folder : host_.app().folders->lock().list()) result[folder.path] = folder.last_used_at;
    return result;
  }

  // Declared before `host_`, so the variable is set before a runtime can inherit it and stays set
  // until the host is gone.
  testing::ScopedEnv env_;
  std::shared_ptr<testing::MemoryKeyStore> keys_;
  testing::TestHost host_;
};

TEST_F(SessionsTest, OpenIsRewrittenAndRecordsUseOfTheInnermostApprovedFolder) {
  open("s", 1);
  const std::string inner = path("work/proj/sub/inner");
  // Sent with spaces and with the page's own "auth" and "platform", so that an unchanged line
  // could not match the expected text.
  ASSERT_EQ(expect_json(send("s", R"({ "t": "open", "init": { "local": { "cwd": ")" + inner +
                                      R"(", "auth": { "token": "x" }, "platform": "Web" }, "threadId": 3 } })")),
            Json(nullptr));
  const auto& state = host_.host().state();
  // The names are written in sorted order here, which is the order the forwarded line must have.
  Json expected = {{"init",
                    {{"local",
                      {{"cwd", inner},
                       {"gatewayUrl", gateway_address(state.config().urls.server_url)},
                       {"platform", "Desktop"},
                       {"store", {{"kind", "sqlite"}, {"path", (state.data_dir / "local/agent.db").string()}}}}},
                     {"threadId", 3}}},
                   {"t", "open"}};
  auto echoed = item(1, of_type("open"));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, expected.dump());  // compact, members in name order

  // The cwd lies inside both approved folders. Only the deeper one, `work/proj/sub`, gets a time;
  // `work/proj` stays at 0.
  auto used = last_used();
  EXPECT_GT(used[path("work/proj/sub")], 0u);
  EXPECT_EQ(used[path("work/proj")], 0u);

  // The library folder is the runtime's own: usable without approval, and no use is recorded.
  const std::string library = (state.data_dir / "local/library").string();
  ASSERT_EQ(expect_json(send("s", R"({"t":"open","init":{"local":{"cwd":")" + library + R"("}}})")), Json(nullptr));
  // Matched by the folder's path, because the echo of the first "open" on this channel has the
  // same type. Once it is here the message has been through the host, and the records can be
  // compared.
  EXPECT_TRUE(item(1, [&](const std::string& text) { return text.find(library) != std::string::npos; }));
  EXPECT_EQ(last_used(), used);
}

TEST_F(SessionsTest, RefusedMessagesReachNothing) {
  open("s", 1);
  const std::string not_approved = "choose this folder in Kestrin before running in it";
  struct Case {
    std::string line;
    std::string message;
  };
  // The last line is one byte over 16 MiB and all spaces, so it is refused for its size before
  // anyone finds that it is not JSON.
  const Case cases[] = {
      {"not json", "not JSON"},
      {R"({"t":"host.token","id":1,"token":"forged"})", "host messages come from the app only"},
      {R"({"t":"open","init":{"local":{"cwd":")" + path("elsewhere") + R"("}}})", not_approved},
      {R"({"t":"call","method":"createThread","args":[{"workspace":{"cwd":")" + path("elsewhere") + R"("}}]})",
       not_approved},
      {R"({"t":"call","method":"createThread","args":[{}]})", "a local thread needs a workspace folder"},
      {std::string(16 * 1024 * 1024 + 1, ' '), "message too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 100));
    EXPECT_EQ(expect_rejection(send("s", c.line)), Json(c.message));
  }
  ASSERT_EQ(expect_json(send("s", R"({"t":"call","method":"createThread","args":[{"workspace":{"cwd":")" +
                                      path("work/proj") + R"("}}]})")),
            Json(nullptr));
  // Sent last on purpose: the runtime reads its input in order, so whatever got through earlier is
  // already in the count.
  ASSERT_EQ(expect_json(send("s", R"({"t":"test.count"})")), Json(nullptr));
  // The runtime read the thread creation and the count, nothing refused.
  auto count = item(1, of_type("count"));
  ASSERT_TRUE(count);
  // The accepted createThread and the count request itself make 2; one refused message slipping
  // through would make it 3.
  EXPECT_EQ(Json::parse(*count)["n"], 2);
}

TEST_F(SessionsTest, OpeningAnIdAgainLeavesOneRuntime) {
  open("s", 1);
  pid_t first = runtime_pid("s", 1);
  // The same id with a new channel replaces the first runtime: channel 1 hears its exit, and later
  // answers come on channel 2.
  open("s", 2);
  EXPECT_TRUE(item(1, [](const std::string& text) { return text == R"({"t":"exit"})"; }));
  // Polled, because the exit message may reach the page before the process has gone.
  EXPECT_TRUE(eventually([&] { return !process_alive(first); }, 10s));
  pid_t second = runtime_pid("s", 2);
  EXPECT_NE(second, first);
  EXPECT_TRUE(process_alive(second));
}

TEST_F(SessionsTest, SendingNeedsAnOpenSession) {
  EXPECT_EQ(expect_rejection(send("never", R"({"t":"x"})")), Json("the local runtime is not running"));
  // Closing an id that was never opened succeeds, so the page need not track whether its session
  // still exists.
  EXPECT_EQ(expect_json(host_.call("local_runtime_close", {{"id", "never"}})), Json(nullptr));

  open("s", 1);
  pid_t pid = runtime_pid("s", 1);
  EXPECT_EQ(expect_json(host_.call("local_runtime_close", {{"id", "s"}})), Json(nullptr));
  // Refused at once, without waiting for the process to end: closing takes the id out of the table
  // first.
  EXPECT_EQ(expect_rejection(send("s", R"({"t":"x"})")), Json("the local runtime is not running"));
  // The page's channel still hears the end of the killed runtime.
  EXPECT_TRUE(item(1, [](const std::string& text) { return text == R"({"t":"exit"})"; }));
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 10s));

  // A runtime that ended by itself keeps its session; what is sent to it then fails.
  open("t", 2);
  ASSERT_EQ(expect_json(send("t", R"({"t":"test.exit","status":0})")), Json(nullptr));
  EXPECT_TRUE(item(2, [](const std::string& text) { return text == R"({"t":"exit"})"; }));
  // Repeated because the host may notice the closed input only after the exit message, and a send
  // before that can still succeed. The error says "stopped", not "not running", since the session
  // is still in the table.
  EXPECT_TRUE(eventually(
      [&] {
        auto outcome = send("t", R"({"t":"x"})");
        return !outcome && outcome.error().value == Json("the local runtime stopped");
      },
      10s));
}

TEST_F(SessionsTest, TokenRequestsGetTheSignedInUsersToken) {
  open("s", 1);
  ASSERT_EQ(expect_json(send("s", R"({"t":"test.token-request","id":7})")), Json(nullptr));
  auto answer = item(1, of_type("token-answer"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(*answer)["line"], R"({"id":7,"t":"host.token","token":"<expected>"})");
}

TEST_F(SessionsTest, EveryRuntimeEndsWithTheSignInTheEnvironmentAndTheApplication) {
  struct Case {
    const char* label;
    std::function<void()> end;
  };
  // The cases run in this order on one host. Two new runtimes are opened after the sign-out and
  // again after the switch, so neither of these keeps later sessions from starting.
  const Case cases[] = {
      {"sign-out", [&] { EXPECT_EQ(expect_json(host_.call("auth_sign_out")), Json(nullptr)); }},
      {"environment switch",
       [&] {
         EXPECT_EQ(expect_json(host_.call("set_environment", {{"environment", "staging"}})), Json(nullptr));
         host_.run_pending();
       }},
      {"exit", [&] { host_.app().on_exit(); }},
  };
  // Counts up across the cases: sign-out uses channels 11 and 12, the switch 13 and 14, the exit
  // 15 and 16. The ids repeat, so a reused channel could yield the process id of a runtime already
  // ended.
  int channel = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<pid_t> pids;
    for (const char* id : {"a", "b"}) {
      open(id, ++channel);
      pids.push_back(runtime_pid(id, channel));
    }
    c.end();
    EXPECT_TRUE(eventually([&] { return !process_alive(pids[0]) && !process_alive(pids[1]); }, 10s));
    // Both ids must have left the table; a session that was merely dead would answer "the local
    // runtime stopped".
    for (const char* id : {"a", "b"})
      EXPECT_EQ(expect_rejection(send(id, R"({"t":"x"})")), Json("the local runtime is not running"));
  }
}

// A runtime still starting when every session is ended belongs to what ended: it never joins the table.
TEST(SessionsEndedWhileStarting, TheStartingRuntimeIsStoppedAndItsOpenFails) {
  testing::TempDir dir;
  testing::RecordingChannels page;
  auto loop = io::EventLoop::start().value();
  // Keeps the callback that would deliver the login path. Holding it back freezes the open
  // halfway, which makes the race repeatable without any sleep.
  std::function<void(const std::string&)> login_path_ready;
  auto sessions = std::make_shared<RuntimeSessions>(
      std::make_shared<approved_folders::FolderRegistry>(dir.path() / "folders.json",
                                                         std::vector<approved_folders::LocalFolder>{}),
      SessionsOptions{.tokens = nullptr,
                      .server_url = [] { return std::string("https://server.example"); },
                      .login_path = [&](std::function<void(const std::string&)> ready) { login_path_ready = ready; },
                      .data_dir = dir.path(),
                      .loop = loop});
  // Stays empty until the completion runs, which separates an open still waiting from one that was
  // answered.
  std::optional<core::Outcome> outcome;
  sessions->open("s", core::Channel(1, 1, page), core::Completion([&](core::Outcome done) { outcome = done; }));
  ASSERT_TRUE(login_path_ready);
  EXPECT_FALSE(outcome);
  sessions->stop_all();
  // Only now can the start go on, after stop_all() has already run.
  login_path_ready("/usr/bin:/bin");
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().value, Json("the local runtime stopped"));
  EXPECT_TRUE(page.wait_for(1, [](const Json& item) { return item == R"({"t":"exit"})"; }));
  // The late runtime left no entry behind: this is the answer for an id that is not in the table.
  EXPECT_EQ(sessions->send("s", R"({"t":"x"})").error(), "the local runtime is not running");
}

}  // namespace
}  // namespace kestrin::local_runtime
