/*
 * Starts real programs through start_child and checks what they see, how their end is reported and
 * what is left behind. Most tests hand the write end of a Pipe to a ChildSpec, start the child,
 * drop the parent's own write end and read what was printed. That order matters, because a read to
 * the end blocks while any copy of the write end is open. Some tests change signal handling or the
 * environment of the test process itself, which later children would inherit. Effects that take a
 * moment, such as a background job dying, are polled with eventually.
 */
#include "process/child_process.h"
#include "support/processes.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fs/paths.h"
#include "support/eventually.h"
#include "support/files.h"
#include "util/handle.h"

namespace kestrin::util {
namespace {

using testing::eventually;

// Both ends are close-on-exec, so a child gets only the end its ChildSpec passes on. The
// constructor uses EXPECT because the ASSERT macros cannot return from a constructor.
struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = Fd(fds[0]);
    write = Fd(fds[1]);
  }
};

// Everything the child writes to the pipe until it closes its end.
std::string read_all(Pipe& pipe) {
  // The parent's copy has to go first: read returns 0 only once no write end is open, so keeping
  // it would make the loop wait forever.
  pipe.write.reset();
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe.read.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Running and not a zombie (an orphan's zombie waits for an init that may not reap it).
using testing::process_alive;

// Finds the "name:" line in the text of /proc/<pid>/status and returns its value without the
// leading blanks, or an empty string if there is no such line. Matching the colon too keeps a name
// from matching a longer one that starts with it.
std::string status_field(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name + ":")) {
      auto value = line.substr(name.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  }
  return "";
}

TEST(ChildProcess, RunsWithArgumentsEnvironmentFolderAndPipes) {
  testing::TempDir folder;
  Pipe out, err;
  ChildSpec spec;
  // After the -c script the next argument becomes $0, here "sh", so "a b" is $1. Its space shows
  // that arguments arrive unsplit.
  spec.argv = {"sh", "-c", "printf '%s|%s|' \"$1\" \"$GREETING\"; pwd; echo oops >&2; exit 3", "sh", "a b"};
  spec.environment = environment_with({{"GREETING", "hello"}});
  spec.cwd = folder.path();
  spec.out = ChildStdio::from_fd(out.write.get());
  spec.err = ChildStdio::from_fd(err.write.get());
  auto child = start_child(spec);
  ASSERT_TRUE(child) << child.error().message();
  // The shell reports the real folder, so links in the temporary path are resolved before
  // comparing.
  EXPECT_EQ(read_all(out), "a b|hello|" + std::filesystem::canonical(folder.path()).string() + "\n");
  // Reading out to its end before err works because "oops" fits the pipe's buffer. A child that
  // filled err would block with out still open, and both sides would wait.
  EXPECT_EQ(read_all(err), "oops\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  // The exit code comes first, the signal second.
  EXPECT_EQ(*status, (ExitStatus{3, 0}));
  EXPECT_EQ(child->wait(), status) << "a second wait returns the same status";
}

TEST(ChildProcess, StartFailuresNameTheCall) {
  testing::TempDir folder;
  const auto not_executable = folder.path() / "script";
  // A file made by ofstream has no execute bit, so execve refuses it with EACCES.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  // Each failure must come back from start_child itself, as the name of the failing call and the
  // system's error text. An empty argv is reported like a program that is not found.
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    std::string message;
  } cases[] = {
      {{"/nonexistent/program"}, std::nullopt, "execve: No such file or directory"},
      {{"no-such-program-anywhere"}, std::nullopt, "execve: No such file or directory"},
      {{not_executable.string()}, std::nullopt, "execve: Permission denied"},
      {{"true"}, folder.path() / "missing", "chdir: No such file or directory"},
      {{"true"}, not_executable, "chdir: Not a directory"},
      {{}, std::nullopt, "execve: No such file or directory"},
  };
  for (const auto& c : cases) {
    ChildSpec spec;
    spec.argv = c.argv;
    spec.cwd = c.cwd;
    auto child = start_child(spec);
    ASSERT_FALSE(child) << c.message;
    EXPECT_EQ(child.error().message(), c.message);
  }
}

// The child starts clean whatever the host did to itself: its own session, default signal handling, nothing
// blocked, and no descriptor but 0, 1 and 2 (ls adds the one it reads the folder with).
TEST(ChildProcess, StartsInANewSessionWithCleanSignalsAndDescriptors) {
  Fd leaked(::open("/dev/null", O_RDONLY));  // not close-on-exec: must still not reach the child
  // dup2 leaves the copy without close-on-exec, and the high number shows that not just the lowest
  // descriptors are kept from the child.
  ASSERT_GE(::dup2(leaked.get(), 200), 0);
  Fd leaked_high(200);
  // Ignored signals and the blocked mask both survive execve, so the child would inherit these two
  // settings unless they are reset on its way.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t usr1, old_mask;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  // Both children start while the altered settings are in force. The old ones return before the
  // next ASSERT, whose early return would otherwise leave them to later tests.
  Pipe status_out, fds_out;
  ChildSpec status_spec{.argv = {"cat", "/proc/self/status"}};
  status_spec.out = ChildStdio::from_fd(status_out.write.get());
  auto status_child = start_child(status_spec);
  ChildSpec fds_spec{.argv = {"ls", "/proc/self/fd"}};
  fds_spec.out = ChildStdio::from_fd(fds_out.write.get());
  auto fds_child = start_child(fds_spec);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(status_child && fds_child);

  const auto status = read_all(status_out);
  // A session id and a group id equal to the child's own pid mean that it leads both.
  EXPECT_EQ(status_field(status, "NSsid"), std::to_string(status_child->pid()));
  EXPECT_EQ(status_field(status, "NSpgid"), std::to_string(status_child->pid()));
  // The masks are hexadecimal with signal n at bit n-1. On x86 an inherited SIGUSR1 (10) would
  // show as 200 in SigBlk and an inherited SIGPIPE (13) as 1000 in SigIgn.
  EXPECT_EQ(status_field(status, "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_field(status, "SigIgn"), "0000000000000000");
  std::set<std::string> fds;
  std::istringstream names(read_all(fds_out));
  for (std::string name; names >> name;) fds.insert(name);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST(ChildProcess, PseudoTerminalSlaveBecomesTheControllingTerminal) {
  int master_fd = -1, slave_fd = -1;
  ASSERT_EQ(::openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr), 0);
  Fd master(master_fd), slave(slave_fd);
  // /dev/tty opens only for a process with a controlling terminal, so the text reaching the master
  // shows that the slave became one.
  ChildSpec spec{.argv = {"sh", "-c", "echo via-tty > /dev/tty"}};
  spec.in = spec.out = spec.err = ChildStdio::from_fd(slave.get());
  spec.controlling_terminal = slave.get();
  auto child = start_child(spec);
  ASSERT_TRUE(child) << child.error().message();
  // Once no slave descriptor is open, read on the master fails with EIO, which ends the loop
  // below. The parent's copy would keep it waiting.
  slave.reset();
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(master.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  // The terminal's output processing turns the newline into \r\n.
  EXPECT_EQ(text, "via-tty\r\n");
  EXPECT_EQ(child->wait(), (ExitStatus{0, 0}));
}

// A shell with job control puts a background job into a group of its own: ending the child, or the child
// exiting, must still end the job, and nothing is left as a zombie of ours.
TEST(ChildProcess, EndingOrExitingTakesTheWholeSessionAlong) {
  for (const bool exits_by_itself : {false, true}) {
    Pipe out;
    // "set -m" turns on job control in a shell that is not interactive, and $! is the pid of the
    // background job.
    ChildSpec spec{
        .argv = {"sh", "-c",
                 exits_by_itself ? "set -m; sleep 300 & echo $!; exit 5" : "set -m; sleep 300 & echo $!; wait"}};
    spec.out = ChildStdio::from_fd(out.write.get());
    auto child = start_child(spec);
    ASSERT_TRUE(child);
    out.write.reset();
    char buffer[32] = {};
    // The job holds the write end too, so reading to the end would last as long as its sleep. One
    // read gets the pid line, and the spare byte keeps the buffer terminated for atoi.
    ASSERT_GT(::read(out.read.get(), buffer, sizeof buffer - 1), 0);
    const pid_t job = std::atoi(buffer);
    const pid_t leader = child->pid();
    ASSERT_TRUE(process_alive(job));
    if (exits_by_itself) {
      EXPECT_EQ(child->wait(), (ExitStatus{5, 0}));
    } else {
      // Nothing calls kill or wait in this branch: destroying the moved Child at the closing brace
      // has to end the session.
      Child ended = std::move(*child);
    }
    EXPECT_TRUE(eventually([&] { return !process_alive(job); }, std::chrono::seconds(5))) << "job outlived its shell";
    // A zombie keeps its /proc entry, so only a missing entry shows that the leader was reaped.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(leader)); },
                           std::chrono::seconds(5)))
        << "the shell was not reaped";
  }
}

TEST(ChildProcess, KillReportsTheSignalAndIsHarmlessAfterTheEnd) {
  ChildSpec spec{.argv = {"sleep", "300"}};
  auto child = start_child(spec);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->try_wait(), std::nullopt);
  child->kill();
  EXPECT_EQ(child->wait(), (ExitStatus{std::nullopt, SIGKILL}));
  // The process is already reaped and its pid may belong to another, so this call must do nothing
  // and leave the kept status as it was.
  child->kill();
  EXPECT_EQ(child->try_wait(), (ExitStatus{std::nullopt, SIGKILL}));
}

// The parent-death signal belongs to the host: a child started from a thread that has ended keeps running,
// and a killed host takes its children along.
TEST(ChildProcess, ChildrenFollowTheHostNotTheCallingThread) {
  // The initial error is a placeholder that the thread overwrites; join makes the result visible
  // here.
  SysResult<Child> child = std::unexpected(SysError{});
  std::thread([&] { child = start_child(ChildSpec{.argv = {"sleep", "300"}}); }).join();
  ASSERT_TRUE(child);
  // Linux sends the parent-death signal when the creating thread ends, not the whole process. The
  // pause gives such a signal time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(process_alive(child->pid()));

  Pipe out;
  // The helper is looked up beside the test's own executable, so both have to be built into the
  // same folder.
  ChildSpec host{.argv = {(executable_path()->parent_path() / "child_process_helper").string()}};
  host.out = ChildStdio::from_fd(out.write.get());
  auto helper = start_child(host);
  ASSERT_TRUE(helper) << helper.error().message();
  out.write.reset();
  char buffer[32] = {};
  ASSERT_GT(::read(out.read.get(), buffer, sizeof buffer - 1), 0);
  const pid_t grandchild = std::atoi(buffer);
  ASSERT_TRUE(process_alive(grandchild));
  ::kill(helper->pid(), SIGKILL);
  // SIGKILL leaves the helper no chance to clean up, so its child has to end without any help from
  // it.
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }, std::chrono::seconds(5)));
}

TEST(ChildProcess, EnvironmentWithReplacesAndAdds) {
  ::setenv("KESTRIN_TEST_KEEP", "kept", 1);
  ::setenv("KESTRIN_TEST_REPLACE", "old", 1);
  const auto environment = environment_with({{"KESTRIN_TEST_REPLACE", "new"}, {"KESTRIN_TEST_ADD", "added"}});
  // Checking that the old entry is absent matters as much as finding the new one, since an
  // environment can hold the same name twice.
  const std::set<std::string> entries(environment.begin(), environment.end());
  EXPECT_TRUE(entries.contains("KESTRIN_TEST_KEEP=kept"));
  EXPECT_TRUE(entries.contains("KESTRIN_TEST_REPLACE=new"));
  EXPECT_FALSE(entries.contains("KESTRIN_TEST_REPLACE=old"));
  EXPECT_TRUE(entries.contains("KESTRIN_TEST_ADD=added"));
}

TEST(ChildProcess, UserShellPrefersAnExistingShellVariable) {
  testing::TempDir folder;
  const auto fake_shell = folder.path() / "myshell";
  // Empty and not executable, yet accepted: a regular file is enough for user_shell.
  std::ofstream(fake_shell) << "";
  const char* saved = std::getenv("SHELL");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string restore = saved ? saved : "";
  ::setenv("SHELL", fake_shell.c_str(), 1);
  EXPECT_EQ(user_shell(), fake_shell.string());
  // Unusable values fall back to the account's shell, or /bin/sh; either way an existing file.
  for (const std::string& value : std::vector<std::string>{"", "/nonexistent/zsh", folder.path().string()}) {
    ::setenv("SHELL", value.c_str(), 1);
    const auto shell = user_shell();
    EXPECT_NE(shell, value);
    EXPECT_TRUE(std::filesystem::is_regular_file(shell)) << shell;
  }
  ::unsetenv("SHELL");
  // An unset variable is a separate case from the empty one in the loop.
  EXPECT_TRUE(std::filesystem::is_regular_file(user_shell()));
  // If SHELL was not set at the start, the unsetenv above has already restored that state.
  if (saved) ::setenv("SHELL", restore.c_str(), 1);
}

}  // namespace
}  // namespace kestrin::util
