// kestrin-supervisor PID: started by the host (util::start_child with Ending::Tree) as the leader of a new
// session and the subreaper of PID, its one child, which it forked before this program began. Every process
// PID starts, setsid and double-fork ones included, stays below this process: an orphan is re-parented here,
// not to init. The whole tree is killed when PID exits (this program then exits as PID did), when SIGTERM,
// SIGHUP or SIGINT arrives (the host asks, or the host died: SIGTERM is the parent-death signal), and nothing
// is left when it exits. The host blocked those signals and SIGCHLD before the exec, so none is lost.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
    char path[64];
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

}  // namespace

int main(int argc, char** argv) {
  sigset_t awaited;
  ::sigemptyset(&awaited);
  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGCHLD}) ::sigaddset(&awaited, signal);
  ::sigprocmask(SIG_BLOCK, &awaited, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (argc != 2) {
    std::fputs("kestrin-supervisor is started by the Kestrin host\n", stderr);
    return 2;
  }
  const pid_t program = static_cast<pid_t>(std::strtol(argv[1], nullptr, 10));
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&awaited, &info);
    if (signal < 0) continue;
    if (signal != SIGCHLD) {
      end_tree();
      exit_as(W_EXITCODE(0, SIGKILL));
    }
    // Reap what has ended; the program's end ends the rest.
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended == program) {
        end_tree();
        exit_as(status);
      }
      if (ended < 0 && errno == ECHILD) exit_as(W_EXITCODE(127, 0));
      if (ended <= 0) break;
    }
  }
}
