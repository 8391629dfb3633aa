#pragma once
// A one-way cancellation signal shared between whoever may cancel an operation and the operation itself.
#include <atomic>
#include <mutex>

#include "util/handle.h"

namespace kestrin::util {

/// Triggered once, from any thread; the operation checks it cheaply or waits on its descriptor in poll().
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  /// Marks the token and makes its descriptor readable. Later calls change nothing.
  void trigger();
  [[nodiscard]] bool triggered() const noexcept { return triggered_.load(std::memory_order_acquire); }
  /// A descriptor that is readable once the token is triggered (never read from, so it stays readable). Made on
  /// first use, since most operations end without anyone waiting on it; -1 when the system refuses one.
  [[nodiscard]] int fd() const;

 private:
  std::atomic<bool> triggered_{false};
  mutable std::mutex fd_lock_;  // guards fd_
  mutable Fd fd_;
};

}  // namespace kestrin::util
