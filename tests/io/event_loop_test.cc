// The I/O loop with real descriptors: pipes, a child's pidfd, a signal sent to this process.
#include "io/event_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "util/handle.h"

namespace kestrin::io {
namespace {

using testing::eventually;

struct Pipe {
  util::Fd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read = util::Fd(fds[0]);
    write = util::Fd(fds[1]);
  }
  void put(std::string_view text) const {
    ASSERT_EQ(::write(write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

std::shared_ptr<EventLoop> started() {
  auto loop = EventLoop::start();
  EXPECT_TRUE(loop) << loop.error().message();
  return loop ? *loop : nullptr;
}

// A registration made and read on the loop thread, as its users do.
template <typename Make>
auto on_loop(EventLoop& loop, Make&& make) {
  decltype(make()) made;
  loop.run_and_wait([&] { made = make(); });
  return made;
}

TEST(EventLoop, WatchedPipeIsReadOnTheLoopAndAPausedWatchIsNotCalled) {
  auto loop = started();
  Pipe pipe;
  std::mutex mutex;  // guards text
  std::string text;
  std::atomic<int> calls = 0;
  auto watch = on_loop(*loop, [&] {
    return loop->watch(pipe.read.get(), EPOLLIN, [&](std::uint32_t) {
      EXPECT_TRUE(loop->in_loop_thread());
      ++calls;
      char buffer[64];
      std::lock_guard lock(mutex);
      for (ssize_t n; (n = ::read(pipe.read.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    });
  });
  ASSERT_TRUE(watch);
  pipe.put("hello");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return text == "hello";
  }));

  // Paused: bytes wait in the pipe. A task posted after them runs in the same round as a call would have.
  loop->run_and_wait([&] { ASSERT_TRUE(watch->set_events(0)); });
  pipe.put(" world");
  const int before = calls;
  loop->run_and_wait([] {});
  loop->run_and_wait([] {});
  EXPECT_EQ(calls, before) << "a paused watch was called";
  loop->run_and_wait([&] { ASSERT_TRUE(watch->set_events(EPOLLIN)); });
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return text == "hello world";
  }));

  // Reset from another thread: it waits for the loop, and no call follows.
  watch->reset();
  EXPECT_FALSE(watch->active());
  const int after_reset = calls;
  pipe.put("!");
  loop->run_and_wait([] {});
  EXPECT_EQ(calls, after_reset);
}

// Two descriptors ready in the same round: whichever callback runs first unregisters both, itself included;
// the other is not called, and the first callback's own state stays alive until it returns.
TEST(EventLoop, ACallbackMayUnregisterItselfAndOthers) {
  auto loop = started();
  Pipe a, b;
  a.put("x");
  b.put("y");
  std::atomic<int> calls = 0;
  EventLoop::Watch first, second;
  auto owned = std::make_shared<std::string>("still here");
  loop->run_and_wait([&] {
    const auto both_end = [&, owned](std::uint32_t) {
      ++calls;
      first.reset();
      second.reset();
      EXPECT_EQ(*owned, "still here");
    };
    first = loop->watch(a.read.get(), EPOLLIN, both_end).value();
    second = loop->watch(b.read.get(), EPOLLIN, both_end).value();
  });
  loop->run_and_wait([] {});
  loop->run_and_wait([] {});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(owned.use_count(), 1) << "the callbacks were not let go";
}

TEST(EventLoop, TimersRunOnceInOrderAndAResetOneNever) {
  auto loop = started();
  std::mutex mutex;  // guards order
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      order.push_back(what);
    };
  };
  EventLoop::Timer late, cancelled, early;
  loop->run_and_wait([&] {
    late = loop->after(std::chrono::milliseconds(60), note("late"));
    cancelled = loop->after(std::chrono::milliseconds(30), note("cancelled"));
    early = loop->after(std::chrono::milliseconds(1), note("early"));
    cancelled.reset();
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 2;
  }));
  loop->run_and_wait([] {});
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"early", "late"}));
  EXPECT_FALSE(early.active());
}

// Tasks from many threads: each thread's tasks run in the order it posted them, and every one runs.
TEST(EventLoop, PostsFromManyThreadsRunInOrderOnTheLoop) {
  auto loop = started();
  constexpr int kThreads = 4, kTasks = 2000;
  std::vector<int> last(kThreads, -1);  // touched on the loop thread only
  std::atomic<int> out_of_order = 0, off_loop = 0, ran = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(loop->post([&, t, i] {
          if (!loop->in_loop_thread()) ++off_loop;
          if (last[t] != i - 1) ++out_of_order;
          last[t] = i;
          ++ran;
        }));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  loop->run_and_wait([] {});
  EXPECT_EQ(ran, kThreads * kTasks);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(off_loop, 0);
}

bool reaped(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// A child's end arrives through its pidfd, already reaped: no zombie, no thread waiting for it.
TEST(EventLoop, ChildExitIsReportedAndReaped) {
  auto loop = started();
  struct Case {
    std::vector<std::string> argv;
    bool kill;
    util::ExitStatus expected;
  } cases[] = {
      {{"sh", "-c", "exit 7"}, false, {7, 0}},
      {{"sleep", "300"}, true, {std::nullopt, SIGKILL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto child = util::start_child({.argv = c.argv});
    ASSERT_TRUE(child) << child.error().message();
    std::promise<util::ExitStatus> ended;
    auto watch = on_loop(
        *loop, [&] { return loop->watch_exit(*child, [&](util::ExitStatus status) { ended.set_value(status); }); });
    ASSERT_TRUE(watch) << watch.error().message();
    if (c.kill) child->kill();
    auto status = ended.get_future();
    ASSERT_EQ(status.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(status.get(), c.expected);
    EXPECT_TRUE(reaped(child->pid()));
    EXPECT_EQ(child->try_wait(), c.expected) << "the handle sees the status the loop reaped";
    EXPECT_FALSE(watch->active()) << "a child's end is reported once";
  }
}

// A handle that ends before its child hands the child to the loop, which reaps it when it goes; a loop that
// stops first hands what it still waits for back to the spawner. Either way no zombie is left.
TEST(EventLoop, ChildrenWhoseHandleEndedAreReaped) {
  for (const bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "the loop stopped first" : "through the loop");
    auto loop = started();
    util::set_late_reaper(loop);
    pid_t pid = 0;
    {
      auto child = util::start_child({.argv = {"sleep", "300"}});
      ASSERT_TRUE(child) << child.error().message();
      pid = child->pid();
    }
    if (stop_first) loop->stop();
    EXPECT_TRUE(eventually([&] { return reaped(pid); }));
  }
  util::set_late_reaper({});
}

TEST(EventLoop, SignalsArriveThroughTheLoop) {
  sigset_t usr1, previous;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previous), 0);
  auto loop = started();
  std::atomic<int> received = 0;
  auto watch = on_loop(*loop, [&] { return loop->signals({SIGUSR1}, [&](int signal) { received = signal; }); });
  ASSERT_TRUE(watch) << watch.error().message();
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  EXPECT_TRUE(eventually([&] { return received == SIGUSR1; }));
  loop->stop();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// After the stop: posts are refused, work waited for runs on the caller, registrations are let go (and what
// their callbacks held with them), and resetting one does nothing.
TEST(EventLoop, AStoppedLoopLetsGoOfEverything) {
  auto loop = started();
  Pipe pipe;
  auto held = std::make_shared<int>(1);
  auto watch = on_loop(*loop, [&] { return loop->watch(pipe.read.get(), EPOLLIN, [held](std::uint32_t) {}); });
  ASSERT_TRUE(watch);
  loop->stop();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(loop->post([] {}));
  bool ran = false;
  loop->run_and_wait([&] { ran = true; });
  EXPECT_TRUE(ran);
  watch->reset();
  loop->stop();
}

// A callback's own handle (from weak_from_this) may outlive the owner's and be the last: the loop ends after that
// callback on its thread, lets go of its registrations and frees itself, touching nothing freed.
TEST(EventLoop, TheLastHandleMayGoOnTheLoopThread) {
  auto loop = started();
  Pipe pipe;
  auto held = std::make_shared<int>(1);
  auto watch = on_loop(*loop, [&] { return loop->watch(pipe.read.get(), EPOLLIN, [held](std::uint32_t) {}); });
  ASSERT_TRUE(watch);
  std::weak_ptr<EventLoop> weak = loop;
  std::promise<void> handle_taken, owner_gone;
  ASSERT_TRUE(loop->post([weak, &handle_taken, gone = owner_gone.get_future().share()] {
    auto handle = weak.lock();
    handle_taken.set_value();
    gone.wait();
  }));
  handle_taken.get_future().wait();
  loop.reset();
  owner_gone.set_value();
  EXPECT_TRUE(eventually([&] { return held.use_count() == 1; }));
  EXPECT_TRUE(weak.expired());
  watch->reset();  // after the loop ended: does nothing
}

}  // namespace
}  // namespace kestrin::io
