#pragma once
// The one way the host starts a child process. Every fork happens on one spawner thread that lives as long as
// the host, so that the child's parent-death signal (SIGKILL) stays tied to the host rather than to whichever
// thread asked. The child leads a new session (and so its own process group), optionally with a pseudo-terminal
// slave as its controlling terminal, starts with default signal dispositions and an empty mask, and keeps only
// the descriptors it was given as 0, 1 and 2. An exec failure comes back as the caller's error value.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/sys_error.h"

namespace kestrin::util {

/// Where one of the child's standard descriptors comes from.
struct ChildStdio {
  enum class Kind : std::uint8_t { DevNull, Inherit, Fd };
  Kind kind = Kind::DevNull;
  int fd = -1;  // with Kind::Fd: borrowed, the caller keeps it and may close it once start_child returned

  /// "/dev/null".
  static ChildStdio dev_null() { return {}; }
  /// The host's own descriptor of the same number.
  static ChildStdio inherit() { return {Kind::Inherit, -1}; }
  /// A descriptor of the caller (a pipe end, a pseudo-terminal slave, a file).
  static ChildStdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

/// What to start and how.
struct ChildSpec {
  /// argv[0] is the program: a path, or a bare name looked up in the PATH of the child's environment.
  std::vector<std::string> argv;
  /// The child's whole environment as NAME=value; none: the host's environment.
  std::optional<std::vector<std::string>> environment;
  /// The working folder; none: the host's.
  std::optional<std::filesystem::path> cwd;
  /// An open folder (O_PATH will do) to work in instead of `cwd`, entered with fchdir: the folder that was
  /// checked, whatever its path names by the time the child starts. Stays owned by the caller.
  int cwd_fd = -1;
  ChildStdio in, out, err;
  /// A pseudo-terminal slave to make the child's controlling terminal (-1: none).
  int controlling_terminal = -1;
};

/// How a child ended.
struct ExitStatus {
  std::optional<int> code;  // the exit code when it exited
  int signal = 0;           // the signal that ended it, 0 when it exited
  bool operator==(const ExitStatus&) const = default;
};

/// A started child. Ending the handle kills the child's process group and the rest of its session with
/// SIGKILL and reaps the child (in the background when it does not go at once). wait() and kill() may be
/// called from different threads.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  /// The child's process id, which is also its process group and session id (0: no child).
  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }

  /// Blocks until the child has exited. What it left running in its session is then killed, so that nothing
  /// it started outlives it, and it is reaped. Every later call returns the same status.
  SysResult<ExitStatus> wait();
  /// The status when the child has exited (reaping it as wait() does), none while it runs.
  std::optional<ExitStatus> try_wait();
  /// Sends SIGKILL to the child's process group and to every other process of its session. Harmless after the
  /// child was reaped.
  void kill();

 private:
  friend SysResult<Child> start_child(const ChildSpec& spec);
  explicit Child(pid_t pid) : pid_(pid), state_(std::make_unique<State>()) {}
  struct State {
    std::mutex mutex;  // guards reaped/status; held while signalling so a reaped pid is never signalled
    bool reaped = false;
    ExitStatus status;
  };
  void reap_locked(int raw_status);
  void end();

  pid_t pid_ = 0;
  std::unique_ptr<State> state_;
};

/// Starts a child as described. Errors name the failing call: "execve: No such file or directory",
/// "chdir: Not a directory", "fork: Resource temporarily unavailable".
SysResult<Child> start_child(const ChildSpec& spec);

/// The host's environment with `overrides` set (added or replaced), as NAME=value entries.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides);

/// The shell to start for the user: SHELL when it is set, non-empty and names an existing file; otherwise the
/// account's login shell from the password database when that exists; otherwise "/bin/sh".
std::string user_shell();

}  // namespace kestrin::util
