#include "process/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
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

#include "fs/paths.h"
#include "util/handle.h"

extern char** environ;

namespace kestrin::util {
namespace {

// The calls the child can fail in, sent back by index: the child may only use async-signal-safe calls, so it
// writes two integers rather than text.
constexpr std::array<std::string_view, 10> kChildCalls = {
    "prctl", "setsid",      "ioctl(TIOCSCTTY)", "fcntl", "dup2",
    "chdir", "sigprocmask", "execve",           "fork",  "execve(kestrin-supervisor)"};
enum ChildCall : int { kPrctl, kSetsid, kIoctl, kFcntl, kDup2, kChdir, kSigprocmask, kExecve, kFork, kExecSupervisor };
// Not a failure: the supervisor's report of the program's process id (in `code`).
constexpr int kStarted = -1;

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
  Ending ending = Ending::Session;
  std::string supervisor;    // with Ending::Tree and HangUp: the supervisor's path
  int dev_null = -1;         // the supervisor's standard output and error (and input under Ending::Tree)
  int terminal_master = -1;  // with Ending::HangUp: the supervisor's standard input
};

[[noreturn]] void child_fail(int error_fd, ChildCall call) {
  const ChildFailure failure{call, errno};
  [[maybe_unused]] auto written = ::write(error_fd, &failure, sizeof failure);
  ::_exit(127);
}

void reset_signal_dispositions() {
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
}

// Marks every descriptor above 2 close-on-exec; the error pipe stays open until the exec to report a failure.
void close_above_standard(int error_fd) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) {
      if (fd != error_fd) ::close(fd);
    }
  }
}

int death_signal(Ending ending) { return ending == Ending::HangUp ? SIGHUP : SIGKILL; }

// Runs in a forked child: only async-signal-safe calls from here on. `parent` is the process whose death
// ends this one.
[[noreturn]] void exec_program(const Prepared& p, pid_t parent, bool new_session) {
  if (::prctl(PR_SET_PDEATHSIG, death_signal(p.ending)) != 0) child_fail(p.error_fd, kPrctl);
  // The parent may have died between the fork and the prctl; then nobody would ever end this child.
  if (::getppid() != parent) ::_exit(127);
  if (new_session && ::setsid() < 0) child_fail(p.error_fd, kSetsid);
  if (p.controlling_terminal >= 0 && ::ioctl(p.controlling_terminal, TIOCSCTTY, 0) < 0) child_fail(p.error_fd, kIoctl);
  // The spawner thread runs with every signal blocked, so no host handler can run here before this reset.
  reset_signal_dispositions();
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
  close_above_standard(p.error_fd);
  sigset_t empty;
  ::sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) child_fail(p.error_fd, kSigprocmask);
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  child_fail(p.error_fd, kExecve);
}

// The host's child under Ending::Tree and HangUp: leads a new session (as the subreaper of the program's tree
// under Ending::Tree), starts the program as its own child, reports the program's pid and then becomes
// kestrin-supervisor. Its parent-death signal (SIGTERM) and the signals it waits for stay blocked through the
// exec, so none is lost before it waits for them.
[[noreturn]] void supervisor_main(const Prepared& p) {
  const bool tree = p.ending == Ending::Tree;
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_fail(p.error_fd, kPrctl);
  if (::getppid() != p.parent) ::_exit(127);
  if (::setsid() < 0) child_fail(p.error_fd, kSetsid);
  if (tree && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) child_fail(p.error_fd, kPrctl);
  reset_signal_dispositions();
  sigset_t awaited;
  ::sigemptyset(&awaited);
  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGCHLD}) ::sigaddset(&awaited, signal);
  if (::sigprocmask(SIG_SETMASK, &awaited, nullptr) != 0) child_fail(p.error_fd, kSigprocmask);
  const pid_t self = ::getpid();
  // _Fork runs no fork handlers: locks other host threads held at the first fork stay held in this copy.
  const pid_t program = ::_Fork();
  if (program < 0) child_fail(p.error_fd, kFork);
  // A terminal's shell leads a session of its own, the terminal's.
  if (program == 0) exec_program(p, self, !tree);
  const ChildFailure started{kStarted, program};
  [[maybe_unused]] auto written = ::write(p.error_fd, &started, sizeof started);
  // Only the program's tree holds the caller's pipes, so they close when the tree has ended; a terminal's
  // master stays open here until its shell has gone.
  for (int i = 0; i < 3; ++i) {
    if (::dup2(i == 0 && !tree ? p.terminal_master : p.dev_null, i) < 0) child_fail(p.error_fd, kDup2);
  }
  close_above_standard(p.error_fd);
  char pid_text[16];
  char* end = pid_text + sizeof pid_text;
  *--end = '\0';
  auto value = static_cast<unsigned>(program);
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char hang_up[] = "--hang-up";
  char* argv[] = {const_cast<char*>(p.supervisor.c_str()), tree ? end : hang_up, tree ? nullptr : end, nullptr};
  ::execve(p.supervisor.c_str(), argv, p.envp.data());
  child_fail(p.error_fd, kExecSupervisor);
}

[[noreturn]] void child_main(const Prepared& p) {
  if (p.ending != Ending::Session) supervisor_main(p);
  exec_program(p, p.parent, true);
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
// Ends a child as its Ending says. With the child's state locked and the child not reaped.
void signal_child(pid_t process, Ending ending) {
  switch (ending) {
    case Ending::Session:
      ::kill(-process, SIGKILL);
      kill_session_members(process);
      break;
    case Ending::HangUp:
    case Ending::Tree:
      // The supervisor hangs the shell up, or ends the tree.
      ::kill(process, SIGTERM);
      break;
  }
}

class Spawner {
 public:
  using State = Child::State;

  [[nodiscard]] static SysResult<Spawner*> instance() {
    // Never destroyed: a thread that starts or ends a child while the process exits must still find it.
    static auto* spawner = new Spawner;
    if (!spawner->thread_.joinable()) return std::unexpected(SysError{"pthread_create", EAGAIN});
    return spawner;
  }

  /// Forks on the spawner thread and runs child_main in the child; returns the child's pid.
  [[nodiscard]] SysResult<pid_t> fork_child(const Prepared& prepared) {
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

  /// Reaps `pid` in the background, recording it in `state`.
  void reap_later(std::shared_ptr<State> state, pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      to_reap_.push_back({std::move(state), pid});
    }
    wakeup_.notify_one();
  }

 private:
  struct Entry {
    std::shared_ptr<State> state;
    pid_t pid;
  };

  Spawner() {
    try {
      thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "kestrin-spawner");
        run();
      });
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
      const auto ready = [&] { return stopping_ || !jobs_.empty(); };
      // Children to reap are polled for.
      if (to_reap_.empty()) {
        wakeup_.wait(lock, [&] { return ready() || !to_reap_.empty(); });
      } else {
        wakeup_.wait_for(lock, std::chrono::milliseconds(10), ready);
      }
      if (stopping_) return;
      while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
      }
      // A child's own mutex is never taken while holding ours (Child takes its mutex, then ours).
      std::vector<Entry> reaping;
      reaping.swap(to_reap_);
      lock.unlock();
      std::erase_if(reaping, [](const Entry& entry) {
        std::lock_guard child(entry.state->mutex);
        if (entry.state->reaped) return true;
        int raw = 0;
        const pid_t done = ::waitpid(entry.pid, &raw, WNOHANG);
        if (done == entry.pid) {
          entry.state->reaped = true;
          entry.state->status = decode_status(raw);
        }
        return done == entry.pid || (done < 0 && errno == ECHILD);
      });
      lock.lock();
      to_reap_.insert(to_reap_.end(), reaping.begin(), reaping.end());
    }
  }

  std::mutex mutex_;  // guards jobs_, to_reap_ and stopping_
  std::condition_variable wakeup_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Entry> to_reap_;
  bool stopping_ = false;
  std::thread thread_;
};

// kestrin-supervisor in the host executable's folder, where the runtime is looked for too.
[[nodiscard]] SysResult<std::string> supervisor_program() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    auto executable = executable_path();
    if (!executable) return std::nullopt;
    return (executable->parent_path() / "kestrin-supervisor").string();
  }();
  if (!path || ::access(path->c_str(), X_OK) != 0)
    return std::unexpected(SysError{"execve(kestrin-supervisor)", ENOENT});
  return *path;
}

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
    struct stat info{};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

[[nodiscard]] SysResult<Fd> open_dev_null() {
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
  p.ending = spec.ending;

  Fd dev_null;
  const auto need_dev_null = [&]() -> SysResult<int> {
    if (!dev_null) {
      auto opened = open_dev_null();
      if (!opened) return std::unexpected(opened.error());
      dev_null = std::move(*opened);
    }
    return dev_null.get();
  };
  const std::array<const ChildStdio*, 3> stdio = {&spec.in, &spec.out, &spec.err};
  for (int i = 0; i < 3; ++i) {
    switch (stdio[i]->kind) {
      case ChildStdio::Kind::Fd: p.stdio[i] = stdio[i]->fd; break;
      case ChildStdio::Kind::Inherit: p.stdio[i] = i; break;
      case ChildStdio::Kind::DevNull: {
        auto fd = need_dev_null();
        if (!fd) return std::unexpected(fd.error());
        p.stdio[i] = *fd;
        break;
      }
    }
  }
  p.controlling_terminal = spec.controlling_terminal;
  if (spec.ending == Ending::HangUp && spec.terminal_master < 0)
    return std::unexpected(SysError{"ioctl(TIOCSCTTY)", EBADF});
  p.terminal_master = spec.terminal_master;
  if (spec.ending != Ending::Session) {
    auto supervisor = supervisor_program();
    if (!supervisor) return std::unexpected(supervisor.error());
    p.supervisor = std::move(*supervisor);
    auto fd = need_dev_null();
    if (!fd) return std::unexpected(fd.error());
    p.dev_null = *fd;
  }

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

  // The pipe closes once every process holding it has exec'd; before that the supervisor reports the
  // program's pid and either may write which call failed.
  pid_t program = *pid;
  std::optional<ChildFailure> failure;
  for (;;) {
    ChildFailure record{};
    ssize_t n;
    do {
      n = ::read(error_read.get(), &record, sizeof record);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record.call == kStarted) {
      program = record.code;
    } else if (!failure) {
      failure = record;
    }
  }
  Child child(program, *pid, spec.ending);
  if (failure) {
    (void)child.wait();
    const bool known = failure->call >= 0 && failure->call < static_cast<int>(kChildCalls.size());
    return std::unexpected(SysError{known ? kChildCalls[failure->call] : "exec", failure->code});
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      process_(std::exchange(other.process_, 0)),
      ending_(other.ending_),
      state_(std::move(other.state_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, 0);
    process_ = std::exchange(other.process_, 0);
    ending_ = other.ending_;
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() { end(); }

void Child::reap_locked(int raw_status) {
  state_->reaped = true;
  state_->status = decode_status(raw_status);
}

// With the state locked and the child not reaped, so that the pid cannot have been reused.
void Child::signal_locked() { signal_child(process_, ending_); }

SysResult<ExitStatus> Child::wait() {
  if (!state_) return std::unexpected(SysError{"waitid", ECHILD});
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->reaped) return state_->status;
    }
    // WNOWAIT leaves the child a zombie, so its pid (and session id) cannot be reused before we reap it below.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(process_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    const SysError error = SysError::last("waitid");
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return state_->status;
    return std::unexpected(error);
  }
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped) {
    if (ending_ == Ending::Session) signal_locked();
    int raw = 0;
    while (::waitpid(process_, &raw, 0) < 0 && errno == EINTR) {
    }
    reap_locked(raw);
  }
  return state_->status;
}

std::optional<ExitStatus> Child::try_wait() { return reaper().try_wait(); }

std::optional<ExitStatus> Child::Reaper::try_wait() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return state_->status;
  siginfo_t info{};
  const auto process = static_cast<id_t>(state_->process);
  if (::waitid(P_PID, process, &info, WEXITED | WNOWAIT | WNOHANG) != 0 || info.si_pid == 0) return std::nullopt;
  if (state_->ending == Ending::Session) signal_child(state_->process, state_->ending);
  int raw = 0;
  while (::waitpid(state_->process, &raw, 0) < 0 && errno == EINTR) {
  }
  state_->reaped = true;
  state_->status = decode_status(raw);
  return state_->status;
}

void Child::kill() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return;
  signal_locked();
}

SysResult<Fd> Child::exit_descriptor() const { return reaper().exit_descriptor(); }

SysResult<Fd> Child::Reaper::exit_descriptor() const {
  if (!state_) return std::unexpected(SysError{"pidfd_open", ESRCH});
  // Under the lock nobody reaps the child meanwhile, so the pid names it and not a newer process.
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return std::unexpected(SysError{"pidfd_open", ESRCH});
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, state_->process, 0)));
  if (!fd) return std::unexpected(SysError::last("pidfd_open"));
  return fd;
}

namespace {
std::mutex late_reaper_mutex;  // guards late_reaper
std::weak_ptr<LateReaper> late_reaper;
}  // namespace

void set_late_reaper(std::weak_ptr<LateReaper> reaper) {
  std::lock_guard lock(late_reaper_mutex);
  late_reaper = std::move(reaper);
}

void reap_in_background(Child::Reaper reaper) {
  if (!reaper.state_) return;
  if (auto spawner = Spawner::instance()) (*spawner)->reap_later(reaper.state_, reaper.state_->process);
}

void Child::end() {
  if (process_ <= 0 || !state_) return;
  bool gone = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->reaped) {
      signal_locked();
      int raw = 0;
      if (::waitpid(process_, &raw, WNOHANG) == process_) reap_locked(raw);
    }
    gone = state_->reaped;
  }
  if (!gone) {
    std::shared_ptr<LateReaper> late;
    {
      std::lock_guard lock(late_reaper_mutex);
      late = late_reaper.lock();
    }
    if (!late || !late->reap_later(reaper())) reap_in_background(reaper());
  }
  pid_ = process_ = 0;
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
    struct stat info{};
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
