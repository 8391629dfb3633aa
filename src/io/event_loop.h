#pragma once
// The host's one I/O thread: an epoll loop that waits on every descriptor the host waits on (pseudo-terminal
// masters, inotify, child pipes, loopback sockets, the exit signals, a pidfd per child), so that the number of
// threads stays the same whatever number of terminals, watches, runtimes and streams is open.
//
// Threads: every callback runs on the loop thread, one at a time, and must not block (a producer over its
// window pauses its watch instead). post() and in_loop_thread() may be called from any thread. The
// registrations (watch, after, watch_exit, signals) and what they return (reset, set_events) are meant
// for the loop thread; called from another thread they run there and wait for it, so such a caller must never
// hold something a loop callback waits for.
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "process/child_process.h"
#include "util/handle.h"
#include "util/sys_error.h"

namespace kestrin::io {

class EventLoop : public std::enable_shared_from_this<EventLoop>, public util::LateReaper {
  struct Private {};

 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  /// One registration with the loop. Its reset (or its end) unregisters it: once that returns, its callback
  /// does not run again. A callback may reset its own registration or any other. Resetting after the loop
  /// stopped does nothing.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept : loop_(std::move(other.loop_)), id_(std::exchange(other.id_, 0)) {}
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }

    void reset();
    /// Whether it holds a registration (until reset, even once a one-shot registration has fired).
    explicit operator bool() const { return id_ != 0; }
    /// Whether it is still registered (a one-shot registration that fired is not).
    [[nodiscard]] bool active() const;

   protected:
    friend class EventLoop;
    Registration(std::weak_ptr<EventLoop> loop, std::uint64_t id) : loop_(std::move(loop)), id_(id) {}
    std::weak_ptr<EventLoop> loop_;
    std::uint64_t id_ = 0;
  };

  /// A descriptor watched for epoll events.
  class Watch : public Registration {
   public:
    using Registration::Registration;
    /// Replaces the events watched: drop EPOLLIN to pause reading, add EPOLLOUT while output waits.
    [[nodiscard]] util::SysResult<void> set_events(std::uint32_t events);

   private:
    friend class EventLoop;
    Watch(std::weak_ptr<EventLoop> loop, std::uint64_t id) : Registration(std::move(loop), id) {}
  };

  /// A callback due once after a delay.
  class Timer : public Registration {
   public:
    using Registration::Registration;

   private:
    friend class EventLoop;
    Timer(std::weak_ptr<EventLoop> loop, std::uint64_t id) : Registration(std::move(loop), id) {}
  };

  /// Starts the loop thread ("kestrin-io"), which blocks every signal: the exit signals are read through
  /// signals() instead.
  [[nodiscard]] static util::SysResult<std::shared_ptr<EventLoop>> start();
  EventLoop(Private, util::Fd epoll, util::Fd wake);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  /// Stops the loop.
  ~EventLoop();

  /// Ends the loop thread and waits for it (from the loop thread itself it only asks it to end). Tasks posted
  /// before still run, every registration is let go and later posts are refused. Later calls do nothing. The
  /// last handle may also go on the loop thread: the loop then ends after the callback that let it go.
  void stop();
  [[nodiscard]] bool in_loop_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

  /// Runs `task` on the loop thread after the tasks posted before it. False when the loop has stopped (the task
  /// is dropped).
  bool post(Task task);
  /// Runs `task` on the loop thread and waits until it has run; on the loop thread, or once the loop has
  /// stopped, it runs here at once.
  void run_and_wait(const Task& task);

  /// Calls `on_ready` with the epoll events of `fd` (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR) while they hold
  /// (level-triggered). The descriptor stays the caller's: reset the watch before closing it.
  [[nodiscard]] util::SysResult<Watch> watch(int fd, std::uint32_t events, std::function<void(std::uint32_t)> on_ready);
  /// Calls `on_due` once, `delay` from now.
  [[nodiscard]] Timer after(std::chrono::milliseconds delay, Task on_due);
  /// Calls `on_exit` once `child` has ended, after reaping it (through its pidfd: no thread waits for it).
  /// The child's handle may end meanwhile; the loop keeps what it needs to reap it.
  [[nodiscard]] util::SysResult<Watch> watch_exit(const util::Child& child,
                                                  std::function<void(util::ExitStatus)> on_exit);
  /// Calls `on_signal` with each of `signals` received (through a signalfd). The signals must be blocked in
  /// every thread of the process: block them in main() before the first thread starts.
  [[nodiscard]] util::SysResult<Watch> signals(std::initializer_list<int> signals, std::function<void(int)> on_signal);
  /// Reaps a child whose handle ended before it did once it goes, through its pidfd (set this loop as the
  /// process's late reaper with util::set_late_reaper). A loop that stops first hands it back to the spawner.
  bool reap_later(util::Child::Reaper reaper) override;

 private:
  struct Entry {
    std::uint64_t id = 0;
    int fd = -1;                                  // the watched descriptor, or -1 for a timer
    util::Fd owned;                               // a descriptor the loop made for the entry (pidfd, signalfd)
    std::function<void(std::uint32_t)> on_ready;  // descriptors
    Task on_due;                                  // timers
    Clock::time_point due;
  };

  void run();
  /// The last handle went on the loop thread: the thread ends the loop after the current callback and frees it.
  void free_when_run_ends();
  /// Lets go of every registration once the thread has ended; later calls do nothing.
  void let_go_of_registrations();
  void take_late(const util::Child::Reaper& reaper);
  void run_tasks();
  void run_due_timers();
  int timeout_ms() const;
  [[nodiscard]] util::SysResult<std::uint64_t> add(std::shared_ptr<Entry> entry, std::uint32_t events);
  void remove(std::uint64_t id);
  bool registered(std::uint64_t id) const;
  [[nodiscard]] util::SysResult<void> modify(std::uint64_t id, std::uint32_t events);

  util::Fd epoll_;
  util::Fd wake_;  // an eventfd: posted tasks and stop wake the thread
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_;
  std::atomic<bool> stopped_ = false;  // set before the thread is joined; registrations then do nothing
  bool free_after_run_ = false;        // the loop thread's: set when the last handle went on it

  std::mutex tasks_mutex_;  // guards tasks_ and stopping_
  std::deque<Task> tasks_;
  bool stopping_ = false;

  std::recursive_mutex stop_mutex_;  // one stop at a time; work run after the stop runs under it

  // Touched on the loop thread only (or by stop() once the thread has ended).
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> timers_;  // due time, entry
  std::map<std::uint64_t, util::Child::Reaper> late_;             // children reap_later took, by their entry
};

}  // namespace kestrin::io
