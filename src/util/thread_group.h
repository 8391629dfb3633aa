#pragma once
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace kestrin::util {

/// The detached threads (or pool tasks) that may still use what their owner lent them (a page to send to, the
/// owner itself), so that the owner can wait for them before it goes. Each holds a `Member` for its whole life:
/// the member is made before the thread or task starts and is let go as it ends.
class ThreadGroup : public std::enable_shared_from_this<ThreadGroup> {
 public:
  class Member {
   public:
    Member(Member&& other) noexcept = default;
    Member& operator=(Member&&) = delete;
    Member(const Member&) = delete;
    ~Member() {
      if (group_) group_->leave();
    }

   private:
    friend class ThreadGroup;
    explicit Member(std::shared_ptr<ThreadGroup> group) : group_(std::move(group)) {}
    std::shared_ptr<ThreadGroup> group_;
  };

  static std::shared_ptr<ThreadGroup> make() { return std::shared_ptr<ThreadGroup>(new ThreadGroup); }

  /// A membership for a thread about to start.
  Member enter() {
    std::lock_guard lock(mutex_);
    ++members_;
    return Member(shared_from_this());
  }

  /// Waits until every member has been let go.
  void wait_until_empty() {
    std::unique_lock lock(mutex_);
    empty_.wait(lock, [&] { return members_ == 0; });
  }

 private:
  ThreadGroup() = default;
  void leave() {
    std::lock_guard lock(mutex_);
    if (--members_ == 0) empty_.notify_all();
  }

  std::mutex mutex_;  // guards members_
  std::condition_variable empty_;
  std::size_t members_ = 0;
};

}  // namespace kestrin::util
