#pragma once
// Waiting for a condition in tests: poll it with short sleeps and give up at a deadline, so a fault fails the
// test instead of hanging it.
#include <chrono>
#include <future>
#include <thread>

namespace kestrin::testing {

/// Checks `done` after running `each_turn` (for instance the headless shell's run_pending), every couple of
/// milliseconds, until `done` holds (true) or `timeout` has passed (false, after one last turn).
template <typename Predicate, typename Turn>
bool eventually(Predicate&& done, std::chrono::milliseconds timeout, Turn&& each_turn) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    each_turn();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

/// Checks `done` every couple of milliseconds until it holds (true) or `timeout` has passed (false).
template <typename Predicate>
bool eventually(Predicate&& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return eventually(done, timeout, [] {});
}

/// Waits up to `timeout` for a std::future or std::shared_future: true once it is ready (get() returns at once),
/// false after the timeout, so that a result that never comes fails the test instead of hanging it.
template <typename Future>
[[nodiscard]] bool ready_within(const Future& future, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return future.wait_for(timeout) == std::future_status::ready;
}

}  // namespace kestrin::testing
