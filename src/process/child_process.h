#pragma once
// The one way the host starts a child process. Every fork happens on one spawner thread that lives as long as
// the host, so that the child's parent-death signal stays tied to the host rather than to whichever thread
// asked. The child leads a new session (and so its own process group), optionally with a pseudo-terminal slave
// as its controlling terminal, starts with default signal dispositions and an empty mask, and keeps only the
// descriptors it was given as 0, 1 and 2. An exec failure comes back as the caller's error value.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/handle.h"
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

/// What a child owns and how it ends.
enum class Ending : std::uint8_t {
  /// Its process group and every other process of its session are killed with it (SIGKILL); the host's death
  /// kills the child itself.
  Session,
  /// A terminal's shell, ended like a terminal program's window: the host's death and kill() hang it up
  /// (SIGHUP), and a shell still there after a short grace is killed with its process group. Its jobs are the
  /// shell's to hang up; what the user detached on purpose (nohup, setsid, disown) survives. kestrin-supervisor
  /// does this as the shell's parent, holding the pseudo-terminal's master until the shell has gone, so that a
  /// shell never reads the end of a terminal the killed host closed before it took the hang-up.
  HangUp,
  /// Run under kestrin-supervisor (installed beside the host), a subreaper that ends the program's whole tree,
  /// setsid and double-fork descendants included, when the program exits, when asked (kill(), the handle's
  /// end) and when the host dies, even by SIGKILL.
  Tree,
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
  Ending ending = Ending::Session;
  /// With Ending::HangUp: the pseudo-terminal's master, held by the supervisor (borrowed, like `in`).
  int terminal_master = -1;
};

/// How a child ended.
struct ExitStatus {
  std::optional<int> code;  // the exit code when it exited
  int signal = 0;           // the signal that ended it, 0 when it exited
  bool operator==(const ExitStatus&) const = default;
};

class Child;
// Declared before Child, whose friend it is: a friend declaration cannot carry [[nodiscard]].
[[nodiscard]] SysResult<Child> start_child(const ChildSpec& spec);

/// A started child. Ending the handle ends the child as its Ending says and reaps it (in the background when it
/// does not go at once; io::EventLoop::adopt reaps it through the loop instead). wait() and kill() may be called
/// from different threads. Nothing here opens a descriptor but exit_descriptor() and, for Ending::Session, the
/// /proc walk of kill().
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  /// The program's process id (0: no child). Without a supervisor it is also its process group and session id.
  [[nodiscard]] pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }

  /// Blocks until the child has exited and reaps it; with Ending::Session what it left running in its session
  /// is killed first. Under a supervisor this is the program's status, once its tree has ended. Every later
  /// call returns the same status.
  [[nodiscard]] SysResult<ExitStatus> wait();
  /// The status when the child has exited (reaping it as wait() does), none while it runs.
  std::optional<ExitStatus> try_wait();
  /// Ends the child as its Ending says: SIGKILL to its session (Session), a hang-up with a grace (HangUp), the
  /// supervisor asked to end the tree (Tree). Harmless after the child was reaped.
  void kill();
  /// A descriptor (pidfd) that becomes readable when wait() would no longer block; an error once reaped.
  [[nodiscard]] SysResult<Fd> exit_descriptor() const;

  struct State {
    std::mutex mutex;  // guards reaped/status; held while signalling so a reaped pid is never signalled
    pid_t process = 0;
    Ending ending = Ending::Session;
    bool reaped = false;
    ExitStatus status;
  };

  /// Reaps the child as try_wait() does, for whoever waits for its end (the I/O loop, through the pidfd).
  /// Copies share the handle's state and may outlive it.
  class Reaper {
   public:
    [[nodiscard]] std::optional<ExitStatus> try_wait() const;
    /// As Child::exit_descriptor().
    [[nodiscard]] SysResult<Fd> exit_descriptor() const;

   private:
    friend class Child;
    friend void reap_in_background(Reaper reaper);
    explicit Reaper(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Reaper reaper() const { return Reaper(state_); }

 private:
  friend SysResult<Child> start_child(const ChildSpec& spec);
  Child(pid_t pid, pid_t process, Ending ending)
      : pid_(pid), process_(process), ending_(ending), state_(std::make_shared<State>()) {
    state_->process = process;
    state_->ending = ending;
  }
  void reap_locked(int raw_status);
  void signal_locked();
  void end();

  pid_t pid_ = 0;      // the program
  pid_t process_ = 0;  // the host's own child, waited for and signalled: the program or its supervisor
  Ending ending_ = Ending::Session;
  std::shared_ptr<State> state_;  // shared with the spawner, which may reap or end the child later
};

/// Takes over the reaping of children whose handle ended before they did: the host's I/O loop, which waits for
/// them through their pidfd. Without one (or when it declines) the spawner thread reaps them.
class LateReaper {
 public:
  virtual ~LateReaper() = default;
  /// Reaps the child `reaper` names once it has gone; false when it cannot take it.
  virtual bool reap_later(Child::Reaper reaper) = 0;
};

/// Makes `reaper` the one children are handed to while it lives (the last one set wins).
void set_late_reaper(std::weak_ptr<LateReaper> reaper);

/// Reaps the child `reaper` names on the spawner thread once it has gone (what a late reaper that ends hands back).
void reap_in_background(Child::Reaper reaper);

/// Starts a child as described. Errors name the failing call: "execve: No such file or directory",
/// "chdir: Not a directory", "fork: Resource temporarily unavailable"; a missing supervisor is
/// "execve(kestrin-supervisor): No such file or directory".
[[nodiscard]] SysResult<Child> start_child(const ChildSpec& spec);

/// The host's environment with `overrides` set (added or replaced), as NAME=value entries.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides);

/// The shell to start for the user: SHELL when it is set, non-empty and names an existing file; otherwise the
/// account's login shell from the password database when that exists; otherwise "/bin/sh".
std::string user_shell();

}  // namespace kestrin::util
