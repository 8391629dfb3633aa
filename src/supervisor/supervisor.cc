// Started by the host (util::start_child) as the parent of PID, its one child, which it forked before this
// program began. SIGTERM, SIGHUP or SIGINT means the host asks for the end, or died (SIGTERM is the
// parent-death signal); the host blocked those signals and SIGCHLD before the exec, so none is lost. When PID
// exits, this program exits as PID did.
//
// kestrin-supervisor PID: the subreaper of PID's tree (Ending::Tree). Every process PID starts, setsid and
// double-fork ones included, stays below this process: an orphan is re-parented here, not to init. The whole
// tree is killed when PID exits or the end is asked for, and nothing is left when this program exits.
//
// kestrin-supervisor --hang-up PID: PID is a terminal's shell (Ending::HangUp) and standard input the
// terminal's master. Asked to end, it hangs the shell up and kills the shell's process group if the shell is
// still there after a grace; what the shell started is the shell's. Holding the master, it keeps the terminal
// from ending under a shell that has not yet taken the hang-up (a shell that reads the end of its terminal
// first exits without passing the hang-up to its jobs).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

// The parent of every live process, from /proc/<pid>/stat.
std::multimap<pid_t, pid_t> children_by_parent() {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) continue;
    buffer[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold spaces and ')', so parse after the last ')'.
    const char* close = std::strrchr(buffer, ')');
    char state = 0;
    int parent = 0;
    if (!close || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) continue;
    children.emplace(parent, static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
  }
  ::closedir(proc);
  return children;
}

// Sends SIGKILL to every descendant in one pass, so that none is left running to start others in their place.
void kill_descendants() {
  const auto children = children_by_parent();
  std::vector<pid_t> pending{::getpid()};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      ::kill(it->second, SIGKILL);
      pending.push_back(it->second);
    }
  }
}

// Kills the tree until no child is left. A process forked while a pass ran is the child of a killed one, so it
// is re-parented here and found by the next pass.
void end_tree() {
  for (;;) {
    kill_descendants();
    int status = 0;
    if (::waitpid(-1, &status, 0) < 0 && errno == ECHILD) return;
  }
}

[[noreturn]] void exit_as(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// Reaps what has ended; exits as the program when it has ended, after `then`.
template <typename Then>
void reap(pid_t program, Then then) {
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended == program) {
      then();
      exit_as(status);
    }
    if (ended < 0 && errno == ECHILD) exit_as(W_EXITCODE(127, 0));
    if (ended <= 0) return;
  }
}

constexpr timespec kHangUpGrace{1, 0};

[[noreturn]] void hang_up(pid_t shell, const sigset_t& awaited) {
  // As the kernel hangs up a terminal's session leader; SIGCONT lets a stopped shell take the hang-up.
  ::kill(shell, SIGHUP);
  ::kill(shell, SIGCONT);
  timespec now{}, deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kHangUpGrace.tv_sec;
  for (;;) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_nsec += 1'000'000'000;
      --left.tv_sec;
    }
    if (left.tv_sec < 0) break;
    siginfo_t info{};
    if (::sigtimedwait(&awaited, &info, &left) == SIGCHLD) reap(shell, [] {});
  }
  ::kill(-shell, SIGKILL);
  ::kill(shell, SIGKILL);
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == shell) exit_as(status);
    if (ended < 0 && errno != EINTR) exit_as(W_EXITCODE(0, SIGKILL));
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t awaited;
  ::sigemptyset(&awaited);
  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGCHLD}) ::sigaddset(&awaited, signal);
  ::sigprocmask(SIG_BLOCK, &awaited, nullptr);
  const bool terminal = argc == 3 && std::strcmp(argv[1], "--hang-up") == 0;
  if (argc != 2 && !terminal) {
    std::fputs("kestrin-supervisor is started by the Kestrin host\n", stderr);
    return 2;
  }
  if (!terminal) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t program = static_cast<pid_t>(std::strtol(argv[argc - 1], nullptr, 10));
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&awaited, &info);
    if (signal < 0) continue;
    if (signal != SIGCHLD && terminal) hang_up(program, awaited);
    if (signal != SIGCHLD) {
      end_tree();
      exit_as(W_EXITCODE(0, SIGKILL));
    }
    // Under Ending::Tree the program's end ends the rest.
    reap(program, [&] {
      if (!terminal) end_tree();
    });
  }
}
