// The driver as a program: what the page would receive, byte for byte, and how it ends.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/processes.h"
#include "support/run_process.h"
#include "support/test_host.h"
#include "url/base64.h"

namespace kestrin::testing {
namespace {

// A running driver: lines in, everything it writes (lines and logs) collected from one pipe.
class DriverProcess {
 public:
  DriverProcess() {
    int input[2], output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      ::dup2(output[1], 2);
      ::close(input[1]);
      ::close(output[0]);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
      std::string program = built_program("kestrin-driver").string();
      ::execl(program.c_str(), program.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  ~DriverProcess() {
    if (in_ >= 0) ::close(in_);
    if (child_ > 0) wait();
    if (out_ >= 0) ::close(out_);
  }

  void send(const std::string& line) { send_raw(line + "\n"); }
  void send_raw(const std::string& text) { ASSERT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size())); }
  /// Ends the driver's input.
  void close_input() {
    ::close(in_);
    in_ = -1;
  }
  /// Reads until `text` has been written (true) or 10 s have passed.
  bool wait_for(const std::string& text) {
    for (int turns = 0; turns < 1000 && written_.find(text) == std::string::npos; ++turns) {
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      written_.append(buffer, static_cast<std::size_t>(n));
    }
    return written_.find(text) != std::string::npos;
  }
  /// Reads whatever the driver writes within about `ms` milliseconds.
  void read_for(int ms) {
    for (int turn = 0; turn < ms / 10; ++turn) {
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return;
      written_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  void kill(int signal) { ::kill(child_, signal); }
  /// Waits for the driver to end; its wait status.
  int wait() {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;)
      written_.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
    return status;
  }
  const std::string& written() const { return written_; }

 private:
  pid_t child_ = -1;
  int in_ = -1, out_ = -1;
  std::string written_;
};

// Results reach the page with their members in the order the page's code is written against, not sorted.
TEST(Driver, ResultsKeepTheirMemberOrderOnTheWire) {
  TempHome home;
  auto folder = home.path() / "project";
  std::filesystem::create_directories(folder / "src");
  const std::string root = folder.string();
  DriverProcess driver;
  driver.send("{\"control\":\"pick-folder\",\"path\":\"" + root + "\"}");
  driver.send(R"({"id":1,"cmd":"local_folder_pick"})");
  const std::string folder_members =
      "{\"path\":\"" + root + "\",\"name\":\"project\",\"approvalMode\":\"manual\",\"lastUsedAt\":";
  EXPECT_TRUE(driver.wait_for("{\"id\":1,\"ok\":true,\"result\":" + folder_members)) << driver.written();
  driver.send(R"({"id":2,"cmd":"local_fs_tree","args":{"root":")" + root + R"(","path":")" + root + "\"}}");
  EXPECT_TRUE(driver.wait_for("{\"id\":2,\"ok\":true,\"result\":{\"path\":\"" + root +
                              "\",\"entries\":[{\"name\":\"src\",\"path\":\"" + root +
                              "/src\",\"type\":\"directory\",\"size\":0,\"mtime\":"))
      << driver.written();
  driver.send(R"({"id":3,"cmd":"auth_state"})");
  EXPECT_TRUE(driver.wait_for(R"({"id":3,"ok":true,"result":{"status":"signed-out"}})")) << driver.written();
}

// A line the driver cannot act on gets an error line, never silence, and the driver goes on.
TEST(Driver, MalformedLinesAreAnsweredWithAnError) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json", "invalid request line"},
      {"[1,2]", "invalid request line"},
      {R"({"control":"spin"})", "unknown control: spin"},
      {R"({"control":7})", "invalid control line: \"control\" must be a string"},
      {R"({"control":"menu-activate"})", "menu-activate needs an \"id\" string"},
      {R"({"id":4})", "missing cmd"},
  };
  DriverProcess driver;
  for (const auto& c : cases) {
    driver.send(c.line);
    nlohmann::ordered_json expected = {
        {"id", c.line == R"({"id":4})" ? nlohmann::ordered_json(4) : nlohmann::ordered_json()},
        {"ok", false},
        {"error", c.error}};
    EXPECT_TRUE(driver.wait_for(expected.dump())) << c.line << "\n" << driver.written();
  }
  driver.send(R"({"id":9,"cmd":"auth_state"})");
  EXPECT_TRUE(driver.wait_for(R"({"id":9,"ok":true,"result":{"status":"signed-out"}})")) << driver.written();
}

// The parsed notice keeps one value of a member given twice; the call's text still makes it a decoding error.
TEST(Driver, ANoticeMemberGivenTwiceIsRefused) {
  struct Case {
    std::string notice;
    std::string error;  // empty: accepted
  };
  const std::string refused = "invalid args `notice` for command `notify_run`: duplicate field ";
  const std::vector<Case> cases = {
      {R"({"kind":"run-finished","threadId":"t1","threadId":"t2"})", refused + "`threadId`"},
      {R"({"kind":"bogus","kind":"run-failed","threadId":"t1"})", refused + "`kind`"},
      {R"({"kind":"run-failed","threadId":"t1","title":"a","detail":"b","title":null})", refused + "`title`"},
      {R"({"kind":"run-failed","threadId":"t1","detail":"a","detail":"b"})", refused + "`detail`"},
      // Members the notice does not read, and repeats one level further in, are not its members.
      {R"({"kind":"run-failed","threadId":"t1","extra":1,"extra":2})", ""},
      {R"({"kind":"run-failed","threadId":"t1","extra":{"kind":1,"kind":2}})", ""},
  };
  DriverProcess driver;
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    driver.send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"notify_run\",\"args\":{\"notice\":" + c.notice + "}}");
    nlohmann::ordered_json expected = c.error.empty()
                                          ? nlohmann::ordered_json{{"id", id}, {"ok", true}, {"result", nullptr}}
                                          : nlohmann::ordered_json{{"id", id}, {"ok", false}, {"error", c.error}};
    EXPECT_TRUE(driver.wait_for(expected.dump())) << c.notice << "\n" << driver.written();
  }
  // Another argument's repeats are its own business.
  driver.send(
      R"({"id":"other","cmd":"notify_run","args":{"notice":{"kind":"run-failed","threadId":"t1"},"x":{"kind":1,"kind":2}}})");
  EXPECT_TRUE(driver.wait_for(R"({"id":"other","ok":true,"result":null})")) << driver.written();
}

// However deeply a line nests, the driver answers it and goes on.
TEST(Driver, DeeplyNestedLinesAreRefusedWithAnAnswer) {
  DriverProcess driver;
  const std::size_t depth = 100'000;
  driver.send("{\"id\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"cmd\":\"auth_state\"}");
  driver.send(R"({"id":2,"cmd":"auth_state","args":{"unused":)" + std::string(depth, '{') + "}}");
  driver.send(R"({"id":3,"cmd":"auth_state"})");
  EXPECT_TRUE(driver.wait_for(R"({"id":3,"ok":true,"result":{"status":"signed-out"}})")) << driver.written();
  const std::string refused = R"({"id":null,"ok":false,"error":"invalid request line: nested too deeply"})";
  auto first = driver.written().find(refused);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(driver.written().find(refused, first + 1), std::string::npos);
}

// Lines sent together are answered in their order, and the answers are not held back once the last of them
// has been handled, though the input stays open.
TEST(Driver, PipelinedLinesAreAnsweredInOrderWithoutWaitingForMoreInput) {
  TempHome home;
  DriverProcess driver;
  ASSERT_TRUE(driver.wait_for("{\"window\":\"created\"}"));
  std::string lines;
  std::vector<std::string> expected;
  for (int id = 0; id < 3'000; ++id) {
    switch (id % 4) {
      case 0:
        lines += "{\"id\":" + std::to_string(id) + ",\"cmd\":\"auth_state\"}\n";
        expected.push_back("{\"id\":" + std::to_string(id) + R"(,"ok":true,"result":{"status":"signed-out"}})");
        break;
      case 1:
        lines += "{\"id\":\"s" + std::to_string(id) + "\",\"cmd\":\"no_such_command\",\"args\":{\"a\":[1,2.5]}}\n";
        expected.push_back("{\"id\":\"s" + std::to_string(id) +
                           R"(","ok":false,"error":"Command no_such_command not allowed by ACL"})");
        break;
      case 2:
        lines += "[" + std::to_string(id) + "]\n";
        expected.push_back(R"({"id":null,"ok":false,"error":"invalid request line"})");
        break;
      default:
        lines += "{\"id\":{\"n\":" + std::to_string(id) + "},\"cmd\":\"update_pending\"}\n";
        expected.push_back("{\"id\":{\"n\":" + std::to_string(id) + R"(},"ok":true,"result":null})");
    }
  }
  driver.send_raw(lines);
  ASSERT_TRUE(driver.wait_for(expected.back())) << driver.written().substr(0, 2000);
  std::size_t at = 0;
  for (const auto& answer : expected) {
    at = driver.written().find(answer + "\n", at);
    ASSERT_NE(at, std::string::npos) << answer;
    at += answer.size();
  }
}

// A session logout, `kill` or Ctrl-C ends the driver through the exit step, like the end of its input.
TEST(Driver, EndSignalsRunTheExitStep) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    TempHome home;
    DriverProcess driver;
    ASSERT_TRUE(driver.wait_for("{\"window\":\"created\"}"));  // started: the signals are taken from here on
    driver.kill(signal);
    int status = driver.wait();
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(driver.written().find("exit: signal " + std::to_string(signal)), std::string::npos) << driver.written();
    EXPECT_NE(driver.written().find("exit: closing local sessions"), std::string::npos) << driver.written();
  }
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The end of input ends the driver through the exit step, once: a last line without its line feed is still
// handled, and nothing after an exit line is.
TEST(Driver, EndOfInputRunsTheExitStepOnce) {
  struct Case {
    const char* name;
    std::string input;
    bool answers_call;
  };
  const Case cases[] = {
      {"a last call without its line feed", R"({"id":"last","cmd":"auth_state"})", true},
      {"an exit without its line feed", R"({"control":"exit"})", false},
      {"a call after an exit", "{\"control\":\"exit\"}\n{\"id\":\"last\",\"cmd\":\"auth_state\"}\n", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TempHome home;
    DriverProcess driver;
    ASSERT_TRUE(driver.wait_for("{\"window\":\"created\"}"));
    driver.send_raw(test.input);
    driver.close_input();
    int status = driver.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << driver.written();
    EXPECT_EQ(driver.written().find(R"({"id":"last","ok":true)") != std::string::npos, test.answers_call)
        << driver.written();
    EXPECT_EQ(occurrences(driver.written(), "exit: closing local sessions"), 1u) << driver.written();
  }
}

// The bytes of channel `channel` written so far, decoded and concatenated.
std::string channel_bytes(const std::string& written, int channel) {
  std::string bytes;
  std::istringstream lines(written);
  for (std::string line; std::getline(lines, line);) {
    auto item = nlohmann::json::parse(line, nullptr, false);
    if (!item.is_object() || item.value("channel", -1) != channel || !item.contains("bytes")) continue;
    bytes += util::decode_standard(item["bytes"].get<std::string>()).value_or("");
  }
  return bytes;
}

// Terminal output arrives as byte lines a test can acknowledge, watcher batches as JSON lines, and the exit step
// ends the shell before the driver ends.
TEST(Driver, TerminalBytesAndWatcherBatchesOnChannelLines) {
  TempHome home;
  ::setenv("SHELL", "/bin/sh", 1);
  const auto folder = home.path() / "project";
  std::filesystem::create_directories(folder);
  const std::string root = std::filesystem::canonical(folder).string();
  DriverProcess driver;
  driver.send("{\"control\":\"pick-folder\",\"path\":\"" + root + "\"}");
  driver.send(R"({"id":1,"cmd":"local_folder_pick"})");
  ASSERT_TRUE(driver.wait_for("{\"id\":1,\"ok\":true")) << driver.written();

  const std::string at_root = R"("root":")" + root + "\"";
  driver.send(R"({"id":2,"cmd":"local_terminal_open","args":{)" + at_root +
              R"(,"name":"drv","cols":80,"rows":24,"viewId":"v","onOutput":"__CHANNEL__:7"}})");
  ASSERT_TRUE(driver.wait_for(R"({"id":2,"ok":true,"result":{"name":"drv","persistent":true}})")) << driver.written();
  driver.send(R"({"id":3,"cmd":"local_terminal_input","args":{)" + at_root +
              R"(,"name":"drv","data":"echo \"shell=$$=$((3*4))\"\n"}})");
  std::smatch match;
  std::string text;  // outlives the loop: `match` points into it
  for (int turn = 0; turn < 100; ++turn) {
    text = channel_bytes(driver.written(), 7);
    if (std::regex_search(text, match, std::regex("shell=([0-9]+)=12\r\n"))) break;
    driver.read_for(100);
  }
  ASSERT_FALSE(match.empty()) << driver.written();
  const pid_t shell = std::stoi(match[1]);
  const auto received = channel_bytes(driver.written(), 7).size();
  driver.send(R"({"id":4,"cmd":"local_terminal_ack","args":{)" + at_root + R"(,"name":"drv","viewId":"v","bytes":)" +
              std::to_string(received) + "}}");
  EXPECT_TRUE(driver.wait_for(R"({"id":4,"ok":true,"result":null})")) << driver.written();

  driver.send(R"({"id":5,"cmd":"local_watch_start","args":{"id":"w",)" + at_root + R"(,"onEvent":"__CHANNEL__:8"}})");
  ASSERT_TRUE(driver.wait_for(R"({"id":5,"ok":true,"result":null})")) << driver.written();
  std::ofstream(folder / "new.txt") << "x";
  EXPECT_TRUE(driver.wait_for(R"({"channel":8,"json":{"type":"files","events":[{"kind":"create","path":")" + root +
                              R"(/new.txt","isDir":false}]}})"))
      << driver.written();

  driver.send(R"({"control":"exit"})");
  EXPECT_EQ(driver.wait(), 0);
  EXPECT_NE(driver.written().find(R"({"channel":7,"json":{"type":"exit","code":null}})"), std::string::npos)
      << driver.written();
  // Gone, or a zombie waiting for an init that may not reap it. The hang-up reaches the shell through its
  // supervisor, which may still be passing it on as the driver ends.
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(shell); }, std::chrono::seconds(5)))
      << "the shell outlived the driver";
}

}  // namespace
}  // namespace kestrin::testing
