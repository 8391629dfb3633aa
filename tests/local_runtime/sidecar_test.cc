// The runtime process against the stand-in runtime beside this test: how it is started, what reaches the page,
// token answers, standard error, the line limit, its end on its own, and its stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "fs/paths.h"
#include "local_runtime/captured_log.h"
#include "local_runtime/local_runs_support.h"
#include "local_runtime/policy.h"
#include "local_runtime/runtime_sidecar.h"
#include "process/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "util/handle.h"

namespace kestrin::local_runtime {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::eventually;
using testing::process_alive;

constexpr const char* kToken = "tok-7f3a";
constexpr std::uint64_t kChannel = 4;

bool is_exit(const Json& item) { return item == R"({"t":"exit"})"; }

class SidecarTest : public ::testing::Test {
 protected:
  SidecarTest() : env_("KESTRIN_STANDIN_TOKEN", kToken) {}
  // The I/O of a stopped runtime goes on for a moment; the page it delivers to goes with the test.
  ~SidecarTest() override { gate_->close(); }

  std::unique_ptr<RuntimeProcess> start(TokenSource tokens = [] { return std::optional<std::string>(kToken); }) {
    auto command = locate_runtime();
    EXPECT_TRUE(command) << command.error();
    auto runtime = RuntimeProcess::start({*command, "https://gw.example", "/login/bin:/usr/bin:/bin",
                                          core::Channel(kChannel, 1, page_), std::move(tokens), gate_, loop_});
    EXPECT_TRUE(runtime) << runtime.error();
    return std::move(*runtime);
  }
  /// A runtime delivering to a page of the test's own (channel 1, no gateway, no tokens) through `gate`, which
  /// the test closes before that page goes.
  std::unique_ptr<RuntimeProcess> start_for(platform::ChannelSink& page, std::shared_ptr<DeliveryGate> gate) {
    auto command = locate_runtime();
    EXPECT_TRUE(command) << command.error();
    auto runtime = RuntimeProcess::start(
        {*command, "", "/usr/bin:/bin", core::Channel(1, 1, page), nullptr, std::move(gate), loop_});
    EXPECT_TRUE(runtime) << runtime.error();
    return runtime ? std::move(*runtime) : nullptr;
  }
  /// Sends a message and waits for the first page item that satisfies `match`.
  Json ask(RuntimeProcess& runtime, const Json& message, const std::function<bool(const Json&)>& match) {
    EXPECT_TRUE(runtime.send_line(message.dump()));
    auto item = page_.wait_for(kChannel, match);
    EXPECT_TRUE(item) << "no answer to " << message.dump();
    return item.value_or(Json());
  }
  /// The page item that is a JSON message of type `type`, parsed.
  static std::function<bool(const Json&)> of_type(std::string type) {
    return [type](const Json& item) {
      auto message = Json::parse(item.get<std::string>(), nullptr, false);
      return message.is_object() && message.value("t", "") == type;
    };
  }
  Json parsed(const Json& item) { return Json::parse(item.get<std::string>()); }
  std::size_t exits() {
    auto items = page_.items(kChannel);
    return std::count_if(items.begin(), items.end(), is_exit);
  }

  testing::ScopedEnv env_;
  testing::RecordingChannels page_;
  std::shared_ptr<DeliveryGate> gate_ = std::make_shared<DeliveryGate>();
  std::shared_ptr<io::EventLoop> loop_ = io::EventLoop::start().value();  // goes first, with what it holds
};

TEST(GatewayAddress, IsTheOriginOfTheServerAddress) {
  struct Case {
    const char* server_url;
    const char* gateway;
  };
  const Case cases[] = {
      {"https://api.kestrin.example/v1/base?x=1#y", "https://api.kestrin.example"},
      {"https://api.kestrin.example:8443/v1", "https://api.kestrin.example:8443"},
      {"https://api.kestrin.example:443/", "https://api.kestrin.example"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTPS://User:pw@API.Kestrin.Example", "https://api.kestrin.example"},
      {"data:text/plain,x", "null"},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway_address(c.server_url), c.gateway) << c.server_url;
}

TEST_F(SidecarTest, RuntimeStartsBesideTheHostWithItsArgumentsPathAndGateway) {
  auto command = locate_runtime();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, util::executable_path().value().parent_path() / "kestrin-runtime");
  auto runtime = start();
  auto env = parsed(ask(*runtime, {{"t", "test.env"}}, of_type("env")));
  EXPECT_EQ(env["args"], Json({"agent", "serve", "--stdio"}));
  EXPECT_EQ(env["path"], "/login/bin:/usr/bin:/bin");
  EXPECT_EQ(env["gateway"], "https://gw.example");
  EXPECT_EQ(env["pid"], runtime->pid());
}

TEST_F(SidecarTest, TokenRequestsAreAnsweredOnTheInputAndNeverReachThePage) {
  bool signed_in = true;
  auto runtime = start([&]() -> std::optional<std::string> {
    if (signed_in) return kToken;
    return std::nullopt;
  });
  struct Case {
    Json request;
    bool signed_in;
    std::string answer;  // as the runtime read it, the token text replaced by <expected>
  };
  // A request line as the runtime prints it.
  auto printed = [](std::string line) { return Json{{"t", "test.print"}, {"text", std::move(line)}}; };
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const Case cases[] = {
      {{{"t", "test.token-request"}, {"id", 7}}, true, R"({"id":7,"t":"host.token","token":"<expected>"})"},
      {{{"t", "test.token-request"}}, true, R"({"id":null,"t":"host.token","token":"<expected>"})"},
      {{{"t", "test.token-request"}, {"id", {{"z", 1}, {"a", "x"}}}},
       true,
       R"({"id":{"a":"x","z":1},"t":"host.token","token":"<expected>"})"},
      {{{"t", "test.token-request"}, {"id", "r-2"}}, false, R"({"id":"r-2","t":"host.token","token":null})"},
      // Nested too deep to be kept: the request is still answered, and the host does not recurse that deep.
      {printed(R"({"t":"host.token-request","id":)" + deep + "}"), true,
       R"({"id":null,"t":"host.token","token":"<expected>"})"},
      {printed(R"({"t":"host.token-request","id":5,"x":)" + deep + "}"), true,
       R"({"id":5,"t":"host.token","token":"<expected>"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump().substr(0, 80));
    signed_in = c.signed_in;
    auto before = page_.items(kChannel).size();
    ASSERT_TRUE(runtime->send_line(c.request.dump()));
    // The next item, whatever earlier cases left.
    ASSERT_TRUE(eventually([&] { return page_.items(kChannel).size() > before; }));
    auto answer = page_.items(kChannel)[before];
    ASSERT_TRUE(of_type("token-answer")(answer)) << answer.dump().substr(0, 200);
    EXPECT_EQ(parsed(answer)["line"], c.answer);
    // The page saw the answer report and nothing of the request.
    for (const auto& item : page_.items(kChannel)) EXPECT_FALSE(of_type("host.token-request")(item)) << item;
    EXPECT_EQ(page_.items(kChannel).size(), before + 1);
  }
}

TEST_F(SidecarTest, OtherLinesReachThePageUnchanged) {
  auto runtime = start();
  const std::string lines[] = {
      R"({"t":"host.other","x":1})",
      R"({"t": "host.token-request")",  // looks like a request but does not parse
      R"(["host.token-request"])",     "plain text with \"host. in it", R"({ "b" : 2 , "a" : 1 })", "",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(runtime->send_line(Json({{"t", "test.print"}, {"text", line}}).dump()));
    EXPECT_TRUE(page_.wait_for(kChannel, [&](const Json& item) { return item == line; }));
  }
  // A carriage return before the line feed is not part of the line.
  ASSERT_TRUE(runtime->send_line(Json({{"t", "test.print"}, {"text", "crlf\r"}}).dump()));
  EXPECT_TRUE(page_.wait_for(kChannel, [](const Json& item) { return item == "crlf"; }));
}

TEST_F(SidecarTest, LinesOverTheLimitAreDroppedAndTheNextOnesStillArrive) {
  auto runtime = start();
  for (std::size_t size : {kMaxLineBytes + 1, kMaxLineBytes + 5'000'000, kMaxLineBytes})
    ASSERT_TRUE(runtime->send_line(Json({{"t", "test.line"}, {"size", size}}).dump()));
  ASSERT_TRUE(runtime->send_line(R"({"t":"after"})"));
  ASSERT_TRUE(page_.wait_for(kChannel, [](const Json& item) { return item == R"({"t":"after"})"; }, 60s));
  auto items = page_.items(kChannel);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].get_ref<const std::string&>().size(), kMaxLineBytes);
}

TEST_F(SidecarTest, StandardErrorGoesToTheLogOnlyOneEntryPerLineWithoutTokens) {
  auto& log = testing::CapturedLog::of("local-runtime");
  log.clear();
  auto runtime = start();
  ask(*runtime, {{"t", "test.token-request"}, {"id", 1}}, of_type("token-answer"));
  for (std::string text :
       {std::string("first"), std::string("second\nthird"), std::string("leaked ") + kToken + " twice " + kToken})
    ASSERT_TRUE(runtime->send_line(Json({{"t", "test.stderr"}, {"text", text}}).dump()));
  ASSERT_TRUE(eventually([&] { return log.messages().size() >= 4; }, 10s));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"first", "second", "third", "leaked [token] twice [token]"}));
  runtime->stop();
  ASSERT_TRUE(page_.wait_for(kChannel, is_exit));
  for (const auto& item : page_.items(kChannel)) EXPECT_EQ(item.get<std::string>().find("first"), std::string::npos);
}

TEST_F(SidecarTest, OutputEndsWithOneExitMessage) {
  struct Case {
    const char* label;
    Json message;
  };
  const Case cases[] = {
      {"the runtime exits", {{"t", "test.exit"}, {"status", 3}}},
      {"a line is not UTF-8", {{"t", "test.invalid-utf8"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::RecordingChannels page;
    auto gate = std::make_shared<DeliveryGate>();
    std::shared_ptr<void> close_gate(nullptr, [&](void*) { gate->close(); });
    auto runtime = start_for(page, gate);
    ASSERT_TRUE(runtime);
    pid_t pid = runtime->pid();
    ASSERT_TRUE(runtime->send_line(c.message.dump()));
    ASSERT_TRUE(page.wait_for(1, is_exit));
    std::this_thread::sleep_for(100ms);  // nothing else follows
    auto items = page.items(1);
    EXPECT_EQ(std::count_if(items.begin(), items.end(), is_exit), 1);
    EXPECT_TRUE(is_exit(items.back()));
    if (c.message["t"] == "test.exit") {
      // Reaped at once, without waiting for its session to close; then nothing takes input any more.
      EXPECT_TRUE(eventually([&] { return !testing::process_exists(pid); }, 10s));
      EXPECT_TRUE(eventually([&] { return !runtime->send_line(R"({"t":"late"})"); }, 10s));
    }
  }
}

TEST_F(SidecarTest, StopKillsTheRuntimeAndWhatItStartedAndTheExitStillArrives) {
  auto runtime = start();
  pid_t pid = runtime->pid();
  pid_t grandchild = parsed(ask(*runtime, {{"t", "test.spawn"}}, of_type("spawned")))["pid"];
  ASSERT_TRUE(process_alive(grandchild));
  runtime->stop();
  EXPECT_FALSE(runtime->send_line(R"({"t":"too late"})"));
  EXPECT_TRUE(page_.wait_for(kChannel, is_exit));
  EXPECT_TRUE(eventually([&] { return !testing::process_exists(pid) && !process_alive(grandchild); }, 10s));
  runtime.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exits(), 1u);
}

TEST_F(SidecarTest, AGonePageDoesNotStopTheRuntime) {
  auto runtime = start();
  page_.stop_accepting();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(runtime->send_line(R"({"t":"into the void"})"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(process_alive(runtime->pid()));
  EXPECT_TRUE(runtime->send_line(R"({"t":"still here"})"));
}

TEST_F(SidecarTest, ARuntimeThatClosesItsInputRefusesFurtherMessages) {
  auto runtime = start();
  ASSERT_TRUE(runtime->send_line(R"({"t":"test.close-input"})"));
  ASSERT_TRUE(page_.wait_for(kChannel, of_type("tick")));
  EXPECT_TRUE(eventually([&] { return !runtime->send_line(R"({"t":"x"})"); }, 10s));
  EXPECT_TRUE(process_alive(runtime->pid()));  // it runs on until its session ends
}

// The three kinds of process a runtime may leave behind (test.spawn-tree of the stand-in).
struct Tree {
  std::vector<std::pair<std::string, pid_t>> members;
  explicit Tree(const Json& reported) {
    for (const char* kind : {"plain", "setsid", "orphan"}) members.emplace_back(kind, reported[kind].get<pid_t>());
  }
  /// Expects every member to end; kills whatever is left so that a failing run leaves nothing behind.
  void expect_ended() const {
    for (const auto& [kind, pid] : members) {
      EXPECT_TRUE(eventually([pid = pid] { return !process_alive(pid); }, 10s)) << kind << " child outlived it";
      ::kill(pid, SIGKILL);
    }
  }
};

// Whatever the runtime started ends with it, a child in a session of its own and an orphan too: when its
// session stops it, and when it exits by itself.
TEST_F(SidecarTest, EverythingTheRuntimeStartedEndsWhenItIsStopped) {
  auto runtime = start();
  const Tree tree(parsed(ask(*runtime, {{"t", "test.spawn-tree"}}, of_type("tree"))));
  for (const auto& [kind, pid] : tree.members) ASSERT_TRUE(process_alive(pid)) << kind;
  runtime->stop();
  tree.expect_ended();
}

TEST_F(SidecarTest, EverythingTheRuntimeStartedEndsWhenItExits) {
  auto runtime = start();
  const Tree tree(parsed(ask(*runtime, {{"t", "test.spawn-tree"}}, of_type("tree"))));
  pid_t pid = runtime->pid();
  ASSERT_TRUE(runtime->send_line(R"({"t":"test.exit","status":0})"));
  EXPECT_TRUE(page_.wait_for(kChannel, is_exit));
  EXPECT_TRUE(eventually([&] { return !testing::process_exists(pid); }, 10s));
  tree.expect_ended();
}

// A page that falls behind after its first line: the sink asks the producer to pause until the page catches up.
class PageFallingBehind final : public platform::ChannelSink {
 public:
  std::uint64_t current_page() const override { return 1; }
  bool send_json(std::uint64_t, std::uint64_t, const nlohmann::ordered_json&) override {
    std::scoped_lock guard(lock_);
    ++items_;
    return true;
  }
  bool send_bytes(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) override { return false; }
  bool pause_if_full(std::uint64_t, std::uint64_t, std::function<void()> on_room) override {
    std::scoped_lock guard(lock_);
    if (caught_up_) return false;
    on_room_ = std::move(on_room);
    return true;
  }
  std::size_t items() {
    std::scoped_lock guard(lock_);
    return items_;
  }
  void catch_up() {
    std::function<void()> on_room;
    {
      std::scoped_lock guard(lock_);
      caught_up_ = true;
      on_room = std::exchange(on_room_, nullptr);
    }
    if (on_room) on_room();
  }

 private:
  std::mutex lock_;
  std::size_t items_ = 0;
  bool caught_up_ = false;
  std::function<void()> on_room_;
};

// While the page is behind on the runtime's channel its output is not read (the runtime waits on its full
// pipe, the loop does not); once the page catches up every line arrives.
TEST_F(SidecarTest, APageThatFallsBehindPausesTheOutputAndLosesNothing) {
  PageFallingBehind page;
  auto gate = std::make_shared<DeliveryGate>();
  std::shared_ptr<void> close_gate(nullptr, [&](void*) { gate->close(); });
  auto runtime = start_for(page, gate);
  ASSERT_TRUE(runtime);
  constexpr int kLines = 8;  // 1 MiB each: far more than a pipe holds
  for (int i = 0; i < kLines; ++i)
    ASSERT_TRUE(runtime->send_line(Json({{"t", "test.line"}, {"size", 1 << 20}}).dump()));
  ASSERT_TRUE(eventually([&] { return page.items() >= 1; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(page.items(), 1u) << "the output was read on while the page was behind";
  page.catch_up();
  EXPECT_TRUE(eventually([&] { return page.items() == kLines; }, 20s)) << page.items();
}

// A runtime that prints and exits while the page is behind: its pipe's hang-up does not get its last lines read
// past the pause; they and the exit message arrive once the page catches up.
TEST_F(SidecarTest, ARuntimeEndingWhileThePageIsBehindWaitsForThePage) {
  PageFallingBehind page;
  auto gate = std::make_shared<DeliveryGate>();
  std::shared_ptr<void> close_gate(nullptr, [&](void*) { gate->close(); });
  auto runtime = start_for(page, gate);
  ASSERT_TRUE(runtime);
  const pid_t pid = runtime->pid();
  ASSERT_TRUE(runtime->send_line(R"({"t":"test.print","text":"first"})"));
  ASSERT_TRUE(eventually([&] { return page.items() == 1; }, 10s));
  for (const char* text : {"second", "third"})
    ASSERT_TRUE(runtime->send_line(Json({{"t", "test.print"}, {"text", text}}).dump()));
  ASSERT_TRUE(runtime->send_line(R"({"t":"test.exit","status":0})"));
  ASSERT_TRUE(eventually([&] { return !testing::process_exists(pid); }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(page.items(), 1u) << "lines were read past the pause";
  page.catch_up();
  EXPECT_TRUE(eventually([&] { return page.items() == 4; }, 10s)) << page.items();  // two lines and the exit
}

// Every runtime's pipes and end are watched by the one I/O loop: more runtimes start no thread, and each is
// still answered.
TEST_F(SidecarTest, MoreRuntimesStartNoThread) {
  auto first = start();
  ask(*first, {{"t", "test.env"}}, of_type("env"));
  const auto threads = testing::thread_count();
  std::vector<std::unique_ptr<RuntimeProcess>> more;
  for (int i = 0; i < 3; ++i) more.push_back(start());
  EXPECT_LE(testing::thread_count(), threads);
  for (auto& runtime : more) ASSERT_TRUE(runtime->send_line(R"({"t":"test.token-request","id":1})"));
  EXPECT_TRUE(eventually([&] {
    auto items = page_.items(kChannel);
    return std::count_if(items.begin(), items.end(), of_type("token-answer")) == 3;
  }));
}

// The host's end takes the runtime's whole tree with it, whether the host exits (SIGTERM runs the normal exit)
// or is killed outright: the desktop driver beside the stand-in is the host.
TEST(RuntimeOfAnEndedHost, EndsWithEverythingItStarted) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(::strsignal(signal));
    testing::TempDir home;
    int to_host[2], from_host[2];
    ASSERT_EQ(::pipe2(to_host, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_host, O_CLOEXEC), 0);
    util::Fd host_in(to_host[1]), host_out(from_host[0]);
    const std::string h = home.path().string();
    auto driver = util::start_child({
        .argv = {(util::executable_path().value().parent_path() / "kestrin-driver").string()},
        .environment = util::environment_with({{"HOME", h},
                                               {"XDG_DATA_HOME", h + "/data"},
                                               {"XDG_CONFIG_HOME", h + "/config"},
                                               {"XDG_STATE_HOME", h + "/state"},
                                               {"XDG_CACHE_HOME", h + "/cache"}}),
        .in = util::ChildStdio::from_fd(to_host[0]),
        .out = util::ChildStdio::from_fd(from_host[1]),
        .err = util::ChildStdio::dev_null(),
    });
    ::close(to_host[0]);
    ::close(from_host[1]);
    ASSERT_TRUE(driver) << driver.error().message();
    FILE* out = ::fdopen(host_out.release(), "r");
    std::shared_ptr<FILE> close_out(out, std::fclose);
    auto say = [&](const std::string& line) {
      ASSERT_GT(::write(host_in.get(), (line + "\n").data(), line.size() + 1), 0);
    };
    auto read_until = [&](const std::function<bool(const Json&)>& match) -> std::optional<Json> {
      char* text = nullptr;
      std::size_t size = 0;
      while (::getline(&text, &size, out) > 0) {
        auto line = Json::parse(text, nullptr, false);
        if (match(line)) {
          std::free(text);
          return line;
        }
      }
      std::free(text);
      return std::nullopt;
    };
    say(R"({"id": 1, "cmd": "local_runtime_open", "args": {"id": "s", "onMessage": "__CHANNEL__:9"}})");
    ASSERT_TRUE(read_until([](const Json& line) { return line.value("id", 0) == 1; }));
    say(R"({"id": 2, "cmd": "local_runtime_send", "args": {"id": "s", "line": "{\"t\":\"test.spawn-tree\"}"}})");
    auto reported = read_until([](const Json& line) { return line.contains("channel"); });
    ASSERT_TRUE(reported);
    const Tree tree(Json::parse((*reported)["json"].get<std::string>()));
    for (const auto& [kind, pid] : tree.members) ASSERT_TRUE(process_alive(pid)) << kind;

    ::kill(driver->pid(), signal);
    (void)driver->wait();
    tree.expect_ended();
  }
}

}  // namespace
}  // namespace kestrin::local_runtime
