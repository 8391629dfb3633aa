// The driver as a program: what the page would receive, byte for byte, and how it ends.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/run_process.h"
#include "support/test_host.h"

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

  void send(const std::string& line) { ASSERT_EQ(::write(in_, (line + "\n").data(), line.size() + 1), ssize_t(line.size() + 1)); }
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
  void kill(int signal) { ::kill(child_, signal); }
  /// Waits for the driver to end; its wait status.
  int wait() {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) written_.append(buffer, static_cast<std::size_t>(n));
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
  EXPECT_TRUE(driver.wait_for("{\"id\":2,\"ok\":true,\"result\":{\"path\":\"" + root + "\",\"entries\":[{\"name\":\"src\",\"path\":\"" +
                              root + "/src\",\"type\":\"directory\",\"size\":0,\"mtime\":"))
      << driver.written();
  driver.send(R"({"id":3,"cmd":"auth_state"})");
  EXPECT_TRUE(driver.wait_for(R"({"id":3,"ok":true,"result":{"status":"signed-out"}})")) << driver.written();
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

}  // namespace
}  // namespace kestrin::testing
