#include "util/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "util/handle.h"

extern char** environ;

namespace kestrin::util {
namespace {

// The calls the child can fail in, sent back by index: the child may only use async-signal-safe calls, so it
// writes two integers rather than text.
constexpr std::array<std::string_view, 8> kChildCalls = {"prctl", "setsid", "ioctl(TIOCSCTTY)", "fcntl",
                                                         "dup2",  "chdir",  "sigprocmask",      "execve"};
enum ChildCall : int { kPrctl, kSetsid, kIoctl, kFcntl, kDup2, kChdir, kSigprocmask, kExecve };

struct ChildFailure {
  int call;
  int code;
};

// Everything the child needs, built before the fork so that the child allocates nothing.
struct Prepared {
  std::string program;
  std::vector<std::string> argv_storage, env_storage;
  std::vector<char*> argv, envp;
  std::optional<std::string> cwd;
  int cwd_fd = -1;
  std::array<int, 3> stdio{};
  int controlling_terminal = -1;
  int error_fd = -1;
  pid_t parent = 0;
};

[[noreturn]] void child_fail(int error_fd, ChildCall call) {
  const ChildFailure failure{call, errno};
  [[maybe_unused]] auto written = ::write(error_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void child_main(const Prepared& p) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(p.error_fd, kPrctl);
  // The host may have died between the fork and the prctl; then nobody would ever kill this child.
  if (::getppid() != p.parent) ::_exit(127);
  if (::setsid() < 0) child_fail(p.error_fd, kSetsid);
  if (p.controlling_terminal >= 0 && ::ioctl(p.controlling_terminal, TIOCSCTTY, 0) < 0) child_fail(p.error_fd, kIoctl);
  // The spawner thread runs with every signal blocked, so no host handler can run here before this reset.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  // Lift the sources above 2 first so that one dup2 cannot overwrite the source of the next.
  std::array<int, 3> lifted{};
  for (int i = 0; i < 3; ++i) {
    lifted[i] = ::fcntl(p.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) child_fail(p.error_fd, kFcntl);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(lifted[i], i) < 0) child_fail(p.error_fd, kDup2);
  }
  if (p.cwd_fd >= 0 ? ::fchdir(p.cwd_fd) < 0 : p.cwd && ::chdir(p.cwd->c_str()) < 0) child_fail(p.error_fd, kChdir);
  // Everything above 2 closes at exec; the error pipe stays open until then to report an exec failure.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) {
      if (fd != p.error_fd) ::close(fd);
    }
  }
  sigset_t empty;
  ::sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) child_fail(p.error_fd, kSigprocmask);
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  child_fail(p.error_fd, kExecve);
}

ExitStatus decode_status(int raw) {
  if (WIFEXITED(raw)) return ExitStatus{WEXITSTATUS(raw), 0};
  if (WIFSIGNALED(raw)) return ExitStatus{std::nullopt, WTERMSIG(raw)};
  return ExitStatus{};
}

// The session id of a process from /proc/<pid>/stat, or -1; zombies count as gone.
pid_t live_session_of(const char* pid_text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char buffer[512];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return -1;
  buffer[n] = '\0';
  // "pid (comm) state ppid pgrp session ...": the name may hold spaces and ')', so parse after the last ')'.
  const char* close = std::strrchr(buffer, ')');
  if (!close) return -1;
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) return -1;
  if (state == 'Z' || state == 'X') return -1;
  return session;
}

// Kills every live process of session `session` but its leader. A shell with job control puts each job into
// a group of its own, so the leader's process group alone would leave them running. A few passes catch
// processes forked while the previous pass ran.
void kill_session_members(pid_t session) {
  for (int pass = 0; pass < 8; ++pass) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
      if (pid == session || live_session_of(entry->d_name) != session) continue;
      ::kill(pid, SIGKILL);
      found = true;
    }
    ::closedir(proc);
    if (!found) return;
  }
}

// The thread that does every fork and reaps children that did not end at once when their handle went.
class Spawner {
 public:
  static SysResult<Spawner*> instance() {
    // Never destroyed: a thread that starts or ends a child while the process exits must still find it.
    static auto* spawner = new Spawner;
    if (!spawner->thread_.joinable()) return std::unexpected(SysError{"pthread_create", EAGAIN});
    return spawner;
  }

  /// Forks on the spawner thread and runs child_main in the child; returns the child's pid.
  SysResult<pid_t> fork_child(const Prepared& prepared) {
    std::packaged_task<SysResult<pid_t>()> task([&prepared]() -> SysResult<pid_t> {
      const pid_t pid = ::fork();
      if (pid < 0) return std::unexpected(SysError::last("fork"));
      if (pid == 0) child_main(prepared);
      return pid;
    });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    wakeup_.notify_one();
    return result.get();
  }

  /// Reaps `pid` in the background.
  void reap_later(pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      to_reap_.push_back(pid);
    }
    wakeup_.notify_one();
  }

 private:
  Spawner() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // instance() reports the missing thread.
    }
  }
  ~Spawner() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wakeup_.notify_one();
    thread_.join();
  }

  void run() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (to_reap_.empty()) {
        wakeup_.wait(lock, [&] { return stopping_ || !jobs_.empty() || !to_reap_.empty(); });
      } else {
        wakeup_.wait_for(lock, std::chrono::milliseconds(10), [&] { return stopping_ || !jobs_.empty(); });
      }
      if (stopping_) return;
      while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
      }
      std::erase_if(to_reap_, [](pid_t pid) {
        int raw = 0;
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        return done == pid || (done < 0 && errno == ECHILD);
      });
    }
  }

  std::mutex mutex_;  // guards jobs_, to_reap_ and stopping_
  std::condition_variable wakeup_;
  std::deque<std::function<void()>> jobs_;
  std::vector<pid_t> to_reap_;
  bool stopping_ = false;
  std::thread thread_;
};

std::optional<std::string> find_in_path(const std::string& name, const std::vector<std::string>& environment) {
  std::string search = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) search = entry.substr(5);
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = search.find(':', start);
    std::string folder = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

SysResult<Fd> open_dev_null() {
  Fd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError::last("open"));
  return fd;
}

}  // namespace

SysResult<Child> start_child(const ChildSpec& spec) {
  if (spec.argv.empty() || spec.argv.front().empty()) return std::unexpected(SysError{"execve", ENOENT});
  Prepared p;
  p.env_storage = spec.environment ? *spec.environment : environment_with({});
  p.argv_storage = spec.argv;
  if (spec.argv.front().find('/') != std::string::npos) {
    p.program = spec.argv.front();
  } else {
    auto found = find_in_path(spec.argv.front(), p.env_storage);
    if (!found) return std::unexpected(SysError{"execve", ENOENT});
    p.program = std::move(*found);
  }
  for (auto& arg : p.argv_storage) p.argv.push_back(arg.data());
  p.argv.push_back(nullptr);
  for (auto& entry : p.env_storage) p.envp.push_back(entry.data());
  p.envp.push_back(nullptr);
  if (spec.cwd) p.cwd = spec.cwd->string();
  p.cwd_fd = spec.cwd_fd;

  Fd dev_null;
  const std::array<const ChildStdio*, 3> stdio = {&spec.in, &spec.out, &spec.err};
  for (int i = 0; i < 3; ++i) {
    switch (stdio[i]->kind) {
      case ChildStdio::Kind::Fd: p.stdio[i] = stdio[i]->fd; break;
      case ChildStdio::Kind::Inherit: p.stdio[i] = i; break;
      case ChildStdio::Kind::DevNull:
        if (!dev_null) {
          auto opened = open_dev_null();
          if (!opened) return std::unexpected(opened.error());
          dev_null = std::move(*opened);
        }
        p.stdio[i] = dev_null.get();
        break;
    }
  }
  p.controlling_terminal = spec.controlling_terminal;

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return std::unexpected(SysError::last("pipe2"));
  Fd error_read(error_pipe[0]), error_write(error_pipe[1]);
  p.error_fd = error_write.get();
  p.parent = ::getpid();

  auto spawner = Spawner::instance();
  if (!spawner) return std::unexpected(spawner.error());
  auto pid = (*spawner)->fork_child(p);
  if (!pid) return std::unexpected(pid.error());
  error_write.reset();
  Child child(*pid);

  // The pipe closes at a successful exec; before that the child may write which call failed.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(error_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    (void)child.wait();
    const bool known = failure.call >= 0 && failure.call < static_cast<int>(kChildCalls.size());
    return std::unexpected(SysError{known ? kChildCalls[failure.call] : "exec", failure.code});
  }
  return child;
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, 0)), state_(std::move(other.state_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, 0);
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() { end(); }

void Child::reap_locked(int raw_status) {
  state_->reaped = true;
  state_->status = decode_status(raw_status);
}

SysResult<ExitStatus> Child::wait() {
  if (!state_) return std::unexpected(SysError{"waitid", ECHILD});
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->reaped) return state_->status;
    }
    // WNOWAIT leaves the child a zombie, so its pid (and session id) cannot be reused before we reap it below.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    const SysError error = SysError::last("waitid");
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return state_->status;
    return std::unexpected(error);
  }
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped) {
    ::kill(-pid_, SIGKILL);
    kill_session_members(pid_);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    reap_locked(raw);
  }
  return state_->status;
}

std::optional<ExitStatus> Child::try_wait() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return state_->status;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0 || info.si_pid == 0)
    return std::nullopt;
  ::kill(-pid_, SIGKILL);
  kill_session_members(pid_);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  reap_locked(raw);
  return state_->status;
}

void Child::kill() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return;
  ::kill(-pid_, SIGKILL);
  kill_session_members(pid_);
}

void Child::end() {
  if (pid_ <= 0 || !state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->reaped) {
      ::kill(-pid_, SIGKILL);
      kill_session_members(pid_);
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        reap_locked(raw);
      } else if (auto spawner = Spawner::instance()) {
        (*spawner)->reap_later(pid_);
      }
    }
  }
  pid_ = 0;
  state_.reset();
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> result;
  auto pending = overrides;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    const std::string name(text.substr(0, equals));
    if (auto it = pending.find(name); it != pending.end()) {
      result.push_back(name + "=" + it->second);
      pending.erase(it);
    } else if (!overrides.contains(name)) {
      result.emplace_back(text);
    }
  }
  for (const auto& [name, value] : pending) result.push_back(name + "=" + value);
  return result;
}

std::string user_shell() {
  const auto usable = [](const char* path) {
    struct stat info {};
    return path && *path && ::stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
  };
  if (const char* shell = std::getenv("SHELL"); usable(shell)) return shell;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && usable(found->pw_shell))
    return found->pw_shell;
  return "/bin/sh";
}

}  // namespace kestrin::util
