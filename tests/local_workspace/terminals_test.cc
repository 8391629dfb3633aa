// Terminals on real pseudo-terminals with /bin/sh as the user's shell, through the commands as the page calls
// them and, for the acknowledgement window, through the registry with a short stall limit.
#include "support/processes.h"
#include "local_workspace/terminals.h"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "local_workspace/workspace_fixture.h"
#include "util/base64.h"

namespace kestrin::local_workspace {
namespace {

using core::Json;
using testing::eventually;

class TerminalsTest : public WorkspaceTest {
 protected:
  static void SetUpTestSuite() { ::setenv("SHELL", "/bin/sh", 1); }

  static std::string channel(int n) { return "__CHANNEL__:" + std::to_string(n); }

  Json open(const std::optional<std::string>& name, const std::string& view, int channel_number,
            Json extra = Json::object()) {
    Json args{{"cols", 80}, {"rows", 24}, {"viewId", view}, {"onOutput", channel(channel_number)}};
    if (name) args["name"] = *name;
    for (auto& [key, value] : extra.items()) args[key] = value;
    return ok("local_terminal_open", args);
  }
  Json open_failure(const std::optional<std::string>& name, const std::string& view, int channel_number) {
    Json args{{"cols", 80}, {"rows", 24}, {"viewId", view}, {"onOutput", channel(channel_number)}};
    if (name) args["name"] = *name;
    return failure("local_terminal_open", args);
  }
  void type(const std::string& name, const std::string& text) {
    EXPECT_EQ(ok("local_terminal_input", {{"name", name}, {"data", text}}), Json(nullptr));
  }

  /// The channel's items so far: the bytes concatenated, and its JSON items.
  struct Received {
    std::string bytes;
    std::vector<Json> items;
    std::size_t byte_messages = 0;
  };
  // Channel items are taken from the host as they come, so that long outputs are decoded once.
  Received received(int channel_number) {
    host_.run_pending();
    for (const auto& line : host_.take_lines()) {
      if (!line.contains("channel")) continue;
      auto& into = received_[line["channel"].get<int>()];
      if (line.contains("bytes")) {
        into.bytes += util::decode_standard(line["bytes"].get<std::string>()).value_or("");
        ++into.byte_messages;
      } else {
        into.items.push_back(line["json"]);
      }
    }
    return received_[channel_number];
  }
  std::map<int, Received> received_;
  bool saw(int channel_number, const std::string& text) {
    return eventually([&] { return received(channel_number).bytes.find(text) != std::string::npos; },
                      std::chrono::seconds(10));
  }
  Json wait_exit(int channel_number) {
    Json exit;
    eventually(
        [&] {
          for (const auto& item : received(channel_number).items) {
            if (item.value("type", "") == "exit") exit = item;
          }
          return !exit.is_null();
        },
        std::chrono::seconds(10));
    return exit;
  }
  Json names() {
    Json list = ok("local_terminal_list", Json::object());
    Json out = Json::array();
    for (const auto& entry : list) out.push_back(entry["name"]);
    return out;
  }
};

using testing::process_alive;

TEST_F(TerminalsTest, NamesFollowTheRuleAndTheFirstFreeNumber) {
  const std::string rule = "A terminal's name is 1-32 of a-z, 0-9 and -: ";
  for (const std::string& bad : std::vector<std::string>{"Build", std::string(33, 'a'), "", "a_b", "é"})
    EXPECT_EQ(open_failure(bad, "v", 1), error(400, "bad_request", rule + bad)) << bad;

  EXPECT_EQ(open("1", "v", 1)["name"], "1");
  EXPECT_EQ(open("3", "v", 2)["name"], "3");
  EXPECT_EQ(open(std::nullopt, "v", 3), (Json{{"name", "2"}, {"persistent", true}}));
  EXPECT_EQ(open(std::string(32, 'z'), "v", 4)["name"], std::string(32, 'z'));
  EXPECT_EQ(open(std::nullopt, "v", 5)["name"], "4");
  EXPECT_EQ(open(std::nullopt, "v", 6)["name"], "5");
  EXPECT_EQ(open_failure(std::nullopt, "v", 7),
            error(409, "too_many_terminals", "At most 6 terminals (too_many_terminals)"));
  // Attaching to a running terminal is not a new one.
  EXPECT_EQ(open("3", "w", 8)["name"], "3");
  EXPECT_EQ(names(), Json::array({"1", "3", "2", std::string(32, 'z'), "4", "5"}));

  // A name is free again once its terminal has ended.
  type("1", "exit 0\n");
  EXPECT_FALSE(wait_exit(1).is_null());
  EXPECT_EQ(open(std::nullopt, "v", 9)["name"], "1");
}

TEST_F(TerminalsTest, OpenRejectsABadFolderAndAnUnapprovedRoot) {
  write(at("file.txt"), "x");
  Json args{{"cols", 80}, {"rows", 24}, {"viewId", "v"}, {"onOutput", channel(1)}};
  args["cwd"] = at("file.txt");
  EXPECT_EQ(failure("local_terminal_open", args), error(400, "bad_request", at("file.txt") + " is not a folder"));
  args["cwd"] = at("missing");
  EXPECT_EQ(failure("local_terminal_open", args)["status"], 404);
  args.erase("cwd");
  args["root"] = outside_;
  EXPECT_EQ(failure("local_terminal_open", args)["status"], 403);
}

TEST_F(TerminalsTest, ShellStartsInTheFolderWithTheTerminalEnvironment) {
  std::filesystem::create_directories(at("sub"));
  open("t", "v", 1, {{"cwd", at("sub")}});
  type("t", "echo \"[$TERM|$COLORTERM|$TERM_PROGRAM|$(pwd)]\"\n");
  EXPECT_TRUE(saw(1, "[xterm-256color|truecolor|Kestrin|" + at("sub") + "]"));
  EXPECT_EQ(ok("local_terminal_list", Json::object()),
            Json::array({{{"name", "t"}, {"alive", true}, {"attached", 1}, {"cwd", at("sub")}}}));
}

TEST_F(TerminalsTest, SecondViewGetsTheScrollbackThenLiveOutput) {
  open("build-1", "a", 1);
  type("build-1", "echo replay-$((40+2))\n");
  ASSERT_TRUE(saw(1, "replay-42"));
  EXPECT_EQ(open("build-1", "b", 2), (Json{{"name", "build-1"}, {"persistent", true}}));
  ASSERT_TRUE(eventually([&] { return received(2).byte_messages > 0; }, std::chrono::seconds(10)));
  const auto replay = received(2);
  EXPECT_EQ(replay.byte_messages, 1u) << "the scrollback is one message";
  EXPECT_NE(replay.bytes.find("replay-42"), std::string::npos);
  // The replay is what the first view had been sent when the second attached (the shell's prompt may still
  // have been on its way).
  ASSERT_TRUE(eventually([&] { return received(1).bytes.size() >= replay.bytes.size(); }, std::chrono::seconds(10)));
  EXPECT_EQ(received(1).bytes.substr(0, replay.bytes.size()), replay.bytes);
  type("build-1", "echo live-$((1+1))\n");
  EXPECT_TRUE(saw(1, "live-2"));
  EXPECT_TRUE(saw(2, "live-2"));
}

TEST_F(TerminalsTest, AtMostFourViewsAndASameIdReplacesItsView) {
  for (int view = 0; view < 4; ++view) open("t", "v" + std::to_string(view), 1 + view);
  EXPECT_EQ(open_failure("t", "v4", 5), error(409, "too_many_sockets", "Terminal t is open in 4 places"));
  open("t", "v2", 6);
  EXPECT_EQ(ok("local_terminal_list", Json::object())[0]["attached"], 4);
  type("t", "echo after-$((2*3))\n");
  EXPECT_TRUE(saw(6, "after-6"));
  EXPECT_EQ(received(3).bytes.find("after-6"), std::string::npos) << "the replaced view's channel is dropped";
  EXPECT_EQ(ok("local_terminal_detach", {{"name", "t"}, {"viewId", "v0"}}), Json(nullptr));
  EXPECT_EQ(ok("local_terminal_list", Json::object())[0]["attached"], 3);
}

TEST_F(TerminalsTest, ExitCodeReachesEveryViewAndTheTerminalIsGone) {
  open("t", "a", 1);
  open("t", "b", 2);
  type("t", "exit 3\n");
  EXPECT_EQ(wait_exit(1), (Json{{"type", "exit"}, {"code", 3}}));
  EXPECT_EQ(wait_exit(2), (Json{{"type", "exit"}, {"code", 3}}));
  EXPECT_TRUE(eventually([&] { return names().empty(); }));
  EXPECT_EQ(failure("local_terminal_input", {{"name", "t"}, {"data", "x"}}),
            error(404, "not_found", "terminal t not found"));
}

TEST_F(TerminalsTest, InputLimitAndUnknownTerminals) {
  open("t", "a", 1);
  EXPECT_EQ(failure("local_terminal_input", {{"name", "t"}, {"data", std::string(65'537, 'x')}}),
            error(400, "bad_request", "Input is limited to 64 KiB a message"));
  EXPECT_EQ(ok("local_terminal_input", {{"name", "t"}, {"data", std::string(65'536, 'x')}}), Json(nullptr));

  const auto missing = error(404, "not_found", "terminal nope not found");
  EXPECT_EQ(failure("local_terminal_close", {{"name", "nope"}}), missing);
  EXPECT_EQ(failure("local_terminal_resize", {{"name", "nope"}, {"cols", 10}, {"rows", 10}}), missing);
  EXPECT_EQ(failure("local_terminal_input", {{"name", "nope"}, {"data", "x"}}), missing);
  EXPECT_EQ(ok("local_terminal_ack", {{"name", "nope"}, {"viewId", "v"}, {"bytes", 10}}), Json(nullptr));
  EXPECT_EQ(ok("local_terminal_detach", {{"name", "nope"}, {"viewId", "v"}}), Json(nullptr));
}

TEST_F(TerminalsTest, SizesAreClamped) {
  open("t", "a", 1, {{"cols", 0}, {"rows", 5000}});
  type("t", "stty size\n");
  EXPECT_TRUE(saw(1, "1000 1\r\n"));
  EXPECT_EQ(ok("local_terminal_resize", {{"name", "t"}, {"cols", 132}, {"rows", 0}}), Json(nullptr));
  type("t", "stty size\n");
  EXPECT_TRUE(saw(1, "1 132\r\n"));
}

// Closing ends the shell and what it started in the background; the views learn it without a code.
TEST_F(TerminalsTest, CloseEndsTheShellAndItsChildren) {
  open("t", "a", 1);
  type("t", "sleep 300 & echo \"job=$!=\"\n");
  ASSERT_TRUE(saw(1, "=\r\n"));
  std::smatch match;
  const auto text = received(1).bytes;
  ASSERT_TRUE(std::regex_search(text, match, std::regex("job=([0-9]+)=\r\n")));
  const pid_t job = std::stoi(match[1]);
  ASSERT_TRUE(process_alive(job));
  EXPECT_EQ(ok("local_terminal_close", {{"name", "t"}}), Json(nullptr));
  EXPECT_EQ(wait_exit(1), (Json{{"type", "exit"}, {"code", nullptr}}));
  EXPECT_TRUE(eventually([&] { return !process_alive(job); }, std::chrono::seconds(5)));
  EXPECT_TRUE(names().empty());
}

TEST_F(TerminalsTest, ClosingLocalSessionsEndsEveryTerminal) {
  open("a", "v", 1);
  open("b", "v", 2);
  host_.host().close_local_sessions();
  EXPECT_EQ(wait_exit(1), (Json{{"type", "exit"}, {"code", nullptr}}));
  EXPECT_EQ(wait_exit(2), (Json{{"type", "exit"}, {"code", nullptr}}));
  EXPECT_TRUE(names().empty());
}

// A view that never acknowledges gets at most the window (plus the read in flight), holds the shell back until
// the stall limit, is then dropped, and the view that acknowledges sees everything.
TEST_F(TerminalsTest, SilentViewIsBoundedThenDroppedWhileTheOtherContinues) {
  Terminals terminals(Terminals::Options{.stall_limit = std::chrono::milliseconds(1500)});
  auto root = check_root(*host_.app().folders, root_);
  ASSERT_TRUE(root);
  auto& sink = host_.shell();
  const auto page = sink.current_page();
  auto view = [&](const std::string& id, int channel_number) {
    return terminals.open(
        *root, TerminalOpenRequest{"big", std::nullopt, 80, 24, id, core::Channel(channel_number, page, sink)});
  };
  ASSERT_TRUE(view("silent", 1));
  ASSERT_TRUE(view("reader", 2));
  std::atomic<int> written_state = 0;  // 1 written, 2 refused
  terminals.input(*root, "big", "head -c 6000000 /dev/zero | tr '\\0' x; echo; echo ALL-$((6*7))\n",
                  [&](Result<void> written) { written_state = written ? 1 : 2; });
  const auto started = std::chrono::steady_clock::now();
  std::size_t max_silent = 0;
  const bool finished = eventually(
      [&] {
        const auto reader = received(2);
        terminals.ack(*root, "big", "reader", reader.bytes.size());
        max_silent = std::max(max_silent, received(1).bytes.size());
        return reader.bytes.find("ALL-42") != std::string::npos;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(finished);
  EXPECT_EQ(written_state, 1);
  EXPECT_LE(max_silent, kUnacknowledgedWindow + kTerminalReadBytes);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500))
      << "the silent view held the shell back until it stalled";
  EXPECT_EQ(terminals.list(*root)[0]["attached"], 1);
}

// A page whose queue is full: every send waits until the page takes items again, as the page bridge makes a
// worker thread wait.
class FullPage : public platform::ChannelSink {
 public:
  std::uint64_t current_page() const override { return 1; }
  bool send_json(std::uint64_t, std::uint64_t, const nlohmann::ordered_json&) override { return wait(); }
  bool send_bytes(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) override { return wait(); }
  bool sender_waits() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }
  void fill() {
    std::lock_guard lock(mutex_);
    full_ = true;
  }
  void drain() {
    std::lock_guard lock(mutex_);
    full_ = false;
    drained_.notify_all();
  }

 private:
  bool wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    drained_.wait(lock, [&] { return !full_; });
    --waiting_;
    return true;
  }
  std::mutex mutex_;
  std::condition_variable drained_;
  bool full_ = true;
  int waiting_ = 0;
};

// While the output of a terminal waits for a full page, the calls the main thread makes for that terminal
// (acknowledge, attach another view, detach, list) still return: the main thread is what drains the page.
TEST_F(TerminalsTest, CallsForATerminalReturnWhileItsOutputWaitsForAFullPage) {
  Terminals terminals;
  auto root = check_root(*host_.app().folders, root_);
  ASSERT_TRUE(root);
  // The page outlives the terminal's threads, as the shell does in the application: it is never destroyed.
  static FullPage* const full_page = new FullPage;
  FullPage& page = *full_page;
  page.drain();  // the first view's replay (the shell may have printed its prompt already) goes through
  auto view = [&](const std::string& id, int channel_number) {
    return terminals.open(*root, TerminalOpenRequest{"t", std::nullopt, 80, 24, id, core::Channel(channel_number, 1, page)});
  };
  ASSERT_TRUE(view("first", 1));
  page.fill();
  terminals.input(*root, "t", "echo hello\n", [](Result<void>) {});
  ASSERT_TRUE(eventually([&] { return page.sender_waits(); }, std::chrono::seconds(10)));

  auto calls = std::async(std::launch::async, [&] {
    terminals.ack(*root, "t", "first", 10);
    EXPECT_TRUE(view("second", 2));
    terminals.detach(*root, "t", "second");
    return terminals.list(*root);
  });
  const bool returned = calls.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  page.drain();
  ASSERT_TRUE(returned) << "a call for the terminal waited for the page";
  EXPECT_EQ(calls.get()[0]["attached"], 1);
  terminals.close_all();
}

// The page belongs to the shell, which outlives the terminals but not their threads: ending the terminals
// waits for a send that is on its way, so nothing reaches the page once they are gone.
TEST_F(TerminalsTest, EndingTheTerminalsWaitsForTheSendOnItsWay) {
  auto terminals = std::make_unique<Terminals>();
  auto root = check_root(*host_.app().folders, root_);
  ASSERT_TRUE(root);
  static FullPage* const full_page = new FullPage;
  FullPage& page = *full_page;
  page.drain();
  ASSERT_TRUE(terminals->open(*root, TerminalOpenRequest{"t", std::nullopt, 80, 24, "v", core::Channel(1, 1, page)}));
  page.fill();
  terminals->input(*root, "t", "echo hello\n", [](Result<void>) {});
  ASSERT_TRUE(eventually([&] { return page.sender_waits(); }, std::chrono::seconds(10)));

  auto ended = std::async(std::launch::async, [&] { terminals.reset(); });
  const bool returned_early = ended.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  page.drain();
  ended.get();
  EXPECT_FALSE(returned_early) << "the terminals ended while a send to the page was on its way";
  EXPECT_FALSE(page.sender_waits());
}

}  // namespace
}  // namespace kestrin::local_workspace
