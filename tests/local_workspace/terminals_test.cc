// Terminals on real pseudo-terminals with /bin/sh as the user's shell, through the commands as the page calls
// them and, for the acknowledgement window, through the registry with a short stall limit.
#include "local_workspace/terminals.h"
#include "support/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "local_workspace/workspace_fixture.h"
#include "process/child_process.h"
#include "support/run_process.h"
#include "url/base64.h"
#include "util/handle.h"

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

// What a user starts in a terminal, typed as one line: a plain background job and two that the user detached
// on purpose. Each writes its pid to a file in the shell's folder.
constexpr const char* kStartJobs =
    "sh -c 'echo $$ > job.pid; exec sleep 300' & "
    "nohup sh -c 'echo $$ > nohup.pid; exec sleep 300' >/dev/null 2>&1 & "
    "setsid sh -c 'echo $$ > setsid.pid; exec sleep 300' </dev/null >/dev/null 2>&1 &\n";

struct Jobs {
  pid_t job = 0, nohup = 0, setsid = 0;
  /// Waits for the three pid files in `folder`.
  static std::optional<Jobs> started_in(const std::filesystem::path& folder) {
    Jobs jobs;
    const auto read_pid = [&](const char* file, pid_t& pid) {
      const auto text = testing::read_file(folder / file);
      if (!text.ends_with('\n')) return false;
      pid = std::stoi(text);
      return true;
    };
    if (!eventually(
            [&] {
              return read_pid("job.pid", jobs.job) && read_pid("nohup.pid", jobs.nohup) &&
                     read_pid("setsid.pid", jobs.setsid);
            },
            std::chrono::seconds(10)))
      return std::nullopt;
    return jobs;
  }
  /// Expects the job hung up and what was detached still running, then ends those.
  void expect_hung_up() const {
    EXPECT_TRUE(eventually([&] { return !process_alive(job); }, std::chrono::seconds(10))) << "the job outlived it";
    EXPECT_TRUE(process_alive(nohup)) << "a nohup job was ended";
    EXPECT_TRUE(process_alive(setsid)) << "a job in a session of its own was ended";
    for (pid_t pid : {job, nohup, setsid}) ::kill(pid, SIGKILL);
  }
};

// bash, which passes a hang-up on to its jobs (dash, the suite's shell, leaves them running, as in any terminal).
class HangUpTest : public TerminalsTest {
 protected:
  HangUpTest() { ::setenv("SHELL", "/bin/bash", 1); }
  ~HangUpTest() override { ::setenv("SHELL", "/bin/sh", 1); }
};

// Closing a terminal, or all of them, hangs its shell up as closing a terminal program's window does: the jobs
// end, what the user detached on purpose survives, and the views learn the end without a code.
TEST_F(HangUpTest, EndingATerminalHangsUpItsJobsButNotWhatWasDetached) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"closed", [&] { EXPECT_EQ(ok("local_terminal_close", {{"name", "closed"}}), Json(nullptr)); }},
      {"all", [&] { host_.host().close_local_sessions(); }},
  };
  int channel_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(at(c.name));
    open(c.name, "v", ++channel_number, {{"cwd", at(c.name)}});
    type(c.name, kStartJobs);
    auto jobs = Jobs::started_in(at(c.name));
    ASSERT_TRUE(jobs);
    c.end();
    EXPECT_EQ(wait_exit(channel_number), (Json{{"type", "exit"}, {"code", nullptr}}));
    jobs->expect_hung_up();
    EXPECT_TRUE(names().empty());
  }
}

// A shell that ignores the hang-up is killed after a short grace.
TEST_F(HangUpTest, AShellThatIgnoresTheHangUpIsKilled) {
  open("t", "a", 1);
  type("t", "trap '' HUP; echo \"shell=$$=\"\n");
  ASSERT_TRUE(saw(1, "=\r\n"));
  std::smatch match;
  const auto text = received(1).bytes;
  ASSERT_TRUE(std::regex_search(text, match, std::regex("shell=([0-9]+)=\r\n")));
  const pid_t shell = std::stoi(match[1]);
  EXPECT_EQ(ok("local_terminal_close", {{"name", "t"}}), Json(nullptr));
  EXPECT_EQ(wait_exit(1), (Json{{"type", "exit"}, {"code", nullptr}}));
  EXPECT_FALSE(process_alive(shell));
}

// The host killed outright hangs up its terminals all the same (the shell's parent-death signal is a hang-up,
// and the kernel hangs up the pseudo-terminal whose master died with the host). The desktop driver is the host;
// it shares this test's home, so the same folder is approved.
TEST_F(HangUpTest, AKilledHostHangsUpItsTerminals) {
  int to_host[2], from_host[2];
  ASSERT_EQ(::pipe2(to_host, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_host, O_CLOEXEC), 0);
  util::Fd host_in(to_host[1]), host_out(from_host[0]);
  auto driver = util::start_child({
      .argv = {testing::built_program("kestrin-driver").string()},
      .environment = util::environment_with({{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}),
      .in = util::ChildStdio::from_fd(to_host[0]),
      .out = util::ChildStdio::from_fd(from_host[1]),
      .err = util::ChildStdio::dev_null(),
  });
  ::close(to_host[0]);
  ::close(from_host[1]);
  ASSERT_TRUE(driver) << driver.error().message();
  std::shared_ptr<FILE> out(::fdopen(host_out.release(), "r"), std::fclose);
  const auto say = [&](const Json& line) {
    const std::string text = line.dump() + "\n";
    ASSERT_EQ(::write(host_in.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const auto answer = [&](int id) -> Json {
    char* text = nullptr;
    std::size_t size = 0;
    Json found;
    while (found.is_null() && ::getline(&text, &size, out.get()) > 0) {
      auto line = Json::parse(text, nullptr, false);
      if (!line.is_discarded() && line.value("id", 0) == id) found = line;
    }
    std::free(text);
    return found;
  };
  std::filesystem::create_directories(at("host"));
  say({{"id", 1},
       {"cmd", "local_terminal_open"},
       {"args",
        {{"root", root_},
         {"name", "t"},
         {"cwd", at("host")},
         {"cols", 80},
         {"rows", 24},
         {"viewId", "v"},
         {"onOutput", "__CHANNEL__:1"}}}});
  ASSERT_EQ(answer(1).value("ok", false), true);
  say({{"id", 2}, {"cmd", "local_terminal_input"}, {"args", {{"root", root_}, {"name", "t"}, {"data", kStartJobs}}}});
  auto jobs = Jobs::started_in(at("host"));
  ASSERT_TRUE(jobs);

  ::kill(driver->pid(), SIGKILL);
  (void)driver->wait();
  jobs->expect_hung_up();
}

// Every descriptor this process may have but `spare` is taken until the end of the scope (the limit is lowered
// for it).
class OutOfDescriptors {
 public:
  explicit OutOfDescriptors(std::size_t spare = 0) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit lowered{std::min<rlim_t>(saved_.rlim_cur, 512), saved_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (util::Fd fd; (fd = util::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));) fillers_.push_back(std::move(fd));
    fillers_.resize(fillers_.size() - std::min(spare, fillers_.size()));
  }
  ~OutOfDescriptors() {
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<util::Fd> fillers_;
};

// A host out of descriptors reports the failed call, never a missing folder; and a terminal needs none to be
// closed, so closing terminals is how the user gets some back.
TEST_F(TerminalsTest, OutOfDescriptorsTheFailureIsReportedAsItselfAndTerminalsStillClose) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer, built in with AddressSanitizer, checks a virtual call's object through a pipe of
  // its own, which cannot be made here: every virtual call would be reported.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  open("t", "v", 1);
  struct Case {
    const char* command;
    Json args;
    std::size_t spare;  // descriptors left: one lets the root be opened and fails the next open
  };
  const Json new_terminal{{"name", "new"}, {"cols", 80}, {"rows", 24}, {"viewId", "v"}, {"onOutput", channel(2)}};
  const Case opening_the_root[] = {
      {"local_workspace_open", Json::object(), 0},
      {"local_fs_read", {{"path", at("a.txt")}}, 0},
      {"local_terminal_open", new_terminal, 0},
      {"local_terminal_open", new_terminal, 1},
  };
  for (const auto& c : opening_the_root) {
    SCOPED_TRACE(std::string(c.command) + " with " + std::to_string(c.spare) + " spare");
    Json failed;
    {
      OutOfDescriptors exhausted(c.spare);
      failed = failure(c.command, c.args);
    }
    EXPECT_EQ(failed.value("status", 0), 500) << failed.dump();
    EXPECT_EQ(failed.value("code", ""), "internal");
    const std::string message = failed.value("message", "");
    EXPECT_TRUE(message.starts_with(root_ + ": ") && message.ends_with(": Too many open files")) << message;
  }
  {
    OutOfDescriptors exhausted;
    EXPECT_EQ(ok("local_terminal_resize", {{"name", "t"}, {"cols", 100}, {"rows", 30}}), Json(nullptr));
    EXPECT_EQ(names(), Json::array({"t"}));
    EXPECT_EQ(ok("local_terminal_close", {{"name", "t"}}), Json(nullptr));
    EXPECT_EQ(wait_exit(1), (Json{{"type", "exit"}, {"code", nullptr}}));
  }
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

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Terminals live on the host's I/O loop: opening as many as a root may have, and ending them, starts no thread.
TEST_F(TerminalsTest, TerminalsStartNoThreads) {
  Terminals terminals(host_.host().io());
  auto root = check_root(*host_.app().folders, root_);
  ASSERT_TRUE(root);
  const auto open_one = [&](int n) {
    const core::Channel output(n, host_.shell().current_page(), host_.shell());
    ASSERT_TRUE(terminals.open(*root, TerminalOpenRequest{std::nullopt, std::nullopt, 80, 24, "v", output}));
  };
  open_one(1);  // the first child also starts the spawner, which stays for the host's life
  const std::size_t threads = thread_count();
  for (int n = 2; n <= static_cast<int>(kTerminalsPerRoot); ++n) open_one(n);
  terminals.input(*root, "6", "echo six-$((3+3))\n", [](Result<void>) {});
  EXPECT_TRUE(saw(6, "six-6"));
  EXPECT_EQ(thread_count(), threads);
  terminals.close_all();
  for (int n = 1; n <= static_cast<int>(kTerminalsPerRoot); ++n) EXPECT_FALSE(wait_exit(n).is_null());
  EXPECT_EQ(thread_count(), threads);
}

// A view that never acknowledges gets at most the window (plus the read in flight), holds the shell back until
// the stall limit, is then dropped, and the view that acknowledges sees everything.
TEST_F(TerminalsTest, SilentViewIsBoundedThenDroppedWhileTheOtherContinues) {
  Terminals terminals(host_.host().io(), Terminals::Options{.stall_limit = std::chrono::milliseconds(1500)});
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
  Terminals terminals(host_.host().io());
  auto root = check_root(*host_.app().folders, root_);
  ASSERT_TRUE(root);
  // The page outlives the terminal's threads, as the shell does in the application: it is never destroyed.
  static FullPage* const full_page = new FullPage;
  FullPage& page = *full_page;
  page.drain();  // the first view's replay (the shell may have printed its prompt already) goes through
  auto view = [&](const std::string& id, int channel_number) {
    return terminals.open(*root,
                          TerminalOpenRequest{"t", std::nullopt, 80, 24, id, core::Channel(channel_number, 1, page)});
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
  auto terminals = std::make_unique<Terminals>(host_.host().io());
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
