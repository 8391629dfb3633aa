#include "io/event_loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <exception>

#include "util/logging.h"

namespace kestrin::io {
namespace {

// A callback that throws must not end the thread every other channel depends on.
template <typename Call>
void guarded(Call&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    log::get(log::kLib)->error("i/o loop: a callback failed: {}", error.what());
  }
}

}  // namespace

EventLoop::Registration& EventLoop::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    loop_ = std::move(other.loop_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void EventLoop::Registration::reset() {
  const std::uint64_t id = std::exchange(id_, 0);
  auto loop = std::exchange(loop_, {}).lock();
  if (id == 0 || !loop || loop->stopped_) return;
  if (loop->in_loop_thread()) return loop->remove(id);
  loop->run_and_wait([&] { loop->remove(id); });
}

bool EventLoop::Registration::active() const {
  auto loop = loop_.lock();
  if (id_ == 0 || !loop || loop->stopped_) return false;
  if (loop->in_loop_thread()) return loop->registered(id_);
  bool found = false;
  loop->run_and_wait([&] { found = loop->registered(id_); });
  return found;
}

util::SysResult<void> EventLoop::Watch::set_events(std::uint32_t events) {
  auto loop = loop_.lock();
  if (id_ == 0 || !loop || loop->stopped_) return std::unexpected(util::SysError{"epoll_ctl", EBADF});
  if (loop->in_loop_thread()) return loop->modify(id_, events);
  util::SysResult<void> result;
  loop->run_and_wait([&] { result = loop->modify(id_, events); });
  return result;
}

util::SysResult<std::shared_ptr<EventLoop>> EventLoop::start() {
  util::Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return std::unexpected(util::SysError::last("epoll_create1"));
  util::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(util::SysError::last("eventfd"));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;  // the wake-up; entries count from 1
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0)
    return std::unexpected(util::SysError::last("epoll_ctl"));
  // The last handle may go on the loop thread itself (a callback's handle from weak_from_this() outliving the
  // owner's): the thread cannot wait for itself, so it ends the loop after that callback and frees it.
  std::shared_ptr<EventLoop> loop(new EventLoop(Private{}, std::move(epoll), std::move(wake)), [](EventLoop* ended) {
    if (ended->in_loop_thread())
      ended->free_when_run_ends();
    else
      delete ended;
  });
  // Every signal is blocked in the loop thread from its first instruction: the new thread takes the mask of the
  // thread that creates it.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    loop->thread_ = std::thread([raw = loop.get()] {
      raw->run();
      if (!raw->free_after_run_) return;
      raw->thread_.detach();
      raw->let_go_of_registrations();
      delete raw;
    });
  } catch (const std::system_error& error) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return std::unexpected(util::SysError{"pthread_create", error.code().value()});
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  loop->thread_id_ = loop->thread_.get_id();
  return loop;
}

EventLoop::EventLoop(Private, util::Fd epoll, util::Fd wake) : epoll_(std::move(epoll)), wake_(std::move(wake)) {}

EventLoop::~EventLoop() { stop(); }

void EventLoop::free_when_run_ends() {
  free_after_run_ = true;
  std::lock_guard lock(tasks_mutex_);
  stopping_ = true;
}

void EventLoop::stop() {
  {
    std::lock_guard lock(tasks_mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
  if (in_loop_thread()) return;
  std::lock_guard lock(stop_mutex_);
  if (thread_.joinable()) thread_.join();
  let_go_of_registrations();
}

void EventLoop::let_go_of_registrations() {
  if (stopped_.exchange(true)) return;
  // What the registrations hold (callbacks that own their owners) goes now, outside the tables: a destructor
  // that resets a registration finds the loop stopped.
  auto entries = std::move(entries_);
  auto late = std::move(late_);
  entries_.clear();
  late_.clear();
  timers_.clear();
  for (auto& [id, reaper] : late) util::reap_in_background(reaper);
}

bool EventLoop::post(Task task) {
  {
    std::lock_guard lock(tasks_mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
  return true;
}

void EventLoop::run_and_wait(const Task& task) {
  if (in_loop_thread()) return task();
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;
  const bool posted = post([&] {
    guarded(task);
    std::lock_guard lock(mutex);
    done = true;
    ran.notify_one();
  });
  if (!posted) {
    // The loop is stopping: once its thread has ended, nothing else touches what the task may touch.
    std::lock_guard lock(stop_mutex_);
    if (thread_.joinable()) thread_.join();
    return task();
  }
  // A task posted before the stop still runs: the thread runs what is queued before it ends.
  std::unique_lock lock(mutex);
  ran.wait(lock, [&] { return done; });
}

util::SysResult<EventLoop::Watch> EventLoop::watch(int fd, std::uint32_t events,
                                                   std::function<void(std::uint32_t)> on_ready) {
  auto entry = std::make_shared<Entry>();
  entry->fd = fd;
  entry->on_ready = std::move(on_ready);
  auto id = add(std::move(entry), events);
  if (!id) return std::unexpected(id.error());
  return Watch(weak_from_this(), *id);
}

EventLoop::Timer EventLoop::after(std::chrono::milliseconds delay, Task on_due) {
  auto entry = std::make_shared<Entry>();
  entry->on_due = std::move(on_due);
  entry->due = Clock::now() + delay;
  auto id = add(std::move(entry), 0);
  return id ? Timer(weak_from_this(), *id) : Timer();
}

util::SysResult<EventLoop::Watch> EventLoop::watch_exit(const util::Child& child,
                                                        std::function<void(util::ExitStatus)> on_exit) {
  auto pidfd = child.exit_descriptor();
  if (!pidfd) return std::unexpected(pidfd.error());
  auto entry = std::make_shared<Entry>();
  entry->fd = pidfd->get();
  entry->owned = std::move(*pidfd);
  // Once the child has gone its pidfd stays readable: the entry ends with the one call.
  entry->on_ready = [this, reaper = child.reaper(), on_exit = std::move(on_exit), self = entry.get()](std::uint32_t) {
    auto status = reaper.try_wait();
    if (!status) return;
    remove(self->id);
    on_exit(*status);
  };
  auto id = add(std::move(entry), EPOLLIN);
  if (!id) return std::unexpected(id.error());
  return Watch(weak_from_this(), *id);
}

util::SysResult<EventLoop::Watch> EventLoop::signals(std::initializer_list<int> signals,
                                                     std::function<void(int)> on_signal) {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal : signals) ::sigaddset(&set, signal);
  util::Fd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) return std::unexpected(util::SysError::last("signalfd"));
  auto entry = std::make_shared<Entry>();
  entry->fd = fd.get();
  entry->on_ready = [fd = fd.get(), on_signal = std::move(on_signal)](std::uint32_t) {
    signalfd_siginfo info{};
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      on_signal(static_cast<int>(info.ssi_signo));
  };
  entry->owned = std::move(fd);
  auto id = add(std::move(entry), EPOLLIN);
  if (!id) return std::unexpected(id.error());
  return Watch(weak_from_this(), *id);
}

bool EventLoop::reap_later(util::Child::Reaper reaper) {
  return post([this, reaper = std::move(reaper)] { take_late(reaper); });
}

void EventLoop::take_late(const util::Child::Reaper& reaper) {
  if (reaper.try_wait()) return;
  auto pidfd = reaper.exit_descriptor();
  // Out of descriptors, say: the spawner reaps it.
  if (!pidfd) return util::reap_in_background(reaper);
  auto entry = std::make_shared<Entry>();
  entry->fd = pidfd->get();
  entry->owned = std::move(*pidfd);
  entry->on_ready = [this, reaper, self = entry.get()](std::uint32_t) {
    if (!reaper.try_wait()) return;
    late_.erase(self->id);
    remove(self->id);
  };
  auto id = add(std::move(entry), EPOLLIN);
  if (!id) return util::reap_in_background(reaper);
  late_.emplace(*id, reaper);
}

util::SysResult<std::uint64_t> EventLoop::add(std::shared_ptr<Entry> entry, std::uint32_t events) {
  util::SysResult<std::uint64_t> result = std::unexpected(util::SysError{"epoll_ctl", ESHUTDOWN});
  run_and_wait([&] {
    if (stopped_) return;
    const std::uint64_t id = next_id_++;
    entry->id = id;
    if (entry->fd >= 0) {
      epoll_event event{};
      event.events = events;
      event.data.u64 = id;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, entry->fd, &event) != 0) {
        result = std::unexpected(util::SysError::last("epoll_ctl"));
        return;
      }
    } else {
      timers_.emplace(entry->due, id);
    }
    entries_.emplace(id, std::move(entry));
    result = id;
  });
  return result;
}

void EventLoop::remove(std::uint64_t id) {
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  auto entry = std::move(found->second);
  entries_.erase(found);
  if (entry->fd >= 0) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, entry->fd, nullptr);
  } else {
    timers_.erase({entry->due, id});
  }
  // `entry` (its callback and what that holds) goes here, unless a callback of it is running: then with it.
}

bool EventLoop::registered(std::uint64_t id) const { return entries_.contains(id); }

util::SysResult<void> EventLoop::modify(std::uint64_t id, std::uint32_t events) {
  auto found = entries_.find(id);
  if (found == entries_.end() || found->second->fd < 0) return std::unexpected(util::SysError{"epoll_ctl", ENOENT});
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, found->second->fd, &event) != 0)
    return std::unexpected(util::SysError::last("epoll_ctl"));
  return {};
}

int EventLoop::timeout_ms() const {
  if (timers_.empty()) return -1;
  const auto left = timers_.begin()->first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that a timer is never found not yet due and polled for again at once.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void EventLoop::run() {
  ::pthread_setname_np(::pthread_self(), "kestrin-io");
  std::array<epoll_event, 64> events{};
  for (;;) {
    const int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout_ms());
    if (count < 0 && errno != EINTR) {
      log::get(log::kLib)->error("i/o loop: {}", util::SysError::last("epoll_wait").message());
      std::lock_guard lock(tasks_mutex_);
      stopping_ = true;
      break;
    }
    for (int i = 0; i < count; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == 0) {
        std::uint64_t ignored = 0;
        [[maybe_unused]] auto n = ::read(wake_.get(), &ignored, sizeof ignored);
        continue;
      }
      // An entry unregistered by an earlier callback of this round is gone from the table; a copy keeps the
      // running callback alive should it unregister itself.
      auto found = entries_.find(id);
      if (found == entries_.end()) continue;
      auto entry = found->second;
      guarded([&] { entry->on_ready(events[i].events); });
    }
    run_due_timers();
    run_tasks();
    std::lock_guard lock(tasks_mutex_);
    if (stopping_) break;
  }
  // What was posted before the stop still runs (a caller may be waiting for it); nothing is posted after it.
  run_tasks();
}

void EventLoop::run_tasks() {
  std::deque<Task> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) guarded(task);
}

void EventLoop::run_due_timers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const std::uint64_t id = timers_.begin()->second;
    auto found = entries_.find(id);
    if (found == entries_.end()) {
      timers_.erase(timers_.begin());
      continue;
    }
    auto entry = found->second;
    remove(id);
    guarded([&] { entry->on_due(); });
  }
}

}  // namespace kestrin::io
